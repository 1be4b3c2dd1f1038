// SPDX-License-Identifier: MIT
// zorvane-weather: starts the weather window so that it works with no setup.
//
// With WEATHER_API_BASE or MY_WEATHER_KEY set, it just starts the program,
// which reads them. With neither, it makes a fresh random key, starts the
// project's s6 service on 127.0.0.1 with that key in the service's environment
// only, waits for the service's hand-over lines (core/handover.h), starts the program
// pointed at that origin and trusting that CA, and stops the service when the
// program ends. Its exit status is the program's.
//
// Built twice: from the build tree it offers the sample source and, by
// default, probes Open-Meteo first; installed it starts the live source only.
// WEATHER_GEOCODING_BASE, WEATHER_FORECAST_BASE and WEATHER_UPSTREAM_CA point
// the live source elsewhere (a mirror, or a test double on this machine).
//
// When stderr is not a terminal (started from a desktop menu), a failure to
// start is also shown in a small dialog, with the same line stderr gets, on
// whichever display the window would have used (display_setup.h). With no
// display at all it goes to the journal and, when notify-send is installed,
// to the desktop's notifications.
// ZORVANE_LAUNCHER_DIALOG_LOG, for tests only, names a file that receives the
// dialog's text as well.
#include "child_process.h"
#include "core/handover.h"
#include "display_setup.h"
#include "launch_options.h"
#include "service_process.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

#ifdef WEATHER_LAUNCHER_INSTALLED
constexpr bool sample_available = false;
#else
constexpr bool sample_available = true;
#endif

// How long the service may take to print its lines; the first run makes a CA.
constexpr int service_start_ms = 30 * 1000;
// The probe gives up after handover::probe_deadline_ms by itself; this only
// guards against a hang.
constexpr int probe_limit_ms = 10 * 1000;
constexpr int service_stop_ms = 5 * 1000;

volatile pid_t program_pid = 0;
volatile sig_atomic_t stop_signal = 0;

// Before the program runs, a signal simply ends the launcher (its children
// follow, see child_process.h); afterwards it is passed on to the program,
// and the service is stopped once the program has gone.
void on_stop_signal(int sig)
{
    stop_signal = sig;
    if (program_pid > 0)
        kill(program_pid, sig);
    else
        _exit(128 + sig);
}

struct Failure
{
    QString line;
    bool printed = false; // already on stderr (the child wrote it)
};

struct Paths
{
    QString program;
    QString service;
};

Paths child_paths()
{
#ifdef WEATHER_LAUNCHER_INSTALLED
    // Relative to where the launcher itself is, so that the package works
    // under any prefix (and unpacked into a scratch root for its test).
    const QDir dir(QCoreApplication::applicationDirPath() + QLatin1Char('/')
                   + QStringLiteral(WEATHER_LAUNCHER_LIBEXEC_RELATIVE));
    return {dir.filePath(QStringLiteral("zorvane-weather")),
            dir.filePath(QStringLiteral("weather-live-service"))};
#else
    return {QStringLiteral(WEATHER_LAUNCHER_PROGRAM), QStringLiteral(WEATHER_LAUNCHER_SERVICE)};
#endif
}

void print_line(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

void pass_on(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

QString env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

QStringList upstream_args()
{
    QStringList args;
    const std::pair<const char *, const char *> map[] = {
        {"WEATHER_GEOCODING_BASE", "--geocoding-base"},
        {"WEATHER_FORECAST_BASE", "--forecast-base"},
        {"WEATHER_UPSTREAM_CA", "--upstream-ca"},
    };
    for (const auto &[variable, option] : map) {
        const QString value = env(variable);
        if (!value.isEmpty())
            args << QString::fromLatin1(option) << value;
    }
    return args;
}

// Asks the live source once; nothing on success, the reason otherwise.
std::optional<QString> probe_failure(const QString &service)
{
    Child_Process probe;
    probe.setInputChannelMode(QProcess::ForwardedInputChannel);
    probe.start(service, QStringList{QStringLiteral("--probe")} + upstream_args());
    if (!probe.wait_for_end(probe_limit_ms)) {
        probe.stop(1000);
        return probe_failure_reason(QByteArray());
    }
    if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == handover::Probe_Ok)
        return std::nullopt;
    return probe_failure_reason(probe.readAllStandardError());
}

// Runs the program until it ends and returns its exit status. From a
// terminal its stderr is the launcher's; otherwise it is read here (and passed
// on) so that its last line can be shown if it fails.
int run_program(const QString &program, const QStringList &args, const QProcessEnvironment &environment,
                bool terminal, Failure *failure)
{
    Child_Process child;
    child.setProcessEnvironment(environment);
    child.setInputChannelMode(QProcess::ForwardedInputChannel);
    child.setProcessChannelMode(terminal ? QProcess::ForwardedChannels : QProcess::ForwardedOutputChannel);
    QByteArray tail;
    QObject::connect(&child, &QProcess::readyReadStandardError, [&child, &tail] {
        const QByteArray text = child.readAllStandardError();
        pass_on(text);
        tail = (tail + text).right(4096);
    });
    child.start(program, args);
    if (!child.wait_until([&child] { return child.state() == QProcess::Running; }, -1)
        && child.error() == QProcess::FailedToStart) {
        failure->line = QStringLiteral("Cannot start %1: %2").arg(program, child.errorString());
        return 1;
    }
    program_pid = static_cast<pid_t>(child.processId());
    child.wait_for_end(-1);
    program_pid = 0;
    const QByteArray rest = child.readAllStandardError();
    pass_on(rest);
    tail += rest;

    const int status = child.exit_status();
    if (status != 0 && !stop_signal) {
        // The last line of a program that ended by itself is its reason; of
        // one that crashed, whatever it was writing (Qt's list of plugins
        // before an abort, say), which stays on stderr only.
        if (child.exitStatus() == QProcess::NormalExit) {
            failure->line = last_line(tail);
            failure->printed = !failure->line.isEmpty();
            if (failure->line.isEmpty())
                failure->line = QStringLiteral("The weather program ended with status %1.").arg(status);
        } else {
            failure->line = QStringLiteral("The weather program stopped unexpectedly (signal %1).")
                                .arg(child.exitCode());
        }
    }
    return status;
}

// Starts the service and waits for its hand-over lines; its stderr is passed
// on as it comes, while the window is up too. On failure *failure says why.
bool start_service(Service_Process &service, const QString &path, const QStringList &args,
                   const QString &key, Failure *failure)
{
    service.pass_stderr_to(pass_on);
    switch (service.start(path, args, key, service_start_ms)) {
    case Service_Process::Outcome::Listening:
        return true;
    case Service_Process::Outcome::Not_Started:
        failure->line = QStringLiteral("The weather service did not start: %1: %2")
                            .arg(path, service.process().errorString());
        return false;
    case Service_Process::Outcome::Exited: {
        const QString why = last_line(service.stderr_tail());
        failure->line = why.isEmpty()
            ? QStringLiteral("The weather service did not start (status %1).")
                  .arg(service.process().exit_status())
            : QStringLiteral("The weather service did not start: %1").arg(why);
        return false;
    }
    case Service_Process::Outcome::Timed_Out:
        break;
    }
    failure->line = QStringLiteral("The weather service did not start within %1 s.")
                        .arg(service_start_ms / 1000);
    return false;
}

QByteArray usage()
{
#ifdef WEATHER_LAUNCHER_INSTALLED
    return "usage: zorvane-weather [program options]\n"
           "Starts the weather window. With neither WEATHER_API_BASE nor MY_WEATHER_KEY set, it\n"
           "first starts a local gateway to Open-Meteo's live weather on 127.0.0.1.\n";
#else
    return QStringLiteral(
               "usage: zorvane-weather-launcher [--source auto|open-meteo|sample] [--live] [--sample]\n"
               "                                [program options]\n"
               "Starts the weather window. With neither WEATHER_API_BASE nor MY_WEATHER_KEY set, it\n"
               "first starts the project's service on 127.0.0.1: live weather from Open-Meteo when\n"
               "it answers within %1 s (auto), or as chosen; WEATHER_SOURCE chooses too.\n")
        .arg(handover::probe_deadline_ms / 1000.0)
        .toUtf8();
#endif
}

int launch(const QStringList &args, bool terminal, Failure *failure)
{
    QString error;
    const std::optional<Launch_Options> options =
        read_launch_options(args, env("WEATHER_SOURCE"), sample_available, &error);
    if (!options) {
        failure->line = error;
        return 2;
    }
    if (options->help) {
        std::fputs(usage().constData(), stdout);
        return 0;
    }
    // Before anything starts, the check the window makes itself: without a
    // display it could not show.
    if (const auto no_display = display::check_display(options->program_args).failure) {
        failure->line = *no_display;
        return 2;
    }
    const Paths paths = child_paths();
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();

    if (!env("WEATHER_API_BASE").isEmpty() || !env("MY_WEATHER_KEY").isEmpty()) {
        if (options->source != Source_Choice::Auto)
            print_line(QStringLiteral("WEATHER_API_BASE/MY_WEATHER_KEY are set: using that service, "
                                      "not the chosen source."));
        if (terminal) {
            // Nothing to look after: become the program.
            QList<QByteArray> storage{QFile::encodeName(paths.program)};
            for (const QString &arg : options->program_args)
                storage.append(arg.toLocal8Bit());
            std::vector<char *> argv;
            for (QByteArray &arg : storage)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv.front(), argv.data());
            failure->line = QStringLiteral("Cannot start %1: %2")
                                .arg(paths.program, QString::fromLocal8Bit(std::strerror(errno)));
            return 1;
        }
        return run_program(paths.program, options->program_args, system, /*terminal=*/false, failure);
    }

    Source_Choice source = options->source;
    QString reason;
    if (!sample_available) {
        source = Source_Choice::Live;
    } else if (source == Source_Choice::Auto) {
        const std::optional<QString> failed = probe_failure(paths.service);
        source = failed ? Source_Choice::Sample : Source_Choice::Live;
        reason = failed.value_or(QString());
    }

    QStringList service_args{QStringLiteral("--source")};
    if (source == Source_Choice::Live)
        service_args << QStringLiteral("open-meteo") << upstream_args();
    else
        service_args << QStringLiteral("sample");

    const QString key = fresh_key();
    Service_Process service;
    if (!start_service(service, paths.service, service_args, key, failure))
        return 1;
    const QString origin = service.listening().origin;

    print_line(source == Source_Choice::Live
                   ? live_message(options->source, origin, sample_available)
                   : sample_message(options->source, reason, origin));

    QProcessEnvironment environment = system;
    environment.insert(QStringLiteral("WEATHER_API_BASE"), origin);
    environment.insert(QStringLiteral("MY_WEATHER_KEY"), key);
    environment.insert(QStringLiteral("SSL_CERT_FILE"), service.listening().ca_file);
    const int status = run_program(paths.program, options->program_args, environment, terminal, failure);
    service.stop(service_stop_ms);
    return status;
}

// Ends the process on Wayland once the dialog is closed (status: what the
// launcher exits with), so that Qt's teardown cannot hang it there.
void show_dialog(int argc, char **argv, const QString &line, int status)
{
    const QString log = env("ZORVANE_LAUNCHER_DIALOG_LOG");
    if (!log.isEmpty()) {
        QFile file(log);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(line.toUtf8() + '\n');
    }
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Zorvane Weather"), line, QMessageBox::Ok);
    box.exec();
    display::end_before_platform_teardown(status);
}

// Whether stderr is the journal already (systemd names its stream in
// JOURNAL_STREAM), so that the line is not written there twice.
bool stderr_is_journal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat status{};
    return !stream.isEmpty() && fstat(STDERR_FILENO, &status) == 0
        && stream == QByteArray::number(quint64(status.st_dev)) + ':' + QByteArray::number(quint64(status.st_ino));
}

// Without any display for a dialog: the line to the journal (syslog, when
// stderr does not go there), and to the desktop's notifications when
// notify-send is installed and answers within a few seconds.
void report_without_display(const QString &line)
{
    const QByteArray text = line.toLocal8Bit();
    if (!stderr_is_journal()) {
        openlog("zorvane-weather", LOG_PID, LOG_USER);
        syslog(LOG_ERR, "%s", text.constData());
        closelog();
    }
    const QByteArray tool = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("notify-send")));
    if (tool.isEmpty())
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(null, fd);
        execl(tool.constData(), "notify-send", "--app-name=Zorvane Weather", "--urgency=critical",
              "--icon=zorvane-weather", "Zorvane Weather", text.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return;
    for (int waited = 0; waited < 50; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char **argv)
{
    const bool terminal = isatty(STDERR_FILENO) == 1;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        std::signal(sig, on_stop_signal);

    Failure failure;
    int status = 0;
    {
        QCoreApplication app(argc, argv);
        status = launch(QCoreApplication::arguments().mid(1), terminal, &failure);
    }
    if (!failure.line.isEmpty()) {
        if (!failure.printed)
            print_line(failure.line);
        if (!terminal) {
            // The dialog on the display the window would have used, set up
            // as the window's is, when that is X or Wayland (checked to
            // answer); elsewhere otherwise, since another platform (eglfs...)
            // may abort where the window just did. offscreen and minimal were
            // asked for: nobody would see anything there.
            const display::Plan plan = display::set_up_display(argc, argv);
            if (!plan.failure && (plan.kind == display::Kind::X || plan.kind == display::Kind::Wayland))
                show_dialog(argc, argv, failure.line, status);
            else if (plan.failure || plan.kind == display::Kind::Other)
                report_without_display(failure.line);
        }
    }
    return status;
}
