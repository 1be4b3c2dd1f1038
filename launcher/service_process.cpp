// SPDX-License-Identifier: MIT
#include "service_process.h"

#include <QProcessEnvironment>

#include <optional>

// Runs the service as a child and turns its output into an outcome: start() gathers stdout until
// the hand-over lines can be read, while a handler connected beforehand forwards stderr and keeps
// its end.
Service_Process::~Service_Process()
{
    stop();
}

void Service_Process::pass_stderr_to(std::function<void(const QByteArray &)> sink_in)
{
    sink = std::move(sink_in);
    QObject::connect(&child, &QProcess::readyReadStandardError, &child, [this] {
        const QByteArray text = child.readAllStandardError();
        tail = (tail + text).right(4096);
        sink(text);
    });
}

Service_Process::Outcome Service_Process::start(const QString &program, const QStringList &args,
                                                const QString &key, int deadline_ms)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MY_WEATHER_KEY"), key);
    child.setProcessEnvironment(environment);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.start(program, args);
    QByteArray out;
    std::optional<handover::Listening> found;
    child.wait_until(
        [&] {
            // Output may arrive in pieces, so each call adds to out and parses the whole again.
            out += child.readAllStandardOutput();
            found = handover::read_listening(out);
            return found.has_value();
        },
        deadline_ms);
    // Tested before the child's state, so lines already read count even if it has since ended.
    if (found) {
        lines = *found;
        return Outcome::Listening;
    }
    if (child.state() == QProcess::NotRunning)
        return child.error() == QProcess::FailedToStart ? Outcome::Not_Started : Outcome::Exited;
    // Still running without its lines; stopping it can take further time beyond deadline_ms.
    stop();
    return Outcome::Timed_Out;
}

void Service_Process::stop(int deadline_ms)
{
    child.stop(deadline_ms);
}
