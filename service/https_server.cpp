#include "https_server.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>

#include <optional>

QByteArray Http_Request::header(const QByteArray &name) const
{
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

QString Http_Request::query_value(const QString &name) const
{
    for (const QByteArray &part : query.split('&')) {
        const int eq = part.indexOf('=');
        const QByteArray raw_name = eq < 0 ? part : part.left(eq);
        if (QString::fromUtf8(QByteArray::fromPercentEncoding(raw_name)) != name)
            continue;
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        value.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
    }
    return QString();
}

Http_Reply Http_Reply::json(const QByteArray &body, int status)
{
    Http_Reply reply;
    reply.status = status;
    reply.body = body;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    return reply;
}

Http_Reply Http_Reply::redirect(const QByteArray &location, int status)
{
    Http_Reply reply;
    reply.status = status;
    reply.headers.append(qMakePair(QByteArray("Location"), location));
    return reply;
}

namespace {

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray reply_head(const Http_Reply &reply, std::optional<qint64> length)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + reason_phrase(reply.status) + "\r\n";
    for (const auto &pair : reply.headers)
        head += pair.first + ": " + pair.second + "\r\n";
    if (length)
        head += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

std::optional<Http_Request> parse_head(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first.at(2).startsWith("HTTP/1.") || first.at(1).isEmpty())
        return std::nullopt;
    Http_Request request;
    request.method = first.at(0);
    request.target = first.at(1);
    const int q = request.target.indexOf('?');
    request.path = q < 0 ? request.target : request.target.left(q);
    request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty())
            continue;
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        request.headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
    }
    return request;
}

// One client: reads one request head, hands it to the handler, writes the
// reply and closes.
class Connection : public QObject
{
public:
    Connection(Https_Server *server, QSslSocket *socket, Https_Server::Handler *handler)
        : QObject(server), server(server), socket(socket), handler(handler)
    {
        socket->setParent(this);
        idle.setSingleShot(true);
        idle.start(Https_Server::idle_ms);
        connect(&idle, &QTimer::timeout, this, &Connection::drop);
        connect(socket, &QSslSocket::readyRead, this, &Connection::read_head);
        connect(socket, &QSslSocket::disconnected, this, &Connection::drop);
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &Connection::drop);
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] {
            if (this->socket->state() != QAbstractSocket::ConnectedState)
                drop();
        });
    }

private:
    void read_head()
    {
        if (answered) {
            socket->readAll(); // one request per connection: the rest is ignored
            return;
        }
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer.size() > Https_Server::max_head_bytes)
                send(Http_Reply::json(R"({"HeWeather6":[{"status":"request too large"}]})", 431));
            return;
        }
        if (end > Https_Server::max_head_bytes)
            return send(Http_Reply::json(R"({"HeWeather6":[{"status":"request too large"}]})", 431));
        const auto request = parse_head(buffer.left(end));
        if (!request)
            return send(Http_Reply::json(R"({"HeWeather6":[{"status":"bad request"}]})", 400));
        answered = true;
        idle.stop();
        emit server->request_received(*request);
        QPointer<Connection> self(this);
        (*handler)(*request, [self](const Http_Reply &reply) {
            if (self)
                self->send(reply);
        });
    }

    void send(const Http_Reply &reply)
    {
        answered = true;
        idle.stop();
        switch (reply.kind) {
        case Http_Reply::Kind::Stall:
            return;
        case Http_Reply::Kind::Whole:
            socket->write(reply_head(reply, reply.body.size()) + reply.body);
            socket->disconnectFromHost();
            return;
        case Http_Reply::Kind::Close_Mid_Body:
            socket->write(reply_head(reply, reply.body.size()) + reply.body.left(reply.body.size() / 2));
            socket->disconnectFromHost();
            return;
        case Http_Reply::Kind::Drip:
            socket->write(reply_head(reply, reply.body.size()));
            drip_left = reply.body;
            connect(&drip_timer, &QTimer::timeout, this, [this] {
                if (drip_left.isEmpty()) {
                    drip_timer.stop();
                    socket->disconnectFromHost();
                    return;
                }
                socket->write(drip_left.left(1));
                drip_left.remove(0, 1);
            });
            drip_timer.start(reply.drip_ms);
            return;
        case Http_Reply::Kind::Stream:
            socket->write(reply_head(reply, reply.announce_length
                                                ? std::optional<qint64>(reply.stream_bytes)
                                                : std::nullopt));
            stream_left = reply.stream_bytes;
            write_stream(reply.body.left(int(qMin<qint64>(reply.body.size(), stream_left))));
            connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { write_stream(); });
            return;
        }
    }

    // Keeps a few chunks queued and no more, so that a huge body costs the
    // server no memory and stops as soon as the client goes.
    void write_stream(const QByteArray &prefix = QByteArray())
    {
        static const QByteArray filler(64 * 1024, 'x');
        if (!prefix.isEmpty()) {
            socket->write(prefix);
            stream_left -= prefix.size();
        }
        while (stream_left > 0 && socket->bytesToWrite() + socket->encryptedBytesToWrite() < 4 * filler.size()) {
            const QByteArray chunk = filler.left(int(qMin<qint64>(filler.size(), stream_left)));
            socket->write(chunk);
            stream_left -= chunk.size();
        }
        if (stream_left == 0 && !stream_done) {
            stream_done = true;
            socket->disconnectFromHost();
        }
    }

    void drop()
    {
        if (dropping)
            return;
        dropping = true;
        drip_timer.stop();
        socket->abort();
        deleteLater();
    }

    Https_Server *server;
    QSslSocket *socket;
    Https_Server::Handler *handler;
    QByteArray buffer;
    QTimer idle;
    QTimer drip_timer;
    QByteArray drip_left;
    qint64 stream_left = 0;
    bool stream_done = false;
    bool answered = false;
    bool dropping = false;
};

} // namespace

Https_Server::Https_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                           QObject *parent)
    : QTcpServer(parent), cert(cert), key(key), handler(std::move(handler))
{
}

Https_Server::~Https_Server() = default;

bool Https_Server::listen_loopback(quint16 port)
{
    return listen(QHostAddress::LocalHost, port);
}

QString Https_Server::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void Https_Server::incomingConnection(qintptr descriptor)
{
    auto *socket = new QSslSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(cert);
    socket->setPrivateKey(key);
    socket->setProtocol(QSsl::TlsV1_2OrLater);
    new Connection(this, socket, &handler);
    socket->startServerEncryption();
}

QSslCertificate load_certificate(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    const auto certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    return certs.value(0);
}

QSslKey load_private_key(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QSslKey();
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
    return key;
}
