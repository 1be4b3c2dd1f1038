// SPDX-License-Identifier: MIT
#include "child_process.h"

#include <QEventLoop>
#include <QTimer>

#include <csignal>
#include <sys/prctl.h>

namespace {

void die_with_parent()
{
    // Runs in the child between fork and exec, and the setting survives the exec. The kernel ties
    // it to the thread that forked, so that thread's end also sends SIGTERM.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

Child_Process::Child_Process(QObject *parent) : QProcess(parent)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    setChildProcessModifier(die_with_parent);
#endif
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
void Child_Process::setupChildProcess()
{
    die_with_parent();
}
#endif

// Returns what done() says at the end, so false means the deadline passed or the process ended
// first. A negative deadline_ms waits without limit.
bool Child_Process::wait_until(const std::function<bool()> &done, int deadline_ms)
{
    if (done() || state() == QProcess::NotRunning)
        return done();
    QEventLoop loop;
    const auto check = [this, &done, &loop] {
        if (done() || state() == QProcess::NotRunning)
            loop.quit();
    };
    // With loop as context, these connections go when it does, so check never runs with dangling
    // references.
    connect(this, &QProcess::readyReadStandardOutput, &loop, check);
    connect(this, &QProcess::readyReadStandardError, &loop, check);
    connect(this, &QProcess::stateChanged, &loop, check);
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (deadline_ms >= 0)
        deadline.start(deadline_ms);
    loop.exec();
    return done();
}

bool Child_Process::wait_for_end(int deadline_ms)
{
    return wait_until([this] { return state() == QProcess::NotRunning; }, deadline_ms);
}

// May block for up to twice deadline_ms; a negative value never gets as far as kill().
void Child_Process::stop(int deadline_ms)
{
    if (state() == QProcess::NotRunning)
        return;
    terminate();
    if (!wait_for_end(deadline_ms)) {
        kill();
        wait_for_end(deadline_ms);
    }
}

// A child killed by SIGTERM (15) gives 143, as in a shell.
int Child_Process::exit_status() const
{
    // For a crash Qt gives the signal's number as the exit code.
    return exitStatus() == QProcess::NormalExit ? exitCode() : 128 + exitCode();
}
