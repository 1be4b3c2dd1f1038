// SPDX-License-Identifier: MIT
#include "util/wait.h"

#include <QEventLoop>
#include <QTimer>

namespace testsupport {

// Polls done every 5 ms inside a nested event loop; settle passes a condition that is never true,
// so it lasts the full time.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    poll.start(5);
    loop.exec();
    // Asked again because the timeout also quits the loop.
    return done();
}

void settle(int ms)
{
    wait_until([] { return false; }, ms);
}

} // namespace testsupport
