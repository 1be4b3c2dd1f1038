// A small HTTPS/1.1 server on 127.0.0.1: one request per connection, answered
// by a handler. The sample weather service and the tests' fake service are
// both built on it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

#include <functional>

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
    QString query_value(const QString &name) const;
};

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

    Https_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                 QObject *parent = nullptr);
    ~Https_Server() override;

    bool listen_loopback(quint16 port = 0);
    QString origin() const; // https://127.0.0.1:<port>

    // Limits on what a client may send; replies are what the handler makes.
    static constexpr int max_head_bytes = 8 * 1024;
    static constexpr int idle_ms = 10 * 1000;

signals:
    void request_received(const Http_Request &request);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslCertificate cert;
    QSslKey key;
    Handler handler;
};

// Reads a PEM certificate and an EC or RSA private key. Empty on failure.
QSslCertificate load_certificate(const QString &path);
QSslKey load_private_key(const QString &path);
