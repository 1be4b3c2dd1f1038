// SPDX-License-Identifier: MIT
// What TLS the program and the service accept, in one place: the client side
// for every HTTPS GET (the worker's and the gateway's upstream requests), the
// server side for the service's connections. docs/tls.md says why.
#pragma once

#include <QList>
#include <QSslCipher>
#include <QSslConfiguration>

class QSslCertificate;
class QSslKey;
class QString;

namespace tls_policy {

// A client configuration with the peer verified, TLS 1.2 or later, and in
// TLS 1.2 only ECDHE key exchange with an AEAD cipher; start from this for
// every request. Https_Get adds the host check (names_host) on top.
QSslConfiguration client_configuration();

// A server configuration presenting cert and key (the service's key is EC):
// TLS 1.2 or later, in TLS 1.2 only ECDHE-ECDSA with an AEAD cipher, no
// client certificate asked for.
QSslConfiguration server_configuration(const QSslCertificate &cert, const QSslKey &key);

// The suites each side offers, from what the TLS library supports.
QList<QSslCipher> client_ciphers();
QList<QSslCipher> server_ciphers();

// Whether cert names host among its subject alternative names (RFC 6125):
// an IP address only an IP entry, compared as an address; a DNS name a DNS
// entry, without regard to case or a final dot, where an entry whose first
// label is exactly "*" (and that has at least two labels after it) stands for
// any one label. The common name never counts.
bool names_host(const QSslCertificate &cert, const QString &host);

} // namespace tls_policy
