// SPDX-License-Identifier: MIT
#include "mock/scripted_server.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <memory>
#include <optional>

namespace {

// Keeps a few chunks queued and no more, so that a huge body costs the
// server no memory and stops as soon as the client goes.
void write_stream(Https_Connection *connection, qint64 *left)
{
    static const QByteArray filler(64 * 1024, 'x');
    QSslSocket *socket = connection->socket();
    // Plain bytes wait in one buffer and encrypted ones in another, so both count. A chunk is
    // added only while less than 256 KiB is queued.
    while (*left > 0 && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * filler.size()) {
        // The last chunk is cut to what is left: 100000 bytes go out as 65536 and 34464.
        const QByteArray chunk = filler.left(int(qMin<qint64>(filler.size(), *left)));
        socket->write(chunk);
        *left -= chunk.size();
    }
    if (*left == 0)
        connection->finish();
}

void write_scripted(Https_Connection *connection, const Scripted_Reply &reply)
{
    using Kind = Scripted_Reply::Kind;
    QSslSocket *socket = connection->socket();
    // A handler may answer late, when the exchange is already over or the socket is gone.
    if (connection->stage() == Https_Connection::Stage::Finished || !socket)
        return;
    const std::optional<qint64> streamed_length =
        reply.announce_length ? std::optional<qint64>(reply.stream_bytes) : std::nullopt;
    // A HEAD request gets the head alone, with the length its body would have had. A stall stays
    // silent even then.
    if (connection->head_only() && reply.kind != Kind::Stall) {
        socket->write(reply_head(reply, reply.kind == Kind::Stream ? streamed_length
                                                                   : std::optional<qint64>(reply.body.size())));
        return connection->finish();
    }
    switch (reply.kind) {
    case Kind::Stall:
        return;
    case Kind::Whole:
        return connection->send(reply);
    case Kind::Close_Mid_Body:
        // The half is rounded down: a body of 5 bytes is announced as 5 and sends 2.
        socket->write(reply_head(reply, reply.body.size()) + reply.body.left(reply.body.size() / 2));
        return connection->finish();
    case Kind::Drip: {
        socket->write(reply_head(reply, reply.body.size()));
        // As the connection's child the timer dies with it, so the pointers the lambda holds stay
        // valid whenever it runs.
        auto *timer = new QTimer(connection);
        auto left = std::make_shared<QByteArray>(reply.body);
        QObject::connect(timer, &QTimer::timeout, connection, [connection, timer, left] {
            // The close comes one tick after the last byte: 3 bytes at 1000 ms go out at 1, 2 and
            // 3 s, and the connection finishes at 4 s.
            if (left->isEmpty()) {
                timer->stop();
                return connection->finish();
            }
            connection->socket()->write(left->left(1));
            left->remove(0, 1);
        });
        timer->start(reply.drip_ms);
        return;
    }
    case Kind::Stream: {
        socket->write(reply_head(reply, streamed_length));
        // Shared with the lambda below, since the count must outlive this call.
        auto left = std::make_shared<qint64>(reply.stream_bytes);
        const QByteArray prefix = reply.body.left(int(qMin<qint64>(reply.body.size(), *left)));
        socket->write(prefix);
        *left -= prefix.size();
        write_stream(connection, left.get());
        // Each drained batch makes room for more filler. Bytes still drain after the last chunk,
        // and without the check on left they would finish the connection again.
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, connection, [connection, left] {
            if (*left > 0)
                write_stream(connection, left.get());
        });
        return;
    }
    }
}

} // namespace

Scripted_Reply Scripted_Reply::redirect(const QByteArray &location, int status)
{
    Scripted_Reply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Location"), location));
    return reply;
}

// The base gets an empty handler because answer() is overridden and calls scripted instead.
Scripted_Server::Scripted_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                                 QObject *parent)
    : Https_Server(cert, key, Https_Server::Handler(), parent), scripted(std::move(handler))
{
}

void Scripted_Server::answer(const Http_Request &request, Https_Connection *connection)
{
    // The handler may keep the callback and use it after the connection is deleted; the pointer is
    // null by then and the reply is dropped.
    QPointer<Https_Connection> client(connection);
    scripted(request, [client](const Scripted_Reply &reply) {
        if (client)
            write_scripted(client, reply);
    });
}
