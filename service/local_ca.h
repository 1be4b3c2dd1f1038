// Certificates made with the openssl command: a local CA and the server
// certificates it signs, for services on this machine.
#pragma once

#include <QString>
#include <QStringList>

struct Tls_Files
{
    QString ca_cert;     // PEM: what clients trust (SSL_CERT_FILE)
    QString server_cert; // PEM: the service's certificate, signed by the CA
    QString server_key;  // PEM: its private key
};

// A CA certificate and key, valid for ten years.
bool make_ca(const QString &cert_path, const QString &key_path, const QString &common_name,
             QString *error);

// A server certificate for the given subject alternative names ("IP:127.0.0.1",
// "DNS:localhost"), signed by the CA, or self-signed when ca_cert is empty.
bool make_server_certificate(const QString &ca_cert, const QString &ca_key,
                             const QString &cert_path, const QString &key_path,
                             const QStringList &alt_names, int days, QString *error);

// The CA and server certificate for 127.0.0.1 and localhost in dir, made on
// first use and kept there for later runs.
bool ensure_local_ca(const QString &dir, Tls_Files *files, QString *error);
