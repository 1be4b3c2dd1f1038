// SPDX-License-Identifier: MIT
// Certificates made with the openssl command: a local CA and the server
// certificates it signs, for services on this machine.
#pragma once

#include "files/private_folder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

struct Tls_Files
{
    QString ca_cert;     // PEM: what clients trust (SSL_CERT_FILE)
    QString server_cert; // PEM: the service's certificate, signed by the CA
    QString server_key;  // PEM: its private key
};

// How long one openssl run may take before it counts as failed.
constexpr int openssl_timeout_ms = 30 * 1000;

// Runs openssl with that deadline. Its standard output goes to output when
// asked for; a failure or a run that outlives the deadline is an error.
bool run_openssl(const QStringList &arguments, int timeout_ms, QString *error,
                 QByteArray *output = nullptr);

// A CA certificate and key, valid for ten years. With permitted names
// ("IP:127.0.0.1/255.255.255.255", "DNS:localhost") the CA carries name
// constraints and vouches for nothing else.
bool make_ca(const QString &cert_path, const QString &key_path, const QString &common_name,
             QString *error, const QStringList &permitted = {},
             int timeout_ms = openssl_timeout_ms);

// A server certificate for the given subject alternative names ("IP:127.0.0.1",
// "DNS:localhost"), signed by the CA, or self-signed when ca_cert is empty.
bool make_server_certificate(const QString &ca_cert, const QString &ca_key,
                             const QString &cert_path, const QString &key_path,
                             const QStringList &alt_names, int days, QString *error,
                             int timeout_ms = openssl_timeout_ms);

// Renewal: a server certificate with fewer days left is made again, and so
// is a CA with fewer days left (and every certificate it signed).
constexpr int server_renew_days = 30;
constexpr int ca_renew_days = 365;
constexpr int server_days = 825;

// What ensure_local_ca found and did.
struct Local_Ca_Outcome
{
    bool ready = false;     // files name a sound set, usable as they are
    Private_Outcome folder; // how its folder was found: Ok, Read_Only, or why it was refused
    // One line: why there is no set; or, with a set in a read-only folder,
    // that it is used as it is. Empty otherwise.
    QString line;
};

// The CA and server certificate for 127.0.0.1 and localhost in dir (a
// private folder: files/private_folder.h), checked at each call and made
// again when anything is wrong with them: dates, the CA's name constraints,
// the server certificate's names and signature, a key that does not belong
// to its certificate, a file cut short, a file not the user's own or open to
// others' writing. openssl writes under temporary names (0600) in dir, and
// what checks out replaces the files whole; every file is readable by its
// owner only. The folder's lock keeps two services from making sets at once.
// In a read-only folder a sound set is used without writing, and one that
// would need making is an error. Not ready, with a line, when the folder is
// refused or openssl fails or times out; the files in place are then left
// as they were.
Local_Ca_Outcome ensure_local_ca(const QString &dir, Tls_Files *files,
                                 int timeout_ms = openssl_timeout_ms);
