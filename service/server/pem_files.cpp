// SPDX-License-Identifier: MIT
#include "server/pem_files.h"

#include <QFile>

// Loads PEM files into Qt's TLS types, keeping only the first certificate found.
QSslCertificate load_certificate(const QString &path)
{
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
        .value(0);
}

QSslKey load_private_key(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Ec, QSsl::Pem);
    // QSslKey must be told the algorithm, so a null EC parse leads to RSA.
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
    return key;
}
