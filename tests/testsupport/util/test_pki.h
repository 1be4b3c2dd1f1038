// SPDX-License-Identifier: MIT
// The tests' certificates, made at test time with the service's own CA code.
#pragma once

#include <QString>

// Made once per test process in a temporary directory (the CA keys are there
// too, as ca.key and stranger-ca.key, for tests that sign more).
struct Test_Pki
{
    QString dir;
    QString ca_cert;          // the test CA: trusted through SSL_CERT_FILE
    QString server_cert;      // 127.0.0.1 and localhost, signed by the test CA
    QString server_key;
    QString other_host_cert;  // signed by the test CA, for another host name
    QString other_host_key;
    QString stranger_ca;      // a CA nobody trusts unless told to
    QString stranger_cert;    // 127.0.0.1, signed by the stranger CA
    QString stranger_key;
    QString self_signed_cert; // 127.0.0.1, signed by itself
    QString self_signed_key;
};

// Which certificate a test server presents.
enum class Server_Identity { Trusted, Other_Host, Stranger, Self_Signed };
struct Server_Files
{
    QString cert;
    QString key;
};
Server_Files server_files(Server_Identity identity);

// Makes the certificates on first call, points SSL_CERT_FILE at the test CA
// and loads it into the trusted set, as the program does at start-up.
const Test_Pki &test_pki();
