// SPDX-License-Identifier: MIT
#include "test_pki.h"

#include "core/settings.h"
#include "local_ca.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

namespace {

void must(bool ok, const QString &error)
{
    if (!ok)
        qFatal("test certificates: %s", qPrintable(error));
}

Test_Pki make_pki()
{
    static QTemporaryDir temp;
    must(temp.isValid(), QStringLiteral("no temporary directory"));
    Test_Pki pki;
    pki.dir = temp.path();
    const QDir d(pki.dir);
    const auto at = [&d](const char *name) { return d.filePath(QLatin1String(name)); };
    const QStringList loopback = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
    QString error;

    pki.ca_cert = at("ca.pem");
    const QString ca_key = at("ca.key");
    must(make_ca(pki.ca_cert, ca_key, QStringLiteral("Weather test CA"), &error), error);

    pki.server_cert = at("server.pem");
    pki.server_key = at("server.key");
    must(make_server_certificate(pki.ca_cert, ca_key, pki.server_cert, pki.server_key, loopback,
                                 30, &error),
         error);

    pki.other_host_cert = at("other.pem");
    pki.other_host_key = at("other.key");
    must(make_server_certificate(pki.ca_cert, ca_key, pki.other_host_cert, pki.other_host_key,
                                 {QStringLiteral("DNS:weather.invalid")}, 30, &error),
         error);

    pki.stranger_ca = at("stranger-ca.pem");
    const QString stranger_ca_key = at("stranger-ca.key");
    must(make_ca(pki.stranger_ca, stranger_ca_key, QStringLiteral("Nobody's CA"), &error), error);
    pki.stranger_cert = at("stranger.pem");
    pki.stranger_key = at("stranger.key");
    must(make_server_certificate(pki.stranger_ca, stranger_ca_key, pki.stranger_cert,
                                 pki.stranger_key, loopback, 30, &error),
         error);

    pki.self_signed_cert = at("self.pem");
    pki.self_signed_key = at("self.key");
    must(make_server_certificate(QString(), QString(), pki.self_signed_cert, pki.self_signed_key,
                                 loopback, 30, &error),
         error);

    qputenv("SSL_CERT_FILE", QFile::encodeName(pki.ca_cert));
    must(trust_ssl_cert_file(&error), error);
    return pki;
}

} // namespace

const Test_Pki &test_pki()
{
    static const Test_Pki pki = make_pki();
    return pki;
}

Server_Files server_files(Server_Identity identity)
{
    const Test_Pki &pki = test_pki();
    switch (identity) {
    case Server_Identity::Other_Host: return {pki.other_host_cert, pki.other_host_key};
    case Server_Identity::Stranger: return {pki.stranger_cert, pki.stranger_key};
    case Server_Identity::Self_Signed: return {pki.self_signed_cert, pki.self_signed_key};
    case Server_Identity::Trusted: break;
    }
    return {pki.server_cert, pki.server_key};
}
