// SPDX-License-Identifier: MIT
// The project's s6 service as a child process, as the launcher and the tests
// start it: the access key in its environment only (never in a process
// list), its origin and CA read from its hand-over lines (core/handover.h),
// and stopped with SIGTERM, then SIGKILL.
#pragma once

#include "child_process.h"
#include "core/handover.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class Service_Process
{
public:
    enum class Outcome {
        Listening, // it printed both lines and runs on
        Not_Started, // the program could not be run (error_string())
        Exited,    // it ended first (exit_status(), its last words in stderr_tail())
        Timed_Out, // it said nothing in time and has been stopped
    };

    Service_Process() = default;
    Service_Process(const Service_Process &) = delete;
    Service_Process &operator=(const Service_Process &) = delete;
    // Stops the service if it still runs.
    ~Service_Process();

    // Where the service's stderr goes as it arrives (the launcher passes it
    // on); unset, it stays in process() to be read. Set before start().
    void pass_stderr_to(std::function<void(const QByteArray &)> sink);

    // Runs program with args, MY_WEATHER_KEY=key added to this process's
    // environment, and waits up to deadline_ms for its two lines.
    Outcome start(const QString &program, const QStringList &args, const QString &key,
                  int deadline_ms);
    void stop(int deadline_ms = 5000);

    // Valid after Outcome::Listening.
    const handover::Listening &listening() const { return lines; }
    // The last 4 KiB of stderr passed on so far.
    QByteArray stderr_tail() const { return tail; }
    Child_Process &process() { return child; }
    const Child_Process &process() const { return child; }

private:
    Child_Process child;
    handover::Listening lines;
    std::function<void(const QByteArray &)> sink;
    QByteArray tail;
};
