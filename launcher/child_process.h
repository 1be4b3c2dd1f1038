// SPDX-License-Identifier: MIT
// A child process of the launcher (or of a test): sent SIGTERM when its
// parent dies, however it dies, so that no service outlives the window it
// served; and waited for in one way, an event loop with one deadline.
#pragma once

#include <QProcess>

#include <functional>

class Child_Process : public QProcess
{
public:
    explicit Child_Process(QObject *parent = nullptr);

    // Turns this thread's event loop until done() holds, the child is not
    // running, or deadline_ms has passed (never, when negative). Returns
    // done(). done is asked again whenever the child writes or changes state.
    bool wait_until(const std::function<bool()> &done, int deadline_ms);
    // wait_until the child has ended; true when it has.
    bool wait_for_end(int deadline_ms);
    // SIGTERM, then SIGKILL when it is still there after deadline_ms; returns
    // once it has gone.
    void stop(int deadline_ms);

    // The child's exit status as a shell gives it: 128 + the signal for a crash.
    int exit_status() const;

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
protected:
    void setupChildProcess() override;
#endif
};
