// SPDX-License-Identifier: MIT
#include "util/test_pki.h"

#include "core/settings.h"
#include "local_ca.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

namespace {

// Builds the certificates the tests use, in two stages. The first call of test_pki makes the fixed
// set in a temporary directory and installs its CA as trusted; server_files, upstream_trust and
// server_certificate all go through it, so that set exists before they use a path. Rarer kinds are
// made on demand by issue_certificate_as, which runs the openssl command, and are remembered per
// kind. Within the fixed set and server_certificate a failure ends the process through must,
// whereas the issue_certificate functions return false.
void must(bool ok, const QString &error)
{
    if (!ok)
        qFatal("test certificates: %s", qPrintable(error));
}

Test_Pki make_pki()
{
    // Static, so that the directory outlives this call: the paths in the returned Test_Pki point
    // into it until the process exits.
    static QTemporaryDir temp;
    must(temp.isValid(), QStringLiteral("no temporary directory"));
    Test_Pki pki;
    pki.dir = temp.path();
    const QDir d(pki.dir);
    const auto at = [&d](const char *name) { return d.filePath(QLatin1String(name)); };
    const QStringList loopback = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
    // Shared by the steps below. must takes it by reference and so reads what the failed step left
    // there, whichever argument is evaluated first.
    QString error;
    // A CA of its own and one loopback certificate it signs; files named after prefix.
    const auto ca_with_server = [&](const QString &prefix, const QString &common_name,
                                    QString *ca, QString *cert, QString *key) {
        *ca = d.filePath(prefix + QStringLiteral("-ca.pem"));
        // The prefix "stranger" gives stranger-ca.pem, stranger-ca.key, stranger.pem and
        // stranger.key. The CA key's path is not handed back, so Test_Pki offers no way to sign
        // more with this CA.
        const QString own_ca_key = d.filePath(prefix + QStringLiteral("-ca.key"));
        must(make_ca(*ca, own_ca_key, common_name, &error), error);
        *cert = d.filePath(prefix + QStringLiteral(".pem"));
        *key = d.filePath(prefix + QStringLiteral(".key"));
        must(make_server_certificate(*ca, own_ca_key, *cert, *key, loopback, 30, &error), error);
    };

    pki.ca_cert = at("ca.pem");
    pki.ca_key = at("ca.key");
    must(make_ca(pki.ca_cert, pki.ca_key, QStringLiteral("Weather test CA"), &error), error);

    pki.server_cert = at("server.pem");
    pki.server_key = at("server.key");
    must(make_server_certificate(pki.ca_cert, pki.ca_key, pki.server_cert, pki.server_key, loopback,
                                 30, &error),
         error);

    // Same signer and lifetime as the server certificate, so that the host name is what a client
    // has to object to.
    pki.other_host_cert = at("other.pem");
    pki.other_host_key = at("other.key");
    must(make_server_certificate(pki.ca_cert, pki.ca_key, pki.other_host_cert, pki.other_host_key,
                                 {QStringLiteral("DNS:weather.invalid")}, 30, &error),
         error);

    ca_with_server(QStringLiteral("stranger"), QStringLiteral("Nobody's CA"), &pki.stranger_ca,
                   &pki.stranger_cert, &pki.stranger_key);

    pki.self_signed_cert = at("self.pem");
    pki.self_signed_key = at("self.key");
    // Empty CA paths ask for a certificate signed by its own key.
    must(make_server_certificate(QString(), QString(), pki.self_signed_cert, pki.self_signed_key,
                                 loopback, 30, &error),
         error);

    ca_with_server(QStringLiteral("upstream"), QStringLiteral("Upstream test CA"), &pki.upstream_ca,
                   &pki.upstream_cert, &pki.upstream_key);

    // Set before the call below, which loads the file it names. Only ca_cert goes in, so the
    // stranger and upstream CAs stay untrusted; child processes started later inherit the
    // variable.
    qputenv("SSL_CERT_FILE", QFile::encodeName(pki.ca_cert));
    must(trust_ssl_cert_file(&error), error);
    return pki;
}

} // namespace

QString test_key()
{
    return QStringLiteral("0123456789abcdef0123456789abcdef");
}

const Test_Pki &test_pki()
{
    // Initialised once, on the first call, even when threads race for it. make_pki must therefore
    // not call test_pki itself, directly or through a helper.
    static const Test_Pki pki = make_pki();
    return pki;
}

QList<QSslCertificate> upstream_trust()
{
    return QSslCertificate::fromPath(test_pki().upstream_ca);
}

namespace {

bool openssl(const QStringList &arguments)
{
    // The error text is dropped, so callers learn only that a step failed.
    QString ignored;
    return run_openssl(arguments, openssl_timeout_ms, &ignored);
}

} // namespace

// Through a request: openssl refuses a negative number of days only in its
// one-step commands.
bool issue_certificate(const QString &dir, const QString &name, const QString &subject,
                       const QString &extensions, int days, const QString &signer_cert,
                       const QString &signer_key)
{
    // Fields not set here keep their defaults: an EC P-256 key and a SHA-256 signature.
    Certificate_Order order;
    order.subject = subject;
    order.extensions = extensions;
    order.days = days;
    order.signer_cert = signer_cert;
    order.signer_key = signer_key;
    return issue_certificate_as(dir, name, order);
}

Server_Files server_files(Server_Identity identity)
{
    const Test_Pki &pki = test_pki();
    switch (identity) {
    case Server_Identity::Other_Host: return {pki.other_host_cert, pki.other_host_key};
    case Server_Identity::Stranger: return {pki.stranger_cert, pki.stranger_key};
    case Server_Identity::Self_Signed: return {pki.self_signed_cert, pki.self_signed_key};
    // Leaves the switch for the return below it.
    case Server_Identity::Trusted: break;
    }
    return {pki.server_cert, pki.server_key};
}

// Works in three steps: a new key, a signing request that carries the subject, then a certificate
// made from the request and the extension file. The .csr and .ext files stay in dir beside the
// results, and a repeated name overwrites the earlier files.
bool issue_certificate_as(const QString &dir, const QString &name, const Certificate_Order &order)
{
    const QDir d(dir);
    const QString cert = d.filePath(name + QStringLiteral(".pem"));
    const QString key_path = d.filePath(name + QStringLiteral(".key"));
    const QString csr = d.filePath(name + QStringLiteral(".csr"));
    const QString ext = d.filePath(name + QStringLiteral(".ext"));
    QFile ext_file(ext);
    if (!ext_file.open(QIODevice::WriteOnly))
        return false;
    ext_file.write(order.extensions.toUtf8() + '\n');
    // Closing flushes the text to disk before openssl, a separate process, reads it.
    ext_file.close();
    const QStringList key_kind = order.rsa_bits > 0
        ? QStringList{QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("rsa_keygen_bits:%1").arg(order.rsa_bits)}
        : QStringList{QStringLiteral("EC"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:prime256v1")};
    // The extensions come from the file because x509 -req does not by default copy them from a
    // request. The digest becomes an option by its prefix: sha256 turns into -sha256.
    QStringList sign = {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                        QStringLiteral("-days"), QString::number(order.days),
                        QStringLiteral("-") + order.digest, QStringLiteral("-extfile"), ext,
                        QStringLiteral("-out"), cert};
    // Without a signer the certificate is signed with the key generated for it, which makes it
    // self-signed.
    if (order.signer_cert.isEmpty())
        sign << QStringLiteral("-signkey") << key_path;
    else
        sign << QStringLiteral("-CA") << order.signer_cert << QStringLiteral("-CAkey") << order.signer_key;
    // Each step reads what the one before wrote, so && stops at the first failure; files already
    // written remain.
    return openssl(QStringList{QStringLiteral("genpkey"), QStringLiteral("-algorithm")} + key_kind
                   + QStringList{QStringLiteral("-out"), key_path})
        && openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), key_path,
                    QStringLiteral("-subj"), order.subject, QStringLiteral("-out"), csr})
        && openssl(sign);
}

namespace {

struct Constraining_Ca
{
    QString cert;
    QString key;
};

const Constraining_Ca &constraining_ca_files()
{
    // The lambda runs once, on first use, so every certificate from this CA shares one key.
    static const Constraining_Ca ca = [] {
        const QDir d(test_pki().dir);
        Constraining_Ca made{d.filePath(QStringLiteral("constraining-ca.pem")),
                             d.filePath(QStringLiteral("constraining-ca.key"))};
        QString error;
        must(make_ca(made.cert, made.key, QStringLiteral("Weather test CA for weather.invalid"), &error,
                     {QStringLiteral("DNS:weather.invalid")}),
             error);
        return made;
    }();
    return ca;
}

} // namespace

QString constraining_ca()
{
    return constraining_ca_files().cert;
}

Server_Files server_certificate(Server_Certificate kind)
{
    const Test_Pki &pki = test_pki();
    static QMap<Server_Certificate, Server_Files> made;
    // A second request for a kind returns the same paths without running openssl again.
    if (made.contains(kind))
        return made.value(kind);

    Certificate_Order order;
    order.signer_cert = pki.ca_cert;
    order.signer_key = pki.ca_key;
    QString name;
    switch (kind) {
    // This kind and the next two already exist in the fixed set, so they return before anything is
    // issued or remembered.
    case Server_Certificate::Good_Ec: return server_files(Server_Identity::Trusted);
    case Server_Certificate::Self_Signed: return server_files(Server_Identity::Self_Signed);
    case Server_Certificate::Other_Host: return server_files(Server_Identity::Other_Host);
    case Server_Certificate::Good_Rsa:
        name = QStringLiteral("good-rsa");
        order.rsa_bits = 2048;
        break;
    case Server_Certificate::Expired:
        name = QStringLiteral("expired-ec");
        // Puts the end of validity a day before the moment of issue, so no waiting is needed.
        order.days = -1;
        break;
    case Server_Certificate::Cn_Host_San_Other:
        name = QStringLiteral("cn-host-san-other");
        order.extensions = QStringLiteral("subjectAltName=DNS:weather.invalid");
        break;
    case Server_Certificate::Cn_Host_No_San:
        name = QStringLiteral("cn-host-no-san");
        // Assigning another extension drops the default subjectAltName altogether.
        order.extensions = QStringLiteral("extendedKeyUsage=serverAuth");
        break;
    case Server_Certificate::Sha1_Signed:
        name = QStringLiteral("sha1-signed");
        // Only the signature changes; the key is still EC P-256.
        order.digest = QStringLiteral("sha1");
        break;
    case Server_Certificate::Rsa_1024:
        name = QStringLiteral("rsa-1024");
        order.rsa_bits = 1024;
        break;
    case Server_Certificate::Ca_Excludes_Host:
        name = QStringLiteral("from-constraining-ca");
        // The order keeps its default names, and localhost lies outside the permitted
        // weather.invalid. Certificate and key must both come from this CA, as the signer's pair
        // has to match.
        order.signer_cert = constraining_ca_files().cert;
        order.signer_key = constraining_ca_files().key;
        break;
    case Server_Certificate::Cn_Localhost_San_Ip:
        name = QStringLiteral("cn-localhost-san-ip");
        order.subject = QStringLiteral("/CN=localhost");
        order.extensions = QStringLiteral("subjectAltName=IP:127.0.0.1");
        break;
    case Server_Certificate::Ip_Only:
        name = QStringLiteral("ip-only");
        order.extensions = QStringLiteral("subjectAltName=IP:127.0.0.1");
        break;
    }
    // Comes before the insert, so only certificates that were really made are remembered.
    must(issue_certificate_as(pki.dir, name, order), QStringLiteral("cannot make %1").arg(name));
    const QDir d(pki.dir);
    const Server_Files files{d.filePath(name + QStringLiteral(".pem")), d.filePath(name + QStringLiteral(".key"))};
    made.insert(kind, files);
    return files;
}
