// SPDX-License-Identifier: MIT
#include "util/raw_tls.h"

#include "core/reply_readers.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <thread>

SSL_CTX *raw_tls_context(const QString &ca)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    // The tests that use this client count connections and replies, not key
    // exchanges: X25519 first, whatever the machine's configuration puts
    // first (P-384, which OpenSSL 3.0 computes with its generic code, made
    // each handshake several times dearer and a burst of them CPU-bound).
    SSL_CTX_set1_groups_list(context, "X25519:P-256");
    if (!ca.isEmpty()) {
        SSL_CTX_load_verify_locations(context, QFile::encodeName(ca).constData(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    return context;
}

Raw_Tls_Connection::Raw_Tls_Connection(SSL_CTX *context, quint16 port, int timeout_s)
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval wait{timeout_s, 0};
    // Set before connecting. They bound each single wait on the socket, not the exchange as a
    // whole.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssl = SSL_new(context);
    // The certificate must name this address, which matters only if the context verifies the peer.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    // The handshake is tried only on a connected socket.
    shaken = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && SSL_connect(ssl) == 1;
}

Raw_Tls_Connection::~Raw_Tls_Connection()
{
    // Freeing the session leaves the descriptor open, because SSL_set_fd() does not hand over
    // ownership; it is closed separately.
    SSL_free(ssl);
    ::close(fd);
}

bool Raw_Tls_Connection::write(const QByteArray &bytes)
{
    // True only when every byte was taken.
    return SSL_write(ssl, bytes.constData(), bytes.size()) == bytes.size();
}

// Goes around the TLS session, so the server gets bytes that are not encrypted records.
// MSG_NOSIGNAL keeps a closed peer from ending the test with SIGPIPE.
void Raw_Tls_Connection::write_raw(const QByteArray &bytes)
{
    (void)::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

// Ends the sending side in TCP only, with no TLS close_notify; replies can still be read.
void Raw_Tls_Connection::half_close()
{
    ::shutdown(fd, SHUT_WR);
}

void Raw_Tls_Connection::close_notify()
{
    // A single call sends our close_notify and does not wait for the server's.
    SSL_shutdown(ssl);
}

QByteArray Raw_Tls_Connection::read_until_close(bool *timed_out)
{
    QByteArray got;
    char buffer[16384];
    for (;;) {
        // Cleared so that an old value cannot pass for a timeout.
        errno = 0;
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // A close, a TLS error and a timeout all end here with what was read so far; errno tells
        // the timeout apart.
        if (n <= 0) {
            if (timed_out)
                *timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
            return got;
        }
        got.append(buffer, n);
    }
}

QByteArray Raw_Tls_Connection::read_until_whole_reply()
{
    QByteArray got;
    char buffer[16384];
    // Checked after each read, so this returns without waiting for a close; a failed read gives
    // back the partial reply.
    while (!whole_reply(got)) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, n);
    }
    return got;
}

bool whole_reply(const QByteArray &bytes)
{
    const int end = bytes.indexOf("\r\n\r\n");
    if (!bytes.startsWith("HTTP/1.1 ") || end < 0)
        return false;
    const int at = bytes.indexOf("\r\nContent-Length: ");
    // A match after the blank line belongs to the body, not the head.
    if (at < 0 || at > end)
        return false;
    // 18 is the length of "\r\nContent-Length: ", so this takes the digits up to the line's end.
    const int length = bytes.mid(at + 18, bytes.indexOf("\r\n", at + 18) - at - 18).toInt();
    return bytes.size() - end - 4 >= length;
}

int Raw_Exchange::status() const
{
    // The status follows the nine characters of "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
    return reply.startsWith("HTTP/1.1 ") ? reply.mid(9, 3).toInt() : 0;
}

QByteArray Raw_Exchange::body() const
{
    const int end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

QString Raw_Exchange::s6_status() const
{
    const auto element = reply_element(body());
    return element ? element->value(QLatin1String("status")).toString() : QString();
}

Raw_Exchange tls_exchange(quint16 port, const QString &ca, const QByteArray &request, Ending ending,
                          const QByteArray &raw)
{
    Raw_Exchange result;
    SSL_CTX *context = raw_tls_context(ca);
    {
        Raw_Tls_Connection connection(context, port, 15);
        if (connection.handshake()) {
            result.handshake = true;
            QElapsedTimer clock;
            // Started after the handshake, so ms covers only sending and waiting for the end.
            clock.start();
            if (!request.isEmpty())
                connection.write(request);
            if (!raw.isEmpty())
                connection.write_raw(raw);
            if (ending == Ending::Half_Close)
                connection.half_close();
            else if (ending == Ending::Close_Notify)
                connection.close_notify();
            result.reply = connection.read_until_close(&result.timed_out);
            result.ms = clock.elapsed();
        }
    }
    SSL_CTX_free(context);
    return result;
}

Raw_Exchange raw_exchange(quint16 port, const QByteArray &bytes)
{
    // Fetched here, before the second thread starts.
    const QString ca = test_pki().ca_cert;
    Raw_Exchange result;
    std::atomic<bool> done{false};
    std::thread client([&] {
        result = tls_exchange(port, ca, bytes);
        done = true;
    });
    // The client gives up after 15 s without a byte; this waits a little longer.
    testsupport::wait_until([&] { return done.load(); }, 40000);
    // Needed even if the wait ran out: the thread writes to this function's locals, and result may
    // be read only once it has ended.
    client.join();
    return result;
}
