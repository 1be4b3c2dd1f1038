// SPDX-License-Identifier: MIT
// The tests' stand-in for Open-Meteo (Fake_Open_Meteo) as a program of its
// own, for tests that run the service's live source without the internet.
// Serves the Beijing replies to every search and forecast, the forecast made
// around this machine's clock as Open-Meteo makes it, or fails in one of
// the ways the probe tells apart, or refuses as Open-Meteo does beyond its
// free use (HTTP 429) or as an overloaded server (HTTP 503), with
// RETRY_AFTER as the Retry-After header when given.
//
//   fake_open_meteo STATE_DIR [ok|stall|http-error|not-json|too-many|unavailable [RETRY_AFTER]]
//
// Makes a CA and a certificate for 127.0.0.1 in STATE_DIR (with openssl),
// prints the service's hand-over lines (core/handover.h) once it listens, and
// logs each request's path on stderr.
#include "core/handover.h"
#include "mock/fake_open_meteo.h"
#include "local_ca.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    using Mode = Fake_Open_Meteo::Mode;
    const QHash<QString, Mode> modes = {{QStringLiteral("ok"), Mode::Healthy},
                                        {QStringLiteral("stall"), Mode::Stall},
                                        {QStringLiteral("http-error"), Mode::Failing},
                                        {QStringLiteral("not-json"), Mode::Not_Json},
                                        {QStringLiteral("too-many"), Mode::Too_Many},
                                        {QStringLiteral("unavailable"), Mode::Unavailable}};
    const QString mode = args.value(2, QStringLiteral("ok"));
    const bool refusal = mode == QLatin1String("too-many") || mode == QLatin1String("unavailable");
    if (args.size() < 2 || args.size() > (refusal ? 4 : 3) || !modes.contains(mode)) {
        std::fprintf(stderr, "usage: fake_open_meteo STATE_DIR "
                             "[ok|stall|http-error|not-json|too-many|unavailable [RETRY_AFTER]]\n");
        return 2;
    }
    Tls_Files files;
    const Local_Ca_Outcome ca = ensure_local_ca(args.at(1), &files);
    if (!ca.ready) {
        std::fprintf(stderr, "fake_open_meteo: %s\n", qPrintable(ca.line));
        return 1;
    }
    Fake_Open_Meteo server(Server_Files{files.server_cert, files.server_key});
    server.places = Fake_Open_Meteo::Places::Beijing_Everywhere;
    server.wall_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    server.search_mode = server.forecast_mode = modes.value(mode);
    server.retry_after = args.value(3).toLatin1();
    server.on_request = [](const Http_Request &request) {
        std::fprintf(stderr, "%s\n", request.path.constData());
        std::fflush(stderr);
    };
    if (!server.isListening()) {
        std::fprintf(stderr, "fake_open_meteo: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray lines = handover::listening_lines(server.origin(), files.ca_cert);
    std::fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), stdout);
    std::fflush(stdout);
    return app.exec();
}
