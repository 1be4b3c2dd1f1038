// SPDX-License-Identifier: MIT
// The weather service the program talks to: s6 replies over HTTPS on
// 127.0.0.1, with a certificate from a local CA made on first use. Its replies
// come from one of two sources:
//   sample      fixed replies for a few cities, for tests and offline runs
//   open-meteo  live weather from Open-Meteo, translated into s6
//
//   MY_WEATHER_KEY=<32 hex> weather-sample-service [--source sample|open-meteo]
//       [--port N] [--state-dir DIR] [--log] [--refusal-delay MS]
//       [--geocoding-base URL] [--forecast-base URL] [--upstream-ca FILE]
//   weather-sample-service --probe [--geocoding-base URL] [--forecast-base URL]
//       [--upstream-ca FILE]
//
// Prints "origin https://127.0.0.1:<port>" and "ca <path of the CA certificate>"
// on standard output once it listens. The key is read from the environment so
// that it never shows in a process list. --probe asks the live source once
// and exits 0 if both its services answered JSON within 3 seconds; otherwise
// it prints the reason on one line on stderr and exits 3 (no answer), 4 (an
// HTTP error status) or 5 (a reply that is not JSON).
#include "core/settings.h"
#include "gateway.h"
#include "https_server.h"
#include "local_ca.h"
#include "s6_endpoint.h"
#ifndef WEATHER_LIVE_ONLY
#include "sample_source.h"
#endif

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int probe_ms = 3000;

// Anything from a request is escaped: no control byte reaches the terminal
// or forges a line of its own.
void log_line(const QByteArray &text)
{
    std::fprintf(stderr, "%lld %s\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                 log_escaped(text).constData());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("weather-sample-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("s6 weather service on 127.0.0.1"));
    const QCommandLineOption help_option = parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (0: any free one)."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QString default_dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                                    .filePath(QStringLiteral("zorvane-weather/sample-ca"));
    const QCommandLineOption dir_option(QStringLiteral("state-dir"),
                                        QStringLiteral("Where the local CA is kept."),
                                        QStringLiteral("DIR"), default_dir);
    const QCommandLineOption log_option(
        QStringLiteral("log"),
        QStringLiteral("Log each request (path only) and each upstream request on stderr."));
    const QCommandLineOption source_option(
        QStringLiteral("source"),
        QStringLiteral("Where the weather comes from: sample (built-in replies) or open-meteo "
                       "(live)."),
        QStringLiteral("SOURCE"), QStringLiteral("sample"));
    const Gateway_Settings defaults;
    const QCommandLineOption geocoding_option(
        QStringLiteral("geocoding-base"), QStringLiteral("Origin of the live place search."),
        QStringLiteral("URL"), defaults.geocoding_base.toString());
    const QCommandLineOption forecast_option(
        QStringLiteral("forecast-base"), QStringLiteral("Origin of the live forecast."),
        QStringLiteral("URL"), defaults.forecast_base.toString());
    const QCommandLineOption upstream_ca_option(
        QStringLiteral("upstream-ca"),
        QStringLiteral("Trust only the CA certificates in this PEM file for the live source "
                       "(default: the system's store)."),
        QStringLiteral("FILE"));
    const QCommandLineOption probe_option(
        QStringLiteral("probe"),
        QStringLiteral("Ask the live source once; exit 0 if it answered well within 3 s."));
    parser.addOptions({port_option, dir_option, log_option, source_option, geocoding_option,
                       forecast_option, upstream_ca_option, probe_option});
    const QCommandLineOption refusal_delay_option(
        QStringLiteral("refusal-delay"),
        QStringLiteral("Send replies that give no weather after this many milliseconds, "
                       "0 to 10000 (default 5000)."),
        QStringLiteral("MS"), QStringLiteral("5000"));
    parser.addOption(refusal_delay_option);
    // Every option with a value is given at most once and must make sense:
    // otherwise one line on stderr and status 2, before anything starts.
    const auto refuse = [](const QString &message) {
        std::fprintf(stderr, "weather-sample-service: %s\n", qPrintable(message));
        return 2;
    };
    if (!parser.parse(app.arguments()))
        return refuse(parser.errorText());
    if (parser.isSet(help_option))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument: ") + parser.positionalArguments().constFirst());
    for (const QCommandLineOption *option : {&port_option, &dir_option, &source_option, &geocoding_option,
                                             &forecast_option, &upstream_ca_option,
                                             &refusal_delay_option}) {
        if (parser.values(*option).size() > 1)
            return refuse(QStringLiteral("--%1 is given more than once").arg(option->names().constFirst()));
    }
    const QString port_text = parser.value(port_option);
    const bool port_digits = !port_text.isEmpty() && port_text.size() <= 5
        && std::all_of(port_text.begin(), port_text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    if (!port_digits || port_text.toUInt() > 65535)
        return refuse(QStringLiteral("--port must be a number from 0 to 65535 (0: any free port)"));
    const auto port = static_cast<quint16>(port_text.toUInt());
    if (parser.value(dir_option).isEmpty())
        return refuse(QStringLiteral("--state-dir must name a directory"));
    bool delay_ok = false;
    const int refusal_delay_ms = parser.value(refusal_delay_option).toInt(&delay_ok);
    if (!delay_ok || refusal_delay_ms < 0 || refusal_delay_ms > 10000)
        return refuse(QStringLiteral("--refusal-delay must be a whole number of milliseconds from 0 to 10000"));

    const QString source = parser.value(source_option);
    const bool probing = parser.isSet(probe_option);
#ifdef WEATHER_LIVE_ONLY
    // The installed build carries no sample data: live weather is all it has.
    const bool live = true;
    if (parser.isSet(source_option) && source != QLatin1String("open-meteo"))
        return refuse(QStringLiteral("--source must be open-meteo: this service has no sample data"));
#else
    const bool live = probing || source == QLatin1String("open-meteo");
    if (!live && source != QLatin1String("sample"))
        return refuse(QStringLiteral("--source must be sample or open-meteo"));
#endif
    for (const QCommandLineOption *option : {&geocoding_option, &forecast_option}) {
        if (!is_https_origin(parser.value(*option), Trailing_Slash::Allowed))
            return refuse(QStringLiteral("--%1 must be https:// and a host with an optional port")
                              .arg(option->names().constFirst()));
    }

    Gateway_Settings settings;
    if (live) {
        settings.geocoding_base = QUrl(parser.value(geocoding_option));
        settings.forecast_base = QUrl(parser.value(forecast_option));
        if (parser.isSet(upstream_ca_option)) {
            settings.upstream_ca = QSslCertificate::fromPath(
                parser.value(upstream_ca_option), QSsl::Pem,
                QSslCertificate::PatternSyntax::FixedString);
            if (settings.upstream_ca.isEmpty())
                return refuse(QStringLiteral("--upstream-ca names no readable PEM certificate"));
        }
    }

    if (probing) {
        settings.limits.deadline_ms = probe_ms;
        Gateway gateway(settings);
        Probe_Verdict verdict{3, QStringLiteral("Open-Meteo did not answer within 3 s")};
        gateway.probe([&verdict](const Probe_Verdict &found) {
            verdict = found;
            QCoreApplication::exit();
        });
        // The gateway's own deadline ends both requests; this only bounds
        // the worst case.
        QTimer::singleShot(probe_ms + 1000, &app, [] { QCoreApplication::exit(); });
        app.exec();
        if (verdict.exit_code != 0)
            std::fprintf(stderr, "%s\n", verdict.reason.toUtf8().constData());
        std::fflush(stdout);
        std::fflush(stderr);
        // Gone at once, without the exit handlers: Qt's network thread is
        // still ending, and OpenSSL's exit-time cleanup racing it has freed
        // memory twice on a loaded machine, which would change this verdict.
        std::_Exit(verdict.exit_code);
    }

    const QString key = QString::fromLocal8Bit(qgetenv("MY_WEATHER_KEY"));
    if (key.isEmpty()) {
        std::fprintf(stderr, "MY_WEATHER_KEY is not set: the service accepts only that key\n");
        return 2;
    }

    Tls_Files files;
    QString error;
    if (!ensure_local_ca(parser.value(dir_option), &files, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }

    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Source> sample;
    if (live) {
        gateway = std::make_unique<Gateway>(settings);
    } else {
#ifndef WEATHER_LIVE_ONLY
        sample = std::make_unique<Sample_Source>();
#endif
    }
    S6_Endpoint endpoint(key, gateway ? *gateway : *sample, refusal_delay_ms);
    Https_Server server(load_certificate(files.server_cert), load_private_key(files.server_key),
                        endpoint.handler());
    server.set_refusal_reply(s6_protocol_refusal);
    if (parser.isSet(log_option)) {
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
    if (!server.listen_loopback(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("origin %s\nca %s\n", qPrintable(server.origin()), qPrintable(files.ca_cert));
    std::fflush(stdout);
    return app.exec();
}
