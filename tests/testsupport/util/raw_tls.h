// SPDX-License-Identifier: MIT
// A TLS client through OpenSSL itself, for tests that need what QSslSocket
// does not offer: a TCP half-close, a lone close_notify, bytes written past
// TLS, blocking clients on threads of their own. It verifies the server's
// certificate for 127.0.0.1 against a CA file.
#pragma once

#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

// A client context that trusts ca (every certificate when ca is empty).
// The caller frees it with SSL_CTX_free.
SSL_CTX *raw_tls_context(const QString &ca);

// One connection to 127.0.0.1:port, shaken hands on construction; reads and
// writes give up after timeout_s.
class Raw_Tls_Connection
{
public:
    Raw_Tls_Connection(SSL_CTX *context, quint16 port, int timeout_s);
    ~Raw_Tls_Connection();
    Raw_Tls_Connection(const Raw_Tls_Connection &) = delete;
    Raw_Tls_Connection &operator=(const Raw_Tls_Connection &) = delete;

    bool handshake() const { return shaken; }
    bool write(const QByteArray &bytes);
    // Written to the TCP stream itself, past TLS.
    void write_raw(const QByteArray &bytes);
    void half_close();   // TCP: no more from this side
    void close_notify(); // TLS: no more from this side
    // Everything the server sends until it closes; timed_out when the wait
    // ran out first.
    QByteArray read_until_close(bool *timed_out = nullptr);
    // Until bytes hold a whole reply (see whole_reply) or the connection ends.
    QByteArray read_until_whole_reply();

private:
    int fd = -1;
    SSL *ssl = nullptr;
    bool shaken = false;
};

// Whether bytes hold a whole reply: a status line and as much body as its
// Content-Length announces.
bool whole_reply(const QByteArray &bytes);

// How a client ends its side once the request is written.
enum class Ending { Stays_Open, Half_Close, Close_Notify };

// What one request on a connection of its own brought back.
struct Raw_Exchange
{
    bool handshake = false;
    bool timed_out = false; // no end of the reply within the client's 15 s
    QByteArray reply;
    qint64 ms = 0;          // from the request (or the handshake) to the end

    int status() const; // 0 without an HTTP/1.1 status line
    QByteArray body() const;
    QString s6_status() const; // the status word of an s6 body
};

// Handshake (verifying the certificate for 127.0.0.1 against ca), request,
// the chosen ending, raw written past TLS, then everything the server sends
// until it closes. Blocks this thread: for servers in other processes or
// on other threads.
Raw_Exchange tls_exchange(quint16 port, const QString &ca, const QByteArray &request,
                          Ending ending = Ending::Stays_Open, const QByteArray &raw = QByteArray());

// Sends bytes and reads until close, as tls_exchange does on a thread of its
// own, while this thread's event loop turns: for a server in this process.
// The server's certificate must chain to the test CA.
Raw_Exchange raw_exchange(quint16 port, const QByteArray &bytes);
