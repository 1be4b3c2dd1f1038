// SPDX-License-Identifier: MIT
// A small HTTPS/1.1 server on 127.0.0.1: one request per connection, answered
// by a handler. It knows HTTP, not what it serves: paths, methods and reply
// bodies are the owner's.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTimer>

#include <functional>

class Https_Connection;

using Header_List = QList<QPair<QByteArray, QByteArray>>;

struct Http_Request
{
    QByteArray method;
    QByteArray target; // as sent: path and raw query
    QByteArray path;
    QByteArray query;  // raw, without the '?'
    Header_List headers;

    QByteArray header(const QByteArray &name) const;
    // The percent-decoded value of the first query parameter of that name.
    // The server lets through only queries whose names and values decode to
    // valid UTF-8 without NUL, so the value is never cut short.
    QString query_value(const QString &name) const;
};

// A request head as the server reads it, strictly (RFC 9112): what has
// arrived so far is either not yet a whole head, a request, or refused with a
// status. A HEAD request is handed on as the GET it mirrors; the server drops
// the body from the reply.
struct Head_Reading
{
    enum class Outcome { Incomplete, Request, Refused };
    Outcome outcome = Outcome::Incomplete;
    int status = 0;         // when refused: 400, 431 or 505
    bool head_only = false; // the client asked with HEAD
    Http_Request request;
};
Head_Reading read_request_head(const QByteArray &received);

// Whether every name and value in a raw query is well percent-encoded and
// decodes to valid UTF-8 without NUL.
bool is_clean_query(const QByteArray &query);

// Text taken from a request, made safe for a log line: bytes outside
// printable ASCII and the backslash are written as \xHH.
QByteArray log_escaped(const QByteArray &text);

struct Http_Reply
{
    enum class Kind {
        Whole,          // status line, headers and body, then close
        Stall,          // accept the request and never answer
        Close_Mid_Body, // announce the whole body, send half of it, close
        Drip,           // announce the whole body, send one byte per drip_ms
        Stream,         // body, then filler up to stream_bytes, made as the socket drains
    };
    Kind kind = Kind::Whole;
    int status = 200;
    QByteArray body;
    Header_List headers; // sent as well as Content-Length and Connection
    int drip_ms = 1000;
    // Stream: the body's full size, and whether Content-Length announces it
    // (without it the body runs until the connection closes).
    qint64 stream_bytes = 0;
    bool announce_length = true;

    static Http_Reply json(const QByteArray &body, int status = 200);
    static Http_Reply redirect(const QByteArray &location, int status = 302);
};

class Https_Server : public QTcpServer
{
    Q_OBJECT

public:
    using Respond = std::function<void(const Http_Reply &)>;
    // Answers a request now or later through respond; respond does nothing
    // once the client has gone.
    using Handler = std::function<void(const Http_Request &, const Respond &)>;

    // The reply to a request the server refuses itself (400, 431, 505), so
    // that it speaks the owner's language. Unset: a plain-text reason.
    using Refusal_Reply = std::function<Http_Reply(int status)>;

    Https_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                 QObject *parent = nullptr);
    ~Https_Server() override;

    void set_refusal_reply(Refusal_Reply make) { refusal_reply = std::move(make); }

    bool listen_loopback(quint16 port = 0);
    QString origin() const; // https://127.0.0.1:<port>

    // Limits on what a client may send; replies are what the handler makes.
    static constexpr int max_head_bytes = 8 * 1024;
    static constexpr int idle_ms = 10 * 1000;

    // Connections open at once: half the descriptor limit found at start, at
    // most 512, so that the process keeps descriptors for everything else.
    static int connection_cap_for(quint64 descriptor_limit);
    // After a failed accept (say, out of descriptors) accepting resumes this
    // much later.
    static constexpr int accept_pause_ms = 200;
    // Connections the kernel may hold for accepting (the system caps it).
    static constexpr int listen_backlog = 4096;

signals:
    void request_received(const Http_Request &request);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    friend class Https_Connection;
    bool make_room();

    QSslCertificate cert;
    QSslKey key;
    Handler handler;
    Refusal_Reply refusal_reply;
    int cap;
    QList<Https_Connection *> live; // open connections, oldest first
    QTimer resume;
};

// Reads a PEM certificate and an EC or RSA private key. Empty on failure.
QSslCertificate load_certificate(const QString &path);
QSslKey load_private_key(const QString &path);
