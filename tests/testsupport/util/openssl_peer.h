// SPDX-License-Identifier: MIT
// The openssl command as the other end of a TLS test: s_server offering
// exactly one protocol version and one suite on 127.0.0.1, and s_client
// handshakes that report what was negotiated and which handshake messages
// the server sent. Both run at security level 0, so that what they offer is
// what the test asked for, not what the library would allow by default.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QProcess>
#include <QString>
#include <QStringList>

enum class Tls_Version { Tls1_0, Tls1_1, Tls1_2, Tls1_3 };

enum class Tls_Suite {
    // TLS 1.3
    Aes128_Gcm_Sha256,
    Aes256_Gcm_Sha384,
    Chacha20_Poly1305_Sha256,
    // TLS 1.2 and earlier
    Ecdhe_Ecdsa_Aes128_Gcm,
    Ecdhe_Ecdsa_Aes256_Gcm,
    Ecdhe_Ecdsa_Chacha20,
    Ecdhe_Rsa_Aes128_Gcm,
    Ecdhe_Ecdsa_Aes128_Cbc_Sha,    // CBC, from TLS 1.0 on
    Ecdhe_Ecdsa_Aes128_Cbc_Sha256, // CBC, TLS 1.2
    Rsa_Aes128_Gcm,                // RSA key exchange
    Dhe_Rsa_Aes128_Gcm,            // finite-field DHE
    Psk_Aes128_Gcm,
    Ecdhe_Psk_Chacha20,
};

Q_DECLARE_METATYPE(Tls_Version)
Q_DECLARE_METATYPE(Tls_Suite)

// OpenSSL's names, as s_client reports them: "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256".
QString openssl_name(Tls_Version version);
QString openssl_name(Tls_Suite suite);
// Whether this machine's OpenSSL can offer the suite at all. A build may
// leave out whole key exchanges (DHE, say); the program, linked against the
// same library, then cannot take them either.
bool openssl_offers(Tls_Suite suite);

// The arguments that make s_server or s_client offer that version and suite
// and nothing else.
QStringList offer_arguments(Tls_Version version, Tls_Suite suite);

// What one s_client handshake saw.
struct Handshake_Report
{
    bool ran = false;                 // s_client started and ended in time
    bool server_hello = false;        // the server chose a version and suite
    bool certificate_request = false; // the server asked for a client certificate
    bool finished = false;            // the handshake completed (and verified, when asked)
    QString protocol;                 // as negotiated: "TLSv1.3"
    QString cipher;
    QString server_temp_key;          // "X25519, 253 bits", "DH, 1024 bits"
    QByteArray output;                // all s_client said, for failure messages
};

// One handshake with 127.0.0.1:port offering exactly version and suite (a PSK
// suite with a made-up key). With ca_file the server's certificate must chain
// to it and name 127.0.0.1, or the handshake fails; without, anything goes.
// The client sends no application data and closes at once.
Handshake_Report openssl_handshake(quint16 port, Tls_Version version, Tls_Suite suite,
                                   const QString &ca_file = QString());

// openssl s_server on 127.0.0.1, port chosen by the system. It prints what
// clients send, and answers each request head that arrives with reply.
class Openssl_Server
{
public:
    struct Setup
    {
        Tls_Version version = Tls_Version::Tls1_3;
        Tls_Suite suite = Tls_Suite::Aes128_Gcm_Sha256;
        QString cert;
        QString key;
        QString dh_params; // for DHE suites; empty: the library's choice
    };

    explicit Openssl_Server(const QByteArray &reply = ok_reply());
    ~Openssl_Server();
    Openssl_Server(const Openssl_Server &) = delete;
    Openssl_Server &operator=(const Openssl_Server &) = delete;

    // True once it listens; false, with its words in output(), when it exited.
    bool start(const Setup &setup);
    quint16 port() const { return listening_port; }
    QString origin(const QString &host = QStringLiteral("127.0.0.1")) const;

    // Everything s_server printed so far: its reports on each connection and
    // every byte a client sent after the handshake.
    QByteArray output();
    // Whether any client got as far as sending a request line.
    bool saw_request();

    // "HTTP/1.1 200 OK" with a short body, the connection closed after it.
    static QByteArray ok_reply();

private:
    void read_output();

    QProcess process;
    QByteArray reply;
    QByteArray printed;
    int answered = 0;
    quint16 listening_port = 0;
};

// DH parameters of a given size in dir, for DHE servers: 1024 bits (RFC 5114's
// group, made at once) or 2048 (RFC 7919's ffdhe2048). Empty on failure.
QString dh_params_file(const QString &dir, int bits);
