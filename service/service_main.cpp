// SPDX-License-Identifier: MIT
// The weather service the program talks to: s6 replies over HTTPS on
// 127.0.0.1, with a certificate from a local CA made on first use. Its replies
// come from one of two sources:
//   sample      fixed replies for a few cities, for tests and offline runs
//   open-meteo  live weather from Open-Meteo, translated into s6; the
//               forecast of a known place from MET Norway while Open-Meteo
//               fails
// Built twice: weather-service carries both, weather-live-service (the one
// the package installs) only the live source.
//
//   MY_WEATHER_KEY=<32 hex> weather-service [--source sample|open-meteo]
//       [--port N] [--state-dir DIR] [--log] [--refusal-delay MS]
//       [--geocoding-base URL] [--forecast-base URL] [--met-base URL]
//       [--contact TEXT] [--upstream-ca FILE]
//   weather-service --probe [--geocoding-base URL] [--forecast-base URL]
//       [--upstream-ca FILE]
//
// Once it listens it prints its origin and CA on standard output, and
// --probe exits with a verdict: both as core/handover.h names them. The key
// is read from the environment so that it never shows in a process list.
// --state-dir names the service's folder (by default
// ~/.cache/zorvane-weather): the local CA in its local-ca/, the live
// source's memory in its open-meteo/, each a private folder
// (files/private_folder.h). A refused CA folder is one line and status 1.
// A bad option, or no home to keep the folder in, is one line on stderr, in
// the program's own name, and status 2.
#include "core/handover.h"
#include "live/gateway.h"
#include "live/gateway_store.h"
#include "live/live_probe.h"
#include "live/met_norway.h"
#include "live/upstream.h"
#include "server/https_server.h"
#include "server/log_escape.h"
#include "server/pem_files.h"
#include "local_ca.h"
#include "s6_endpoint.h"
#include "service_options.h"
#ifndef WEATHER_LIVE_ONLY
#include "sample_source.h"
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

#ifdef WEATHER_LIVE_ONLY
constexpr bool live_only = true;
#else
constexpr bool live_only = false;
#endif

// Anything from a request is escaped: no control byte reaches the terminal
// or forges a line of its own.
void log_line(const QByteArray &text)
{
    std::fprintf(stderr, "%lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                 log_escaped(text).constData());
    std::fflush(stderr);
}

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig)
{
    const char byte = char(sig);
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
}

void log_memory(const Store_Outcome &outcome)
{
    log_line(store_log_line(outcome).toUtf8());
}

// SIGTERM (how the launcher stops the service) and SIGINT wait for the event
// loop: the memory's writer finishes, and what it has not written gets its
// last try, said when it failed. Then the signal ends the process as it
// always has.
void flush_memory_on_stop(Gateway &gateway)
{
    if (!gateway.has_memory() || ::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(stop_pipe[0], QSocketNotifier::Read, &gateway);
    QObject::connect(notifier, &QSocketNotifier::activated, &gateway, [&gateway] {
        char sig = SIGTERM;
        if (::read(stop_pipe[0], &sig, 1) != 1)
            return;
        if (const auto said = gateway.flush_memory())
            log_memory(*said);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    });
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT})
        ::sigaction(sig, &action, nullptr);
}

[[noreturn]] void run_probe(const Service_Options &options)
{
    Upstream_Settings settings;
    settings.ca = options.upstream.upstream_ca;
    settings.limits = options.upstream.limits;
    settings.limits.deadline_ms = handover::probe_deadline_ms;
    Upstream upstream(settings);
    Probe_Verdict verdict{handover::Probe_No_Answer, handover::no_answer_verdict()};
    probe_live_source(upstream, {options.upstream.geocoding_base, options.upstream.forecast_base},
                      [&verdict](const Probe_Verdict &found) {
                          verdict = found;
                          QCoreApplication::exit();
                      });
    // The requests' own deadline ends both; this only bounds the worst case.
    QTimer::singleShot(handover::probe_deadline_ms + 1000, QCoreApplication::instance(), [] { QCoreApplication::exit(); });
    QCoreApplication::exec();
    if (verdict.exit_code != handover::Probe_Ok)
        std::fprintf(stderr, "%s\n", verdict.reason.toUtf8().constData());
    std::fflush(stdout);
    std::fflush(stderr);
    // Gone at once, without the exit handlers: Qt's network thread is still
    // ending, and OpenSSL's exit-time cleanup racing it has freed memory
    // twice on a loaded machine, which would change this verdict.
    std::_Exit(verdict.exit_code);
}

int run_service(const Service_Options &options)
{
    const QString key = QString::fromLocal8Bit(qgetenv("MY_WEATHER_KEY"));
    if (key.isEmpty()) {
        std::fprintf(stderr, "MY_WEATHER_KEY is not set: the service accepts only that key\n");
        return 2;
    }

    const QString folder = service_folder(options);
    if (folder.isEmpty()) {
        std::fprintf(stderr, "%s: no home folder: HOME is unset and the password database has "
                             "none for this user; set HOME or XDG_CACHE_HOME, or give --state-dir\n",
                     qPrintable(QCoreApplication::applicationName()));
        return 2;
    }
    // A CA another user could have touched is never handed to the window.
    Tls_Files files;
    const Local_Ca_Outcome ca = ensure_local_ca(ca_folder(folder), &files);
    if (!ca.ready) {
        std::fprintf(stderr, "%s\n", qPrintable(ca.line));
        return 1;
    }
    if (!ca.line.isEmpty())
        log_line(ca.line.toUtf8()); // a read-only folder: said once, at the start

    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Source> sample;
    if (options.live) {
        gateway = std::make_unique<Gateway>(options.upstream);
        // Said whether or not requests are logged: the service starts
        // without part of its memory, or what it learns is not kept.
        QObject::connect(gateway.get(), &Gateway::memory_said, log_memory);
        for (const Store_Outcome &outcome :
             gateway->remember_in(std::make_unique<Gateway_Store>(memory_folder(folder))))
            log_memory(outcome);
        flush_memory_on_stop(*gateway);
        gateway->keep_lines_warm(); // the first click then pays only for its requests
    } else {
#ifndef WEATHER_LIVE_ONLY
        sample = std::make_unique<Sample_Source>();
#endif
    }
    S6_Endpoint endpoint(key, gateway ? *gateway : *sample, options.refusal_delay_ms);
    Https_Server server(load_certificate(files.server_cert), load_private_key(files.server_key),
                        endpoint.handler());
    server.set_refusal_reply(s6_protocol_refusal);
    if (options.log) {
        QObject::connect(&server, &Https_Server::request_received, [](const Http_Request &request) {
            // The query holds the key: only the path is logged.
            log_line(request.method + ' ' + request.path);
        });
        if (gateway) {
            // Upstream addresses carry no key, only the place.
            QObject::connect(gateway.get(), &Gateway::upstream_requested, [](const QUrl &url) {
                log_line("upstream " + url.toEncoded());
            });
            QObject::connect(gateway.get(), &Gateway::upstream_finished, [](const QUrl &url, bool ok) {
                log_line("upstream " + QByteArray(ok ? "ok " : "failed ") + url.path().toUtf8());
            });
        }
    }
    if (gateway) {
        // Said whether or not requests are logged, once per spell: the
        // service serves what it has until then.
        QObject::connect(gateway.get(), &Gateway::upstream_refused,
                         [](const QString &host, int status, const QDateTime &until) {
                             log_line("upstream " + host.toUtf8() + " refused with HTTP "
                                      + QByteArray::number(status) + ": asked nothing until "
                                      + until.toString(Qt::ISODate).toUtf8());
                         });
        // Said whether or not requests are logged: which source the
        // weather comes from, at first and at each change.
        QObject::connect(gateway.get(), &Gateway::source_changed,
                         [](const QString &source, const QString &why) {
                             if (source == QLatin1String(source_met_norway))
                                 log_line("weather from MET Norway (Open-Meteo: " + why.toUtf8() + ")");
                             else
                                 log_line("weather from Open-Meteo");
                         });
        QObject::connect(gateway.get(), &Gateway::met_deprecated, [] {
            log_line("MET Norway answers 203: the version of Locationforecast asked is deprecated "
                     "and will end; this program needs an update");
        });
        gateway->refresh_last_place(); // a returning user's first click is then answered from memory
    }
    if (!server.listen_loopback(options.port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray lines = handover::listening_lines(server.origin(), files.ca_cert);
    std::fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), stdout);
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const auto options = parse_service_options(QCoreApplication::arguments().mid(1), live_only, &error);
    if (!options) {
        // In the running program's own name: the installed one is not the build's.
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(error));
        return 2;
    }
    if (options->help) {
        std::fputs(qPrintable(options->help_text), stdout);
        return 0;
    }
    if (options->probe)
        run_probe(*options);
    return run_service(*options);
}
