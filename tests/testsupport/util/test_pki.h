// SPDX-License-Identifier: MIT
// The tests' certificates, made at test time with the service's own CA code.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// Made once per test process in a temporary directory.
struct Test_Pki
{
    QString dir;
    QString ca_cert;          // the test CA: trusted through SSL_CERT_FILE
    QString ca_key;           // for tests that sign more
    QString server_cert;      // 127.0.0.1 and localhost, signed by the test CA
    QString server_key;
    QString other_host_cert;  // signed by the test CA, for another host name
    QString other_host_key;
    QString stranger_ca;      // a CA nobody trusts unless told to
    QString stranger_cert;    // 127.0.0.1, signed by the stranger CA
    QString stranger_key;
    QString self_signed_cert; // 127.0.0.1, signed by itself
    QString self_signed_key;
    // A stand-in upstream's CA and 127.0.0.1 certificate: trusted only where
    // a test hands upstream_ca to the gateway, never by the program.
    QString upstream_ca;
    QString upstream_cert;
    QString upstream_key;
};

// Which certificate a test server presents.
enum class Server_Identity { Trusted, Other_Host, Stranger, Self_Signed };
struct Server_Files
{
    QString cert;
    QString key;
};
Server_Files server_files(Server_Identity identity);

// The service key the tests' programs, services and fakes share.
QString test_key();

// Makes the certificates on first call, points SSL_CERT_FILE at the test CA
// and loads it into the trusted set, as the program does at start-up.
const Test_Pki &test_pki();

// upstream_ca's certificates, for Gateway_Settings::upstream_ca.
QList<QSslCertificate> upstream_trust();

// A certificate of any validity, made with the openssl command as
// dir/name.pem and dir/name.key: days may be negative (expired that long
// ago), extensions are in openssl's configuration syntax. Self-signed when
// no signer is given.
bool issue_certificate(const QString &dir, const QString &name, const QString &subject,
                       const QString &extensions, int days, const QString &signer_cert = QString(),
                       const QString &signer_key = QString());

// A certificate's key, signature and names, for issue_certificate_as.
struct Certificate_Order
{
    QString subject = QStringLiteral("/CN=127.0.0.1");
    QString extensions = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
    int days = 30;
    int rsa_bits = 0;                          // 0: an EC P-256 key
    QString digest = QStringLiteral("sha256"); // what the signer signs with
    QString signer_cert;                       // empty: self-signed
    QString signer_key;
};
// As issue_certificate, with the key's kind and the signature's digest chosen.
bool issue_certificate_as(const QString &dir, const QString &name, const Certificate_Order &order);

// Server certificates with one fault each, or none, for TLS clients to meet.
// Each names 127.0.0.1 (and localhost) unless said otherwise and is signed
// by the test CA with SHA-256 unless said otherwise.
enum class Server_Certificate {
    Good_Ec,             // the test PKI's own server certificate
    Good_Rsa,            // RSA 2048
    Expired,             // valid until a day before it was made
    Self_Signed,
    Other_Host,          // names weather.invalid only, in CN and SAN
    Cn_Host_San_Other,   // CN 127.0.0.1, SAN weather.invalid
    Cn_Host_No_San,      // CN 127.0.0.1, no subject alternative names
    Sha1_Signed,
    Rsa_1024,
    Ca_Excludes_Host,    // signed by constraining_ca(), which permits weather.invalid only
    Cn_Localhost_San_Ip, // CN localhost, SAN IP:127.0.0.1 only
    Ip_Only,             // CN and SAN 127.0.0.1 only
};
// Made on first use in the test PKI's directory.
Server_Files server_certificate(Server_Certificate kind);
// The CA behind Ca_Excludes_Host: its name constraints permit only
// weather.invalid. Trusted only where a test hands it to a client.
QString constraining_ca();
