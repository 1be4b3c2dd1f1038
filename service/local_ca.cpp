// SPDX-License-Identifier: MIT
#include "local_ca.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslKey>

#include <cstdio>

// Keeps a local CA and a loopback server certificate in one directory, with the openssl command to
// make and verify them and Qt to read them. ensure_local_ca returns early while the set on disk
// passes ca_is_sound and server_is_sound; otherwise it makes what is needed under .new names, puts
// it through the same checks and renames it into place. A sound CA is kept and signs the new
// server certificate. The openssl calls go through run_openssl, which blocks its caller and
// applies the timeout to the start and to the run separately.
bool run_openssl(const QStringList &arguments, int timeout_ms, QString *error,
                 QByteArray *output)
{
    QProcess openssl;
    // A caller that wants the output gets stdout alone, since a warning mixed into DER bytes would
    // spoil them. Otherwise both channels are merged, so the error text holds all that openssl
    // said.
    openssl.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted(timeout_ms)) {
        *error = QStringLiteral("cannot run openssl: is it installed?");
        return false;
    }
    if (!openssl.waitForFinished(timeout_ms)) {
        openssl.kill();
        openssl.waitForFinished(1000);
        *error = QStringLiteral("openssl %1 did not finish within %2 s")
                     .arg(arguments.value(0))
                     .arg(timeout_ms / 1000.0);
        return false;
    }
    const QByteArray said = output ? openssl.readAllStandardError() : openssl.readAll();
    // The exit code means something only after a normal exit, so a crash is tested for first.
    if (openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(said).trimmed());
        return false;
    }
    // Set only on success; after a failure the caller's array is as it was.
    if (output)
        *output = openssl.readAllStandardOutput();
    return true;
}

namespace {

// -nodes leaves the key unencrypted, so later openssl runs can read it without asking for a
// passphrase.
const QStringList ec_key = {
    QStringLiteral("-newkey"), QStringLiteral("ec"),
    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
    QStringLiteral("-nodes"),
};

const QStringList loopback_names = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
// The mask of all ones narrows the constraint to a single address. These have to cover
// loopback_names: a name outside them makes the verify step in server_is_sound fail.
const QStringList loopback_constraints = {QStringLiteral("IP:127.0.0.1/255.255.255.255"),
                                          QStringLiteral("DNS:localhost")};

void owner_only(const QString &path)
{
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Exactly one certificate, already valid and with more than days left.
QSslCertificate current_certificate(const QString &path, int days)
{
    // FixedString takes the path literally, so wildcard characters in a directory name match
    // nothing else. A missing file gives an empty list and so a null certificate.
    const auto certs
        = QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (certs.size() != 1 || certs.first().isNull())
        return QSslCertificate();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QSslCertificate &cert = certs.first();
    // The start date may lie up to 60 seconds ahead. With days at 30, a certificate with 29 days
    // left is already refused, so renewal comes before expiry.
    if (cert.effectiveDate() > now.addSecs(60) || cert.expiryDate() < now.addDays(days))
        return QSslCertificate();
    return cert;
}

// The key's public half is the one in the certificate, already read.
bool key_matches(const QSslCertificate &cert, const QString &key, int timeout_ms)
{
    QString ignored;
    QByteArray from_key;
    // Both sides are the public key in DER, so equal keys compare equal byte for byte. A key
    // openssl cannot read counts as no match.
    const QByteArray from_cert = cert.publicKey().toDer();
    return run_openssl({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
                        QStringLiteral("-outform"), QStringLiteral("DER")},
                       timeout_ms, &ignored, &from_key)
        && !from_cert.isEmpty() && from_cert == from_key;
}

bool ca_is_sound(const QString &cert_path, const QString &key_path, int timeout_ms)
{
    const QSslCertificate cert = current_certificate(cert_path, ca_renew_days);
    if (cert.isNull())
        return false;
    bool constrained = false;
    for (const QSslCertificateExtension &extension : cert.extensions())
        constrained = constrained || extension.oid() == QLatin1String("2.5.29.30");
    return constrained && key_matches(cert, key_path, timeout_ms);
}

bool server_is_sound(const QString &ca_cert, const QString &cert_path, const QString &key_path,
                     int timeout_ms)
{
    const QSslCertificate cert = current_certificate(cert_path, server_renew_days);
    if (cert.isNull())
        return false;
    const auto names = cert.subjectAlternativeNames();
    bool ip = false;
    // Compared as addresses rather than as text, so the spelling does not matter.
    for (const QString &address : names.values(QSsl::IpAddressEntry))
        ip = ip || QHostAddress(address) == QHostAddress(QHostAddress::LocalHost);
    if (!ip || !names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")))
        return false;
    // Why a check failed is dropped: an unsound certificate is a reason to make a new one, not an
    // error to report.
    QString ignored;
    QByteArray said;
    // Signature, dates along the chain, the CA's name constraints, and use.
    return run_openssl({QStringLiteral("verify"), QStringLiteral("-CAfile"), ca_cert,
                        QStringLiteral("-purpose"), QStringLiteral("sslserver"), cert_path},
                       timeout_ms, &ignored, &said)
        && key_matches(cert, key_path, timeout_ms);
}

bool replace(const QString &from, const QString &to, QString *error)
{
    // rename() replaces an existing target in one step, where QFile::rename would refuse it.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QStringLiteral("cannot put %1 in place").arg(to);
    return false;
}

} // namespace

bool make_ca(const QString &cert_path, const QString &key_path, const QString &common_name,
             QString *error, const QStringList &permitted, int timeout_ms)
{
    QStringList arguments = QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec_key
        + QStringList{
            QStringLiteral("-keyout"), key_path,
            QStringLiteral("-out"), cert_path,
            QStringLiteral("-days"), QStringLiteral("3650"),
            QStringLiteral("-subj"), QStringLiteral("/CN=") + common_name,
            QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
            QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"),
        };
    if (!permitted.isEmpty()) {
        arguments << QStringLiteral("-addext")
                  << QStringLiteral("nameConstraints=critical,permitted;")
                + permitted.join(QStringLiteral(",permitted;"));
    }
    return run_openssl(arguments, timeout_ms, error);
}

bool make_server_certificate(const QString &ca_cert, const QString &ca_key,
                             const QString &cert_path, const QString &key_path,
                             const QStringList &alt_names, int days, QString *error, int timeout_ms)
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
    // Without a CA, -x509 makes the certificate self-signed; with -CA and -CAkey the CA signs it.
    if (!ca_cert.isEmpty())
        arguments << QStringLiteral("-CA") << ca_cert << QStringLiteral("-CAkey") << ca_key;
    return run_openssl(arguments, timeout_ms, error);
}

bool ensure_local_ca(const QString &dir, Tls_Files *files, QString *error, int timeout_ms)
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
    // The paths are filled in before anything is checked, so only the return value tells whether
    // the files can be used.
    files->ca_cert = d.filePath(QStringLiteral("ca.pem"));
    files->server_cert = d.filePath(QStringLiteral("server.pem"));
    files->server_key = d.filePath(QStringLiteral("server.key"));
    for (const QString &key : {ca_key, files->server_key}) {
        if (QFileInfo::exists(key))
            owner_only(key);
    }

    // Kept apart from the server's result, because it decides below whether the CA is made anew.
    // Trust already placed in a sound CA carries over to the next server certificate.
    const bool ca_sound = ca_is_sound(files->ca_cert, ca_key, timeout_ms);
    if (ca_sound && server_is_sound(files->ca_cert, files->server_cert, files->server_key, timeout_ms))
        return true;

    // A new set is made beside the old one and checked before it replaces it.
    const QString new_ca_cert = files->ca_cert + QStringLiteral(".new");
    const QString new_ca_key = ca_key + QStringLiteral(".new");
    const QString new_cert = files->server_cert + QStringLiteral(".new");
    const QString new_key = files->server_key + QStringLiteral(".new");
    const QStringList made = {new_ca_cert, new_ca_key, new_cert, new_key};
    // Returns false so that a failing step can clean up and return in one statement. Removing a
    // file that was never made does no harm.
    const auto give_up = [&made] {
        for (const QString &path : made)
            QFile::remove(path);
        return false;
    };
    // Clears what an interrupted run may have left under the .new names.
    give_up();

    const QString signing_cert = ca_sound ? files->ca_cert : new_ca_cert;
    const QString signing_key = ca_sound ? ca_key : new_ca_key;
    if (!ca_sound) {
        if (!make_ca(new_ca_cert, new_ca_key, QStringLiteral("Zorvane weather local CA"), error,
                     loopback_constraints, timeout_ms))
            return give_up();
        owner_only(new_ca_key);
    }
    if (!make_server_certificate(signing_cert, signing_key, new_cert, new_key, loopback_names,
                                 server_days, error, timeout_ms))
        return give_up();
    owner_only(new_key);
    // A kept CA has passed its check above, so only a new one is checked here. The server
    // certificate is verified against the CA that signed it, which may still be under its .new
    // name.
    if ((!ca_sound && !ca_is_sound(new_ca_cert, new_ca_key, timeout_ms))
        || !server_is_sound(signing_cert, new_cert, new_key, timeout_ms)) {
        *error = QStringLiteral("the certificates openssl made in %1 do not check out").arg(dir);
        return give_up();
    }
    // The CA first: a set interrupted here is found wanting next time and
    // made again.
    if (!ca_sound && (!replace(new_ca_key, ca_key, error) || !replace(new_ca_cert, files->ca_cert, error)))
        return give_up();
    // Renames already done are not undone; give_up removes only what still has a .new name. A new
    // key beside the old certificate fails key_matches, so the next call makes the pair again.
    if (!replace(new_key, files->server_key, error) || !replace(new_cert, files->server_cert, error))
        return give_up();
    return true;
}
