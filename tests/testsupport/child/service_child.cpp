// SPDX-License-Identifier: MIT
#include "child/service_child.h"

#include "core/settings.h"
#include "util/test_pki.h"

#include <QDir>
#include <QFile>
#include <QUrl>

// Starts the weather service as a child process and makes this process trust the CA it reports.
// Service_Child::start notes the origin, CA file and port once the service listens, so
// trust_its_ca has to come after it.
QString service_path()
{
    return QStringLiteral(WEATHER_SERVICE);
}

QString live_service_path()
{
    return QStringLiteral(WEATHER_LIVE_SERVICE);
}

bool Service_Child::start(const QStringList &arguments, int nofile)
{
    QStringList all = QStringList{QStringLiteral("--state-dir"), state.path()} + arguments;
    QString program = service_path();
    if (nofile > 0) {
        // prlimit sets both the soft and the hard limit, then becomes the service, so the process
        // id stays the same.
        all = QStringList{QStringLiteral("--nofile=%1:%1").arg(nofile), QStringLiteral("--"), program}
            + all;
        program = QStringLiteral("prlimit");
    }
    // Making the CA on first use may take a while on a busy machine.
    if (service.start(program, all, test_key(), 60000)
        != Service_Process::Outcome::Listening)
        return false;
    origin = service.listening().origin;
    ca = service.listening().ca_file;
    port = quint16(QUrl(origin).port(0));
    return port != 0;
}

bool trust_service_ca(const QString &ca_file, QNetworkAccessManager &nam)
{
    qputenv("SSL_CERT_FILE", QFile::encodeName(ca_file));
    QString error;
    if (!trust_ssl_cert_file(&error))
        return false;
    // Connections kept open from before would skip a handshake under the new trust.
    nam.clearConnectionCache();
    return true;
}

bool Service_Child::trust_its_ca(QNetworkAccessManager &nam)
{
    return trust_service_ca(ca, nam);
}

int Service_Child::open_descriptors() const
{
    // System is needed to include sockets and pipes, whose links point to no real file.
    return QDir(QStringLiteral("/proc/%1/fd").arg(process.processId()))
        .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
        .size();
}
