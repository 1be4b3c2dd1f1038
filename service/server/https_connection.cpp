// SPDX-License-Identifier: MIT
#include "server/https_connection.h"

#include "server/http_request_parser.h"

#include <QSslSocket>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Https_Connection::Https_Connection(qintptr descriptor, const QSslConfiguration &tls, QObject *parent)
    : QObject(parent), descriptor(descriptor), tls(tls), first_bytes(descriptor, QSocketNotifier::Read)
{
    since_accept.start();
    idle.setSingleShot(true);
    idle.start(idle_ms);
    connect(&idle, &QTimer::timeout, this, &Https_Connection::drop);
    connect(&first_bytes, &QSocketNotifier::activated, this, &Https_Connection::start_tls);
}

Https_Connection::~Https_Connection()
{
    if (!tls_socket && !dropped) {
        first_bytes.setEnabled(false);
        ::close(int(descriptor));
    }
}

void Https_Connection::set_finished()
{
    if (current == Stage::Finished)
        return;
    current = Stage::Finished;
    emit finished();
}

void Https_Connection::drop()
{
    if (dropped)
        return;
    dropped = true;
    idle.stop();
    first_bytes.setEnabled(false);
    if (tls_socket)
        tls_socket->abort();
    else
        ::close(int(descriptor));
    set_finished();
    deleteLater();
}

Https_Connection::Peer Https_Connection::peer() const
{
    if (dropped)
        return Peer::Gone;
    char byte = 0;
    const ssize_t peeked = ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0)
        return Peer::Sending;
    if (peeked == 0)
        return Peer::Gone;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::Silent : Peer::Gone;
}

void Https_Connection::start_tls()
{
    first_bytes.setEnabled(false);
    tls_socket = new QSslSocket(this);
    if (!tls_socket->setSocketDescriptor(descriptor)) {
        delete tls_socket;
        tls_socket = nullptr;
        return drop();
    }
    tls_socket->setSslConfiguration(tls);
    connect(tls_socket, &QSslSocket::encrypted, this, [this] { shaken = true; });
    connect(tls_socket, &QSslSocket::readyRead, this, &Https_Connection::read_head);
    connect(tls_socket, &QSslSocket::disconnected, this, &Https_Connection::drop);
    connect(tls_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &Https_Connection::drop);
    connect(tls_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // The client's close_notify ends what it sends, not what it reads: a
        // request already read still gets its reply. Any other error (a
        // forged record, a failed handshake) ends it at once.
        if (error == QAbstractSocket::RemoteHostClosedError && current != Stage::Reading
            && tls_socket->state() != QAbstractSocket::UnconnectedState)
            return;
        drop();
    });
    tls_socket->startServerEncryption();
}

void Https_Connection::read_head()
{
    if (current != Stage::Reading) {
        tls_socket->readAll(); // one request per connection: the rest is ignored
        return;
    }
    const QByteArray more = tls_socket->readAll();
    buffer += more;
    // Reading the head again costs its length: only when a line may have
    // ended, or when it may be too long.
    if (!more.contains('\n') && !more.contains('\r') && buffer.size() <= max_request_head_bytes + 3)
        return;
    const Head_Reading reading = read_request_head(buffer);
    switch (reading.outcome) {
    case Head_Reading::Outcome::Incomplete:
        return;
    case Head_Reading::Outcome::Refused:
        current = Stage::Answering;
        idle.stop();
        emit refused(reading.status);
        return;
    case Head_Reading::Outcome::Request:
        break;
    }
    current = Stage::Answering;
    head = reading.head_only;
    idle.stop();
    buffer.clear();
    emit request_read(reading.request);
}

// The reply goes to the kernel at once: a client that half-closes after its
// request makes the socket close as soon as that is read, and what is still
// buffered here would be lost with it.
void Https_Connection::finish()
{
    if (dropped || !tls_socket)
        return;
    tls_socket->flush();
    tls_socket->disconnectFromHost();
    set_finished();
    // A finished connection holds no place, so a client that never reads
    // what is left of its reply is not let keep the descriptor for long.
    if (!dropped) {
        idle.start(idle_ms);
    }
}

void Https_Connection::send(const Http_Reply &reply)
{
    if (current == Stage::Finished || !tls_socket)
        return;
    tls_socket->write(reply_bytes(reply, head));
    finish();
}
