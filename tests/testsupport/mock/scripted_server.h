// SPDX-License-Identifier: MIT
// The project's HTTPS server as the tests' fakes need it: besides whole
// replies, ones that misbehave the way a hostile or broken server would.
// The product never sends these; they are written here, through the
// server's answer() hook, on the connection's own socket.
#pragma once

#include "server/https_server.h"

#include <QMetaType>

#include <functional>

struct Scripted_Reply : Http_Reply
{
    enum class Kind {
        Whole,          // status line, headers and body, then close
        Stall,          // accept the request and never answer
        Close_Mid_Body, // announce the whole body, send half of it, close
        Drip,           // announce the whole body, send one byte per drip_ms
        Stream,         // body, then filler up to stream_bytes, made as the socket drains
    };
    Kind kind = Kind::Whole;
    int drip_ms = 1000;
    // Stream: the body's full size, and whether Content-Length announces it
    // (without it the body runs until the connection closes).
    qint64 stream_bytes = 0;
    bool announce_length = true;

    Scripted_Reply() = default;
    Scripted_Reply(const Http_Reply &whole) : Http_Reply(whole) {} // NOLINT: a whole reply is a script
    static Scripted_Reply json(const QByteArray &body, int status = 200) { return Http_Reply::json(body, status); }
    static Scripted_Reply redirect(const QByteArray &location, int status = 302);
};
Q_DECLARE_METATYPE(Scripted_Reply)

class Scripted_Server : public Https_Server
{
public:
    using Respond = std::function<void(const Scripted_Reply &)>;
    using Handler = std::function<void(const Http_Request &, const Respond &)>;

    Scripted_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                    QObject *parent = nullptr);

protected:
    void answer(const Http_Request &request, Https_Connection *connection) override;

private:
    Handler scripted;
};
