// SPDX-License-Identifier: MIT
#include "core/tls_policy.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

namespace tls_policy {

QSslConfiguration client_configuration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

QSslConfiguration server_configuration(const QSslCertificate &cert, const QSslKey &key)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert);
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

} // namespace tls_policy
