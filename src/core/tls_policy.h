// SPDX-License-Identifier: MIT
// What TLS the program and the service accept, in one place: the client side
// for every HTTPS GET (the worker's and the gateway's upstream requests), the
// server side for the service's connections.
#pragma once

#include <QSslConfiguration>

class QSslCertificate;
class QSslKey;

namespace tls_policy {

// A client configuration with the peer verified; start from this for every
// request.
QSslConfiguration client_configuration();

// A server configuration presenting cert and key.
QSslConfiguration server_configuration(const QSslCertificate &cert, const QSslKey &key);

} // namespace tls_policy
