// SPDX-License-Identifier: MIT
// A stand-in for Open-Meteo's place search and forecast on 127.0.0.1, for
// tests that run the service's live source without the internet. Serves the
// Beijing replies from tests/data/open-meteo to every search and forecast, or
// fails in one of the ways the probe tells apart.
//
//   fake_open_meteo STATE_DIR [ok|stall|http-error|not-json]
//
// Makes a CA and a certificate for 127.0.0.1 in STATE_DIR (with openssl),
// prints the service's hand-over lines (core/handover.h) once it listens, and
// logs each request's path on stderr.
#include "core/handover.h"
#include "https_server.h"
#include "scripted_server.h"
#include "local_ca.h"
#include "test_data.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString mode = args.value(2, QStringLiteral("ok"));
    if (args.size() < 2 || args.size() > 3
        || !QStringList{QStringLiteral("ok"), QStringLiteral("stall"), QStringLiteral("http-error"),
                        QStringLiteral("not-json")}
                .contains(mode)) {
        std::fprintf(stderr, "usage: fake_open_meteo STATE_DIR [ok|stall|http-error|not-json]\n");
        return 2;
    }
    Tls_Files files;
    QString error;
    if (!ensure_local_ca(args.at(1), &files, &error)) {
        std::fprintf(stderr, "fake_open_meteo: %s\n", qPrintable(error));
        return 1;
    }
    const QByteArray search = open_meteo_fixture("search_beijing.json");
    const QByteArray forecast = open_meteo_fixture("forecast_beijing.json");

    Scripted_Server server(
        load_certificate(files.server_cert), load_private_key(files.server_key),
        [&](const Http_Request &request, const Scripted_Server::Respond &respond) {
            std::fprintf(stderr, "%s\n", request.path.constData());
            std::fflush(stderr);
            Scripted_Reply reply;
            if (mode == QLatin1String("stall"))
                reply.kind = Scripted_Reply::Kind::Stall;
            else if (mode == QLatin1String("http-error"))
                reply = Http_Reply::json(R"({"error":true,"reason":"test double"})", 500);
            else if (mode == QLatin1String("not-json"))
                reply = Http_Reply::json("<html>not json</html>");
            else if (request.path == "/v1/search")
                reply = Http_Reply::json(search);
            else if (request.path == "/v1/forecast")
                reply = Http_Reply::json(forecast);
            else
                reply = Http_Reply::json(R"({"error":true})", 404);
            respond(reply);
        });
    if (!server.listen_loopback()) {
        std::fprintf(stderr, "fake_open_meteo: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray lines = handover::listening_lines(server.origin(), files.ca_cert);
    std::fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), stdout);
    std::fflush(stdout);
    return app.exec();
}
