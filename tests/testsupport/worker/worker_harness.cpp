// SPDX-License-Identifier: MIT
#include "worker/worker_harness.h"

// Records each worker signal twice, its values in now or oth and its arrival in order, so a test
// can check content and sequence. wait_for_order turns the event loop, which lets the queued
// signals arrive.
Worker_Results::Worker_Results(Update_Thread *worker)
{
    connect(worker, &Update_Thread::wt_up_now_sig, this,
            [this](const QString &city, const QString &line, const QString &time, int bad_tag) {
                now.append(Now{city, line, time, bad_tag});
                order.append(QStringLiteral("now"));
            });
    connect(worker, &Update_Thread::wt_up_oth_sig, this,
            [this](int index, const QString &line, const QString &date, int bad_tag) {
                oth.append(Oth{index, line, date, bad_tag});
                order.append(QStringLiteral("oth%1").arg(index));
            });
}

bool Worker_Results::wait_for_order(int n, int timeout_ms)
{
    // Counts both kinds together: now, oth1 and oth2 satisfy an n of 3.
    return testsupport::wait_until([&] { return order.size() >= n; }, timeout_ms);
}
