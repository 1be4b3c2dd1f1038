// SPDX-License-Identifier: MIT
#include "https_server.h"

#include "core/tls_policy.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <optional>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One name or value of a query as bytes: '+' is a space, escapes must be
// whole, and the result valid UTF-8 without NUL. Decoding goes by length
// throughout: a NUL must refuse the query, never end the text early.
std::optional<QByteArray> query_component(const QByteArray &raw)
{
    QByteArray bytes;
    bytes.reserve(raw.size());
    for (int i = 0; i < raw.size(); ++i) {
        const char c = raw.at(i);
        if (c == '+') {
            bytes += ' ';
        } else if (c != '%') {
            bytes += c;
        } else {
            const int high = i + 1 < raw.size() ? hex_digit(raw.at(i + 1)) : -1;
            const int low = i + 2 < raw.size() ? hex_digit(raw.at(i + 2)) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes += char(high * 16 + low);
            i += 2;
        }
    }
    if (bytes.contains('\0'))
        return std::nullopt;
    // Invalid sequences come back as U+FFFD, which encodes differently.
    if (QString::fromUtf8(bytes.constData(), bytes.size()).toUtf8() != bytes)
        return std::nullopt;
    return bytes;
}

bool is_ctl(char c)
{
    return uchar(c) < 0x20 || uchar(c) == 0x7f;
}

bool is_token(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && (c == 0 || !std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

QByteArray trimmed_ows(const QByteArray &text)
{
    int from = 0;
    int to = text.size();
    while (from < to && (text.at(from) == ' ' || text.at(from) == '\t'))
        ++from;
    while (to > from && (text.at(to - 1) == ' ' || text.at(to - 1) == '\t'))
        --to;
    return text.mid(from, to - from);
}

} // namespace

bool is_clean_query(const QByteArray &query)
{
    for (const QByteArray &part : query.split('&')) {
        const int eq = part.indexOf('=');
        if (!query_component(eq < 0 ? part : part.left(eq))
            || !query_component(eq < 0 ? QByteArray() : part.mid(eq + 1)))
            return false;
    }
    return true;
}

QByteArray log_escaped(const QByteArray &text)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (char c : text) {
        const uchar u = uchar(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

Head_Reading read_request_head(const QByteArray &received)
{
    Head_Reading result;
    const auto refuse = [&result](int status) {
        result.outcome = Head_Reading::Outcome::Refused;
        result.status = status;
        return result;
    };

    // Empty lines before the request line are tolerated.
    int start = 0;
    while (received.mid(start, 2) == "\r\n")
        start += 2;
    const int head_end = received.indexOf("\r\n\r\n", start);
    const int scan_end = head_end < 0 ? received.size() : head_end + 4;
    // Lines end in CRLF and nothing else: a bare LF or CR is refused as soon
    // as it arrives rather than left to wait for an end that never comes.
    for (int i = start; i < scan_end; ++i) {
        const char c = received.at(i);
        if (c == '\n' && (i == 0 || received.at(i - 1) != '\r'))
            return refuse(400);
        if (c == '\r' && i + 1 < received.size() && received.at(i + 1) != '\n')
            return refuse(400);
    }
    const int line_end = received.indexOf("\r\n", start);
    if (line_end < 0)
        return received.size() > Https_Server::max_head_bytes + 3 ? refuse(431) : result;
    const QList<QByteArray> parts = received.mid(start, line_end - start).split(' ');
    // A request line without a version is HTTP/0.9, which gets no wait either.
    if (parts.size() != 3 || !is_token(parts.at(0)) || parts.at(1).isEmpty())
        return refuse(400);
    for (char c : parts.at(1)) {
        if (is_ctl(c))
            return refuse(400);
    }
    const QByteArray &version = parts.at(2);
    if (version.size() != 8 || !version.startsWith("HTTP/") || !std::isdigit(uchar(version.at(5)))
        || version.at(6) != '.' || !std::isdigit(uchar(version.at(7))))
        return refuse(400);
    if (version.at(5) != '1')
        return refuse(505);

    if (head_end < 0)
        return received.size() > Https_Server::max_head_bytes + 3 ? refuse(431) : result;
    if (head_end > Https_Server::max_head_bytes)
        return refuse(431);

    Http_Request &request = result.request;
    request.method = parts.at(0);
    request.target = parts.at(1);
    const int q = request.target.indexOf('?');
    request.path = q < 0 ? request.target : request.target.left(q);
    request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);

    int hosts = 0;
    std::optional<qint64> length;
    if (head_end > line_end) {
        const QByteArray fields = received.mid(line_end + 2, head_end - line_end - 2);
        for (const QByteArray &line : fields.split('\n')) {
            const QByteArray field = line.endsWith('\r') ? line.chopped(1) : line;
            if (field.startsWith(' ') || field.startsWith('\t'))
                return refuse(400); // obs-fold
            const int colon = field.indexOf(':');
            const QByteArray name = field.left(colon);
            if (colon <= 0 || !is_token(name)) // also whitespace before the colon
                return refuse(400);
            const QByteArray value = trimmed_ows(field.mid(colon + 1));
            for (char c : value) {
                if (is_ctl(c) && c != '\t')
                    return refuse(400);
            }
            if (name.compare("Host", Qt::CaseInsensitive) == 0)
                ++hosts;
            // No request body is read, so none may be framed by chunks.
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                return refuse(400);
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
                for (const QByteArray &item : value.split(',')) {
                    const QByteArray digits = trimmed_ows(item);
                    if (digits.isEmpty() || digits.size() > 15)
                        return refuse(400);
                    for (char c : digits) {
                        if (!std::isdigit(uchar(c)))
                            return refuse(400);
                    }
                    const qint64 n = digits.toLongLong();
                    if (length && *length != n)
                        return refuse(400);
                    length = n;
                }
            }
            request.headers.append(qMakePair(name, value));
        }
    }
    if (hosts > 1 || (hosts == 0 && version != "HTTP/1.0"))
        return refuse(400);
    if (!is_clean_query(request.query))
        return refuse(400);
    // Which methods a path takes is the handler's business.
    if (request.method == "HEAD") {
        result.head_only = true;
        request.method = "GET";
    }
    result.outcome = Head_Reading::Outcome::Request;
    return result;
}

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
        const auto raw_name = query_component(eq < 0 ? part : part.left(eq));
        if (!raw_name || QString::fromUtf8(raw_name->constData(), raw_name->size()) != name)
            continue;
        const auto value = query_component(eq < 0 ? QByteArray() : part.mid(eq + 1));
        return value ? QString::fromUtf8(value->constData(), value->size()) : QString();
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
    case 505: return "HTTP Version Not Supported";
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

Http_Reply plain_refusal(int status)
{
    Http_Reply reply;
    reply.status = status;
    reply.body = reason_phrase(status) + '\n';
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/plain; charset=utf-8")));
    return reply;
}

} // namespace

// One client: reads one request head, hands it to the handler, writes the
// reply and closes.
class Https_Connection : public QObject
{
public:
    // TLS starts once the client has sent something: a connection that
    // stays silent costs a descriptor and nothing more, and is the first to
    // make room when the server is full.
    Https_Connection(Https_Server *server, qintptr descriptor)
        : QObject(server), server(server), descriptor(descriptor),
          first_bytes(descriptor, QSocketNotifier::Read)
    {
        server->live.append(this);
        idle.setSingleShot(true);
        idle.start(Https_Server::idle_ms);
        connect(&idle, &QTimer::timeout, this, &Https_Connection::drop);
        connect(&first_bytes, &QSocketNotifier::activated, this, &Https_Connection::start_tls);
    }

    ~Https_Connection() override
    {
        if (!socket && !dropping) {
            first_bytes.setEnabled(false);
            ::close(int(descriptor));
        }
    }

    bool silent() const { return !socket && !dropping; }
    // Still waiting for a whole request: what makes room for a newcomer.
    bool waiting() const { return !answered && !dropping; }

    void drop()
    {
        if (dropping)
            return;
        dropping = true;
        server->live.removeOne(this);
        drip_timer.stop();
        first_bytes.setEnabled(false);
        if (socket)
            socket->abort();
        else
            ::close(int(descriptor));
        deleteLater();
    }

private:
    void start_tls()
    {
        first_bytes.setEnabled(false);
        socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            socket = nullptr;
            return drop();
        }
        socket->setSslConfiguration(tls_policy::server_configuration(server->cert, server->key));
        connect(socket, &QSslSocket::readyRead, this, &Https_Connection::read_head);
        connect(socket, &QSslSocket::disconnected, this, &Https_Connection::drop);
        connect(socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
                &Https_Connection::drop);
        connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            // The client's close_notify ends what it sends, not what it
            // reads: a request already read still gets its reply. Any other
            // error (a forged record, a failed handshake) ends it at once.
            if (error == QAbstractSocket::RemoteHostClosedError && answered
                && this->socket->state() != QAbstractSocket::UnconnectedState)
                return;
            drop();
        });
        socket->startServerEncryption();
    }

    void read_head()
    {
        if (answered) {
            socket->readAll(); // one request per connection: the rest is ignored
            return;
        }
        const QByteArray more = socket->readAll();
        buffer += more;
        // Reading the head again costs its length: only when a line may have
        // ended, or when it may be too long.
        if (!more.contains('\n') && !more.contains('\r')
            && buffer.size() <= Https_Server::max_head_bytes + 3)
            return;
        const Head_Reading head = read_request_head(buffer);
        switch (head.outcome) {
        case Head_Reading::Outcome::Incomplete:
            return;
        case Head_Reading::Outcome::Refused:
            return send(server->refusal_reply ? server->refusal_reply(head.status)
                                              : plain_refusal(head.status));
        case Head_Reading::Outcome::Request:
            break;
        }
        answered = true;
        head_only = head.head_only;
        idle.stop();
        Http_Request as_sent = head.request;
        if (head_only)
            as_sent.method = "HEAD";
        emit server->request_received(as_sent);
        QPointer<Https_Connection> self(this);
        server->handler(head.request, [self](const Http_Reply &reply) {
            if (self && !self->dropping)
                self->send(reply);
        });
    }

    // The reply goes to the kernel at once: a client that half-closes after
    // its request makes the socket close as soon as that is read, and what
    // is still buffered here would be lost with it.
    void finish()
    {
        socket->flush();
        socket->disconnectFromHost();
    }

    void send(const Http_Reply &reply)
    {
        answered = true;
        idle.stop();
        if (head_only && reply.kind != Http_Reply::Kind::Stall) {
            const bool streamed = reply.kind == Http_Reply::Kind::Stream;
            std::optional<qint64> length = reply.body.size();
            if (streamed)
                length = reply.announce_length ? std::optional<qint64>(reply.stream_bytes) : std::nullopt;
            socket->write(reply_head(reply, length));
            return finish();
        }
        switch (reply.kind) {
        case Http_Reply::Kind::Stall:
            return;
        case Http_Reply::Kind::Whole:
            socket->write(reply_head(reply, reply.body.size()) + reply.body);
            return finish();
        case Http_Reply::Kind::Close_Mid_Body:
            socket->write(reply_head(reply, reply.body.size()) + reply.body.left(reply.body.size() / 2));
            return finish();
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

    Https_Server *server;
    qintptr descriptor;
    QSocketNotifier first_bytes;
    QSslSocket *socket = nullptr;
    QByteArray buffer;
    QTimer idle;
    QTimer drip_timer;
    QByteArray drip_left;
    qint64 stream_left = 0;
    bool stream_done = false;
    bool answered = false;
    bool head_only = false;
    bool dropping = false;
};

Https_Server::Https_Server(const QSslCertificate &cert, const QSslKey &key, Handler handler,
                           QObject *parent)
    : QTcpServer(parent), cert(cert), key(key), handler(std::move(handler))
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
    while (!live.isEmpty())
        delete live.takeFirst();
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

bool Https_Server::make_room()
{
    for (bool silent_only : {true, false}) {
        for (Https_Connection *connection : live) {
            if (silent_only ? connection->silent() : connection->waiting()) {
                connection->drop();
                return true;
            }
        }
    }
    return false;
}

// At the cap, the oldest client that has sent nothing at all gives way, or
// failing that the one that has waited longest without a whole request; if
// every connection holds a request, the newcomer is closed at once.
void Https_Server::incomingConnection(qintptr descriptor)
{
    if (live.size() >= cap && !make_room()) {
        ::close(int(descriptor));
        return;
    }
    new Https_Connection(this, descriptor);
}

QSslCertificate load_certificate(const QString &path)
{
    return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
        .value(0);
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
