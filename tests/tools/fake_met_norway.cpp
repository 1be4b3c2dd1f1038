// SPDX-License-Identifier: MIT
// The tests' stand-in for MET Norway (Fake_Met_Norway) as a program of its
// own, for the benchmark and shell tests that run the service's live
// source without the internet: a compact forecast made around its clock for
// any place, with Expires, Last-Modified and 304, or one of MET's refusals.
//
//   fake_met_norway STATE_DIR [ok|too-many|forbidden|http-error|stall]
//
// Makes a CA and a certificate for 127.0.0.1 in STATE_DIR (with openssl),
// prints the hand-over lines (core/handover.h) once it listens, and logs
// each request's path and User-Agent on stderr.
#include "core/handover.h"
#include "local_ca.h"
#include "mock/fake_met_norway.h"

#include <QCoreApplication>
#include <QHash>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    using Mode = Fake_Met_Norway::Mode;
    const QHash<QString, Mode> modes = {{QStringLiteral("ok"), Mode::Healthy},
                                        {QStringLiteral("too-many"), Mode::Too_Many},
                                        {QStringLiteral("forbidden"), Mode::Forbidden},
                                        {QStringLiteral("http-error"), Mode::Failing},
                                        {QStringLiteral("stall"), Mode::Stall}};
    const QString mode = args.value(2, QStringLiteral("ok"));
    if (args.size() < 2 || args.size() > 3 || !modes.contains(mode)) {
        std::fprintf(stderr,
                     "usage: fake_met_norway STATE_DIR [ok|too-many|forbidden|http-error|stall]\n");
        return 2;
    }
    Tls_Files files;
    const Local_Ca_Outcome ca = ensure_local_ca(args.at(1), &files);
    if (!ca.ready) {
        std::fprintf(stderr, "fake_met_norway: %s\n", qPrintable(ca.line));
        return 1;
    }
    Fake_Met_Norway server(Server_Files{files.server_cert, files.server_key});
    server.mode = modes.value(mode);
    server.on_request = [](const Http_Request &request) {
        std::fprintf(stderr, "%s %s\n", request.path.constData(),
                     request.header("User-Agent").constData());
        std::fflush(stderr);
    };
    if (!server.isListening()) {
        std::fprintf(stderr, "fake_met_norway: cannot listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QByteArray lines = handover::listening_lines(server.origin(), files.ca_cert);
    std::fwrite(lines.constData(), 1, static_cast<size_t>(lines.size()), stdout);
    std::fflush(stdout);
    return app.exec();
}
