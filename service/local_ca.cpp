#include "local_ca.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace {

bool run_openssl(const QStringList &arguments, QString *error)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted()) {
        *error = QStringLiteral("cannot run openssl: is it installed?");
        return false;
    }
    openssl.waitForFinished(60 * 1000);
    if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(openssl.readAll()).trimmed());
        return false;
    }
    return true;
}

const QStringList ec_key = {
    QStringLiteral("-newkey"), QStringLiteral("ec"),
    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
    QStringLiteral("-nodes"),
};

} // namespace

bool make_ca(const QString &cert_path, const QString &key_path, const QString &common_name,
             QString *error)
{
    return run_openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key
                           + QStringList{
                               QStringLiteral("-keyout"), key_path,
                               QStringLiteral("-out"), cert_path,
                               QStringLiteral("-days"), QStringLiteral("3650"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=") + common_name,
                               QStringLiteral("-addext"),
                               QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"),
                               QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"),
                           },
                       error);
}

bool make_server_certificate(const QString &ca_cert, const QString &ca_key,
                             const QString &cert_path, const QString &key_path,
                             const QStringList &alt_names, int days, QString *error)
{
    QStringList arguments = QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key
        + QStringList{
            QStringLiteral("-keyout"), key_path,
            QStringLiteral("-out"), cert_path,
            QStringLiteral("-days"), QString::number(days),
            QStringLiteral("-subj"), QStringLiteral("/CN=") + alt_names.value(0).section(QLatin1Char(':'), 1),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + alt_names.join(QLatin1Char(',')),
            QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:FALSE"),
            QStringLiteral("-addext"), QStringLiteral("extendedKeyUsage=serverAuth"),
        };
    if (!ca_cert.isEmpty())
        arguments << QStringLiteral("-CA") << ca_cert << QStringLiteral("-CAkey") << ca_key;
    return run_openssl(arguments, error);
}

bool ensure_local_ca(const QString &dir, Tls_Files *files, QString *error)
{
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    // Keys are private to their owner from the moment they exist.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                   | QFileDevice::ExeOwner);
    const QDir d(dir);
    const QString ca_key = d.filePath(QStringLiteral("ca.key"));
    files->ca_cert = d.filePath(QStringLiteral("ca.pem"));
    files->server_cert = d.filePath(QStringLiteral("server.pem"));
    files->server_key = d.filePath(QStringLiteral("server.key"));

    bool made_ca = false;
    if (!QFileInfo::exists(files->ca_cert) || !QFileInfo::exists(ca_key)) {
        if (!make_ca(files->ca_cert, ca_key, QStringLiteral("Zorvane weather local CA"), error))
            return false;
        made_ca = true;
    }
    if (made_ca || !QFileInfo::exists(files->server_cert) || !QFileInfo::exists(files->server_key)) {
        if (!make_server_certificate(files->ca_cert, ca_key, files->server_cert, files->server_key,
                                     {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")},
                                     825, error))
            return false;
    }
    return true;
}
