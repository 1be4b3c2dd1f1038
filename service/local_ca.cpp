// SPDX-License-Identifier: MIT
#include "local_ca.h"

#include <QDateTime>
#include <QHostAddress>
#include <QProcess>
#include <QSslCertificate>
#include <QSslCertificateExtension>
#include <QSslKey>

#include <utility>
#include <vector>

// Keeps a loopback CA and server certificate in one private folder by running the openssl command
// and checking what it wrote. ensure_local_ca drives the work: it opens and locks the folder, then
// asks ca_is_sound and server_is_sound about the set in place. If they refuse it, make_ca and
// make_server_certificate write new files under temporary names, and the same checks judge those
// before their bytes replace the old ones. Every openssl run goes through run_openssl, which gives
// it a deadline and turns a failure into one text.
bool run_openssl(const QStringList &arguments, int timeout_ms, QString *error,
                 QByteArray *output)
{
    QProcess openssl;
    // When output is wanted the channels stay apart, so that a warning on standard error cannot
    // mix into bytes such as the DER key that key_matches compares. Otherwise they are merged and
    // the error text can quote both.
    openssl.setProcessChannelMode(output ? QProcess::SeparateChannels : QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForStarted(timeout_ms)) {
        *error = QStringLiteral("cannot run openssl: is it installed?");
        return false;
    }
    if (!openssl.waitForFinished(timeout_ms)) {
        // The deadline counts afresh for the start and for the finish, so a call can last about
        // twice timeout_ms, plus this second for the killed process to end.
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
    if (output)
        *output = openssl.readAllStandardOutput();
    return true;
}

namespace {

// Each run with these options makes a fresh P-256 key. -nodes leaves it unencrypted; otherwise
// openssl would want a passphrase, which nobody is there to type.
const QStringList ec_key = {
    QStringLiteral("-newkey"), QStringLiteral("ec"),
    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
    QStringLiteral("-nodes"),
};

const QStringList loopback_names = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
const QStringList loopback_constraints = {QStringLiteral("IP:127.0.0.1/255.255.255.255"),
                                          QStringLiteral("DNS:localhost")};

// A certificate or key is a few hundred bytes; a chain of a few would fit.
constexpr qint64 max_pem_bytes = 64 * 1024;

const QString lock_name = QStringLiteral("lock");
const QString ca_cert_name = QStringLiteral("ca.pem");
// Not among the paths in Tls_Files: it stays in the folder so that a new server certificate can be
// signed by the CA clients already trust.
const QString ca_key_name = QStringLiteral("ca.key");
const QString server_cert_name = QStringLiteral("server.pem");
const QString server_key_name = QStringLiteral("server.key");

// A file as the folder reads it: the user's own, a regular file, closed to
// others' writing, within the bound. Empty otherwise.
QByteArray private_bytes(const Private_Folder &folder, const QString &name)
{
    const Private_Folder::Read_Result read = folder.read(name, max_pem_bytes);
    return read.outcome.ok() ? read.bytes : QByteArray();
}

// Exactly one certificate, already valid and with more than days left.
QSslCertificate current_certificate(const QByteArray &pem, int days)
{
    // An unreadable or cut file arrives here as bytes that give no certificate, and two in one
    // file are refused as well.
    const auto certs = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certs.size() != 1 || certs.first().isNull())
        return QSslCertificate();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QSslCertificate &cert = certs.first();
    // A start up to a minute ahead still passes, which allows for small clock differences. With
    // days at 30, a certificate with 29 days left is refused although it is still valid.
    if (cert.effectiveDate() > now.addSecs(60) || cert.expiryDate() < now.addDays(days))
        return QSslCertificate();
    return cert;
}

// The key passes the folder's checks, and its public half is the one in
// the certificate, already read. openssl reads it by its path: no one else
// can change what the checked folder holds.
bool key_matches(const Private_Folder &folder, const QSslCertificate &cert, const QString &key,
                 int timeout_ms)
{
    if (private_bytes(folder, key).isEmpty())
        return false;
    QString ignored;
    QByteArray from_key;
    // Both sides are the public key in DER, so equal bytes mean the same key. The test for empty
    // keeps a key Qt cannot encode from matching empty output.
    const QByteArray from_cert = cert.publicKey().toDer();
    return run_openssl({QStringLiteral("pkey"), QStringLiteral("-in"), folder.file_path(key),
                        QStringLiteral("-pubout"), QStringLiteral("-outform"), QStringLiteral("DER")},
                       timeout_ms, &ignored, &from_key)
        && !from_cert.isEmpty() && from_cert == from_key;
}

// Takes the file names as arguments because it judges both the CA in place and a new one under its
// temporary names.
bool ca_is_sound(const Private_Folder &folder, const QString &cert_name, const QString &key_name,
                 int timeout_ms)
{
    const QSslCertificate cert = current_certificate(private_bytes(folder, cert_name), ca_renew_days);
    if (cert.isNull())
        return false;
    bool constrained = false;
    for (const QSslCertificateExtension &extension : cert.extensions())
        constrained = constrained || extension.oid() == QLatin1String("2.5.29.30");
    return constrained && key_matches(folder, cert, key_name, timeout_ms);
}

bool server_is_sound(const Private_Folder &folder, const QString &ca_name, const QString &cert_name,
                     const QString &key_name, int timeout_ms)
{
    const QSslCertificate cert
        = current_certificate(private_bytes(folder, cert_name), server_renew_days);
    if (cert.isNull())
        return false;
    const auto names = cert.subjectAlternativeNames();
    bool ip = false;
    // Compared as addresses, not as text, so the way the address is written does not matter.
    for (const QString &address : names.values(QSsl::IpAddressEntry))
        ip = ip || QHostAddress(address) == QHostAddress(QHostAddress::LocalHost);
    if (!ip || !names.values(QSsl::DnsEntry).contains(QStringLiteral("localhost")))
        return false;
    QString ignored;
    QByteArray said;
    // Signature, dates along the chain, the CA's name constraints, and use.
    return !private_bytes(folder, ca_name).isEmpty()
        && run_openssl({QStringLiteral("verify"), QStringLiteral("-CAfile"), folder.file_path(ca_name),
                        QStringLiteral("-purpose"), QStringLiteral("sslserver"),
                        folder.file_path(cert_name)},
                       timeout_ms, &ignored, &said)
        && key_matches(folder, cert, key_name, timeout_ms);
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
    // -x509 alone signs with the new key itself; -CA and -CAkey make the given CA the signer
    // instead.
    if (!ca_cert.isEmpty())
        arguments << QStringLiteral("-CA") << ca_cert << QStringLiteral("-CAkey") << ca_key;
    return run_openssl(arguments, timeout_ms, error);
}

Local_Ca_Outcome ensure_local_ca(const QString &dir, Tls_Files *files, int timeout_ms)
{
    Local_Ca_Outcome outcome;
    Private_Folder folder;
    outcome.folder = folder.open(dir);
    const auto fail = [&outcome](const QString &line) {
        outcome.line = QStringLiteral("local CA: ") + line;
        return outcome;
    };
    if (!folder.is_open())
        return fail(outcome_line(outcome.folder) + QStringLiteral("; the service keeps no CA there"));
    // Filled in as soon as the folder is open, so the paths are set even when a later step fails;
    // callers must go by ready.
    files->ca_cert = folder.file_path(ca_cert_name);
    files->server_cert = folder.file_path(server_cert_name);
    files->server_key = folder.file_path(server_key_name);

    // Declared outside the branch so that it lives until the function returns and covers the
    // checks, the making and the replacing. A read-only folder is used without it, since nothing
    // is written there.
    Folder_Lock lock;
    if (folder.writable()) {
        lock = folder.lock(lock_name, timeout_ms);
        if (!lock.held())
            return fail(outcome_line(lock.outcome()));
        // What a service stopped while making a set left behind.
        for (const QString &name : {ca_cert_name, ca_key_name, server_cert_name, server_key_name})
            folder.remove_temporaries(name);
    }
    // Remembered because it decides how much is made again: with a sound CA only the server pair,
    // otherwise all four files, as a new CA did not sign the old server certificate.
    const bool ca_sound = ca_is_sound(folder, ca_cert_name, ca_key_name, timeout_ms);
    if (ca_sound && server_is_sound(folder, ca_cert_name, server_cert_name, server_key_name, timeout_ms)) {
        outcome.ready = true;
        if (!folder.writable())
            outcome.line = QStringLiteral("local CA: ") + outcome_line(outcome.folder)
                + QStringLiteral("; its certificates are used as they are");
        return outcome;
    }
    if (!folder.writable())
        return fail(outcome_line(outcome.folder)
                    + QStringLiteral("; the certificates there would need making again"));

    // A new set is made beside the old one, private from the first byte,
    // and checked before it replaces it.
    QStringList made;
    // made holds only temporary names, so this cleaning up does not remove a file of the set in
    // place.
    const auto give_up = [&](const QString &line) {
        for (const QString &name : made)
            folder.remove(name);
        return fail(line);
    };
    const auto temporary = [&](const QString &base, QString *name) {
        const Private_Outcome created = folder.create_temporary(base, name);
        if (created.ok())
            made << *name;
        return created;
    };
    // The CA names start as those in place and change only if a new CA is made, so signing and
    // checking below use the right CA in both cases.
    QString new_ca_cert = ca_cert_name, new_ca_key = ca_key_name, new_cert, new_key;
    for (const auto &[base, name] : {std::make_pair(server_cert_name, &new_cert),
                                     std::make_pair(server_key_name, &new_key)}) {
        if (const Private_Outcome created = temporary(base, name); !created.ok())
            return give_up(outcome_line(created));
    }
    QString error;
    if (!ca_sound) {
        for (const auto &[base, name] : {std::make_pair(ca_cert_name, &new_ca_cert),
                                         std::make_pair(ca_key_name, &new_ca_key)}) {
            if (const Private_Outcome created = temporary(base, name); !created.ok())
                return give_up(outcome_line(created));
        }
        if (!make_ca(folder.file_path(new_ca_cert), folder.file_path(new_ca_key),
                     QStringLiteral("Zorvane weather local CA"), &error, loopback_constraints,
                     timeout_ms))
            return give_up(error);
    }
    if (!make_server_certificate(folder.file_path(new_ca_cert), folder.file_path(new_ca_key),
                                 folder.file_path(new_cert), folder.file_path(new_key),
                                 loopback_names, server_days, &error, timeout_ms))
        return give_up(error);
    // A CA kept from before passed this check above, under the same lock, so only a new one is
    // checked here.
    if ((!ca_sound && !ca_is_sound(folder, new_ca_cert, new_ca_key, timeout_ms))
        || !server_is_sound(folder, new_ca_cert, new_cert, new_key, timeout_ms))
        return give_up(QStringLiteral("the certificates openssl made in %1 do not check out").arg(dir));

    // The CA first: a set interrupted here is found wanting next time and
    // made again.
    std::vector<std::pair<QString, QString>> moves;
    // Each key goes before its certificate. Stopped after ca.key, the old ca.pem no longer matches
    // it and the whole set is made again; stopped after ca.pem, the CA is sound but did not sign
    // the old server.pem, so only the server pair is.
    if (!ca_sound)
        moves = {{new_ca_key, ca_key_name}, {new_ca_cert, ca_cert_name}};
    moves.emplace_back(new_key, server_key_name);
    moves.emplace_back(new_cert, server_cert_name);
    for (const auto &[from, to] : moves) {
        const Private_Folder::Read_Result read = folder.read(from, max_pem_bytes);
        const Private_Outcome put
            = read.outcome.ok() ? folder.replace(to, read.bytes) : read.outcome;
        if (!put.ok())
            return give_up(outcome_line(put));
    }
    // The loop copied the bytes and left the temporaries, which include private keys, so they are
    // removed here.
    for (const QString &name : made)
        folder.remove(name);
    outcome.ready = true;
    return outcome;
}
