// SPDX-License-Identifier: MIT
// A small HTTPS/1.1 server on 127.0.0.1: accepts connections up to a cap and
// has each request answered by a handler. It knows HTTP, not what it serves:
// paths, methods and reply bodies are the owner's.
#pragma once

#include "server/http_reply.h"
#include "server/http_request.h"
#include "server/http_request_parser.h"
#include "server/https_connection.h"

#include <QList>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTimer>

#include <functional>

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
    static constexpr int max_head_bytes = max_request_head_bytes;
    static constexpr int idle_ms = Https_Connection::idle_ms;

    // Connections that hold a place at once (reading a request or waiting
    // for its reply): half the descriptor limit found at start, at most 512,
    // so that the process keeps descriptors for everything else.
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
    // Answers one request read on connection. Here: the handler's reply,
    // written whole. A subclass may answer otherwise through the connection.
    virtual void answer(const Http_Request &request, Https_Connection *connection);

private:
    bool make_room();

    QSslConfiguration tls;
    Handler handler;
    Refusal_Reply refusal_reply;
    int cap;
    QList<Https_Connection *> live; // holding a place, oldest first
    QTimer resume;
};
