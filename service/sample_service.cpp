// The sample weather service: s6 replies for a few cities over HTTPS on
// 127.0.0.1, with a certificate from a local CA made on first use.
//
//   MY_WEATHER_KEY=<32 hex> weather-sample-service [--port N] [--state-dir DIR] [--log]
//
// Prints "origin https://127.0.0.1:<port>" and "ca <path of the CA certificate>"
// on standard output once it listens. The key is read from the environment so
// that it never shows in a process list.
#include "https_server.h"
#include "local_ca.h"
#include "sample_replies.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("weather-sample-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Sample s6 weather service on 127.0.0.1"));
    parser.addHelpOption();
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on (0: any free one)."),
                                         QStringLiteral("N"), QStringLiteral("0"));
    const QString default_dir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation))
                                    .filePath(QStringLiteral("zorvane-weather/sample-ca"));
    const QCommandLineOption dir_option(QStringLiteral("state-dir"),
                                        QStringLiteral("Where the local CA is kept."),
                                        QStringLiteral("DIR"), default_dir);
    const QCommandLineOption log_option(QStringLiteral("log"),
                                        QStringLiteral("Log each request (path only) on stderr."));
    parser.addOptions({port_option, dir_option, log_option});
    parser.process(app);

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

    Https_Server server(load_certificate(files.server_cert), load_private_key(files.server_key),
                        [&key](const Http_Request &request, const Https_Server::Respond &respond) {
                            respond(sample_reply(request, key, QDateTime::currentDateTimeUtc()));
                        });
    if (parser.isSet(log_option)) {
        QObject::connect(&server, &Https_Server::request_received, [](const Http_Request &request) {
            // The query holds the key: only the path is logged.
            std::fprintf(stderr, "%lld %s %s\n",
                         static_cast<long long>(QDateTime::currentMSecsSinceEpoch()),
                         request.method.constData(), request.path.constData());
            std::fflush(stderr);
        });
    }
    if (!server.listen_loopback(static_cast<quint16>(parser.value(port_option).toUInt()))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    std::printf("origin %s\nca %s\n", qPrintable(server.origin()), qPrintable(files.ca_cert));
    std::fflush(stdout);
    return app.exec();
}
