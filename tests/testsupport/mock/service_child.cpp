// SPDX-License-Identifier: MIT
#include "service_child.h"

#include "core/settings.h"
#include "fake_s6.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QUrl>

// Runs the sample service as a child process and learns its origin and CA file from the lines it
// prints. A test calls start() first, since trust_its_ca() and the port depend on what was read
// there; the destructor ends the child.
QString sample_service_path()
{
    return QStringLiteral(WEATHER_SAMPLE_SERVICE);
}

bool Service_Child::start(const QStringList &arguments, int nofile)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MY_WEATHER_KEY"), Fake_S6::test_key());
    process.setProcessEnvironment(env);
    QStringList all = QStringList{QStringLiteral("--state-dir"), state.path()} + arguments;
    if (nofile > 0) {
        // With nofile 64 the command is prlimit --nofile=64:64 -- service --state-dir and so on,
        // which sets the soft and the hard limit alike.
        all = QStringList{QStringLiteral("--nofile=%1:%1").arg(nofile), QStringLiteral("--"),
                          sample_service_path()}
            + all;
        process.start(QStringLiteral("prlimit"), all);
    } else {
        process.start(sample_service_path(), all);
    }
    // Making the CA on first use may take a while on a busy machine.
    QByteArray out;
    testsupport::wait_until([&] {
        // Output can arrive in pieces, so it is gathered until the ca line is there and ends in a
        // newline. A child that exits ends the wait early.
        out += process.readAllStandardOutput();
        return (out.contains("\nca ") && out.endsWith('\n')) || process.state() == QProcess::NotRunning;
    }, 60000);
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("origin "))
            origin = QString::fromUtf8(line.mid(7));
        if (line.startsWith("ca "))
            ca = QFile::decodeName(line.mid(3));
    }
    // Without an origin line the port is 0, and start() reports failure.
    port = quint16(QUrl(origin).port(0));
    return port != 0 && !ca.isEmpty() && process.state() != QProcess::NotRunning;
}

bool Service_Child::trust_its_ca()
{
    qputenv("SSL_CERT_FILE", QFile::encodeName(ca));
    QString error;
    return trust_ssl_cert_file(&error);
}

int Service_Child::open_descriptors() const
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(process.processId()))
        .entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)
        .size();
}

Service_Child::~Service_Child()
{
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}
