// SPDX-License-Identifier: MIT
#include "server/https_server.h"

#include "core/tls_policy.h"

#include <QHostAddress>
#include <QPointer>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <utility>
#include <vector>

Https_Server::Https_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                           QObject *parent)
    : QTcpServer(parent), tls(tls_policy::server_configuration(cert, key)), handler(std::move(handler))
{
    rlimit limit{};
    quint64 descriptors = std::numeric_limits<quint64>::max();
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = limit.rlim_cur;
    cap = connection_cap_for(descriptors);

    // Qt stops accepting after an accept error and never starts again by
    // itself. Out of descriptors, one waiting client makes room and
    // accepting resumes after a pause: no spinning on a full table.
    resume.setSingleShot(true);
    resume.setInterval(accept_pause_ms);
    connect(&resume, &QTimer::timeout, this, &QTcpServer::resumeAccepting);
    connect(this, &QTcpServer::acceptError, this, [this] {
        pauseAccepting();
        make_room();
        resume.start();
    });
}

Https_Server::~Https_Server()
{
    live.clear();
    // Connections close their descriptors while the server is still whole.
    qDeleteAll(findChildren<Https_Connection *>(QString(), Qt::FindDirectChildrenOnly));
}

int Https_Server::connection_cap_for(quint64 descriptor_limit)
{
    return int(qBound<quint64>(1, descriptor_limit / 2, 512));
}

bool Https_Server::listen_loopback(quint16 port)
{
    if (!listen(QHostAddress::LocalHost, port))
        return false;
    // Qt 5 listens with a backlog of 50: a flood of connections fills it and
    // the kernel then drops everyone else's connection attempts until they
    // are sent again a second or more later. A longer queue lets a client in
    // among the flood.
    ::listen(int(socketDescriptor()), listen_backlog);
    return true;
}

QString Https_Server::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

// First every connection still reading whose client has gone makes room:
// after a port scan the table is full of them, and the kernel knows it before
// the event loop does. Failing that, one of those still reading gives way,
// in this order, the oldest first in each: one that has sent nothing at all;
// one that has shaken hands and drips its request; one whose handshake is
// under way or whose bytes wait in its socket, which count as sent. One
// whose request waits for its reply never does.
bool Https_Server::make_room()
{
    QList<Https_Connection *> reading;
    std::vector<pollfd> polled;
    for (Https_Connection *connection : std::as_const(live)) {
        if (connection->stage() == Https_Connection::Stage::Reading) {
            reading.append(connection);
            polled.push_back({connection->socket_descriptor(), POLLIN | POLLRDHUP, 0});
        }
    }
    // One poll for the lot: under a flood of idle connections none is
    // readable and none needs a look of its own.
    if (::poll(polled.data(), nfds_t(polled.size()), 0) < 0)
        polled.assign(polled.size(), {-1, 0, POLLIN});
    enum Rank { Silent, Dripping, Sending, None };
    Rank victim_rank = None;
    Https_Connection *victim = nullptr;
    bool made = false;
    for (int i = 0; i < reading.size(); ++i) {
        Https_Connection *connection = reading[i];
        const Https_Connection::Peer peer =
            polled[size_t(i)].revents ? connection->peer() : Https_Connection::Peer::Silent;
        if (peer == Https_Connection::Peer::Gone) {
            connection->drop(); // takes itself out of live, not out of reading
            made = true;
            continue;
        }
        Rank rank = Sending; // bytes waiting, or a handshake under way
        if (peer == Https_Connection::Peer::Silent && connection->handshaken())
            rank = Dripping;
        else if (peer == Https_Connection::Peer::Silent && !connection->socket())
            rank = Silent;
        if (rank < victim_rank) {
            victim = connection;
            victim_rank = rank;
        }
    }
    if (made)
        return true;
    if (!victim)
        return false;
    victim->drop();
    return true;
}

// At the cap, room is made; if every connection holds a request, the
// newcomer is closed at once. A connection whose reply is written no longer
// holds a place, though its close may still be on the way.
void Https_Server::incomingConnection(qintptr descriptor)
{
    if (live.size() >= cap && !make_room()) {
        ::close(int(descriptor));
        return;
    }
    auto *connection = new Https_Connection(descriptor, tls, this);
    live.append(connection);
    connect(connection, &Https_Connection::finished, this, [this, connection] { live.removeOne(connection); });
    connect(connection, &Https_Connection::refused, this, [this, connection](int status) {
        connection->send(refusal_reply ? refusal_reply(status) : plain_refusal(status));
    });
    connect(connection, &Https_Connection::request_read, this,
            [this, connection](const Http_Request &request) {
                Http_Request as_sent = request;
                if (connection->head_only())
                    as_sent.method = "HEAD";
                emit request_received(as_sent);
                answer(request, connection);
            });
}

void Https_Server::answer(const Http_Request &request, Https_Connection *connection)
{
    QPointer<Https_Connection> client(connection);
    handler(request, [client](const Http_Reply &reply) {
        if (client)
            client->send(reply);
    });
}
