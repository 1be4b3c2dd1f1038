// SPDX-License-Identifier: MIT
#include "core/tls_policy.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>

namespace tls_policy {

namespace {

// AES-GCM or ChaCha20-Poly1305, as Qt spells the library's names.
bool is_aead(const QSslCipher &cipher)
{
    const QString method = cipher.encryptionMethod();
    return method.startsWith(QLatin1String("AESGCM"))
        || method.startsWith(QLatin1String("CHACHA20/POLY1305"));
}

// Every TLS 1.3 suite is AEAD with ephemeral key exchange. In TLS 1.2 only
// ECDHE (forward secrecy; finite-field DHE lets the server pick weak groups)
// with an AEAD cipher (no CBC padding oracles); "ECDH" is Qt's word for ECDHE
// alone, the PSK variants are named otherwise.
bool is_modern(const QSslCipher &cipher)
{
    if (cipher.protocol() == QSsl::TlsV1_3)
        return true;
    return cipher.protocol() == QSsl::TlsV1_2
        && cipher.keyExchangeMethod() == QLatin1String("ECDH") && is_aead(cipher);
}

QList<QSslCipher> supported_where(bool (*keep)(const QSslCipher &))
{
    QList<QSslCipher> kept;
    for (const QSslCipher &cipher : QSslConfiguration::supportedCiphers()) {
        if (keep(cipher))
            kept.append(cipher);
    }
    return kept;
}

// A DNS name in the form certificates carry: ASCII (IDNA), lower case,
// without the final dot.
QString dns_form(const QString &name)
{
    // Empty for what IDNA refuses, which then matches nothing.
    QString ascii = QString::fromLatin1(QUrl::toAce(name)).toLower();
    if (ascii.endsWith(QLatin1Char('.')))
        ascii.chop(1);
    return ascii;
}

bool dns_entry_matches(const QString &entry, const QString &host)
{
    if (host.isEmpty())
        return false;
    const bool wildcard = entry.startsWith(QLatin1String("*."));
    const QString pattern = dns_form(wildcard ? entry.mid(2) : entry);
    // Any other "*" ("w*.example.com", "*.*.example.com") matches nothing.
    if (pattern.isEmpty() || pattern.contains(QLatin1Char('*')))
        return false;
    if (!wildcard)
        return pattern == host;
    // "*" stands for one whole label, and only before two more: "*.com"
    // would stand for a whole top-level domain.
    if (!pattern.contains(QLatin1Char('.')))
        return false;
    const int dot = host.indexOf(QLatin1Char('.'));
    return dot > 0 && host.mid(dot + 1) == pattern;
}

} // namespace

// Each list is worked out once, on first use (thread-safe), not per request
// or connection: the library's suites do not change while the process runs.
QList<QSslCipher> client_ciphers()
{
    static const QList<QSslCipher> ciphers = supported_where(is_modern);
    return ciphers;
}

QList<QSslCipher> server_ciphers()
{
    // The service's key is EC, so the RSA-signed suites would never be chosen.
    static const QList<QSslCipher> ciphers = supported_where([](const QSslCipher &cipher) {
        return is_modern(cipher)
            && (cipher.protocol() == QSsl::TlsV1_3
                || cipher.authenticationMethod() == QLatin1String("ECDSA"));
    });
    return ciphers;
}

QSslConfiguration client_configuration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setCiphers(client_ciphers());
    return tls;
}

QSslConfiguration server_configuration(const QSslCertificate &cert, const QSslKey &key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setCiphers(server_ciphers());
    // Clients are not identified by certificate: Qt's default for a server
    // would still send a CertificateRequest to each of them.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

bool names_host(const QSslCertificate &cert, const QString &host)
{
    if (cert.isNull() || host.isEmpty())
        return false;
    const auto names = cert.subjectAlternativeNames();
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QString &entry : names.values(QSsl::IpAddressEntry)) {
            if (QHostAddress(entry) == address)
                return true;
        }
        return false;
    }
    const QString name = dns_form(host);
    for (const QString &entry : names.values(QSsl::DnsEntry)) {
        if (dns_entry_matches(entry, name))
            return true;
    }
    return false;
}

} // namespace tls_policy
