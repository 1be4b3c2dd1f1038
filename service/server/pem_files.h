// SPDX-License-Identifier: MIT
#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// Reads a PEM certificate and an EC or RSA private key. Empty on failure.
QSslCertificate load_certificate(const QString &path);
QSslKey load_private_key(const QString &path);
