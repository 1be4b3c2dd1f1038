// SPDX-License-Identifier: MIT
// One client of the HTTPS server: reads one request head, says what it
// read, writes the reply it is given and closes. What to answer, and how
// many connections may be open, are the server's business.
#pragma once

#include "server/http_reply.h"
#include "server/http_request.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QTimer>

class QSslSocket;

class Https_Connection : public QObject
{
    Q_OBJECT

public:
    // Reading: no whole request yet. Answering: a request waits for its
    // reply. Finished: the reply is written (or the connection dropped); what
    // is left is the close.
    enum class Stage { Reading, Answering, Finished };

    // TLS starts once the client has sent something: a connection that
    // stays silent costs a descriptor and nothing more.
    Https_Connection(qintptr descriptor, const QSslConfiguration &tls, QObject *parent = nullptr);
    ~Https_Connection() override;

    // A client that has not sent a whole request within this time is dropped;
    // one that has its reply is closed at the latest this long after it.
    static constexpr int idle_ms = 10 * 1000;

    Stage stage() const { return current; }
    bool head_only() const { return head; }
    qint64 age_ms() const { return since_accept.elapsed(); }
    // Its TLS handshake is done: what it sends now is its request.
    bool handshaken() const { return shaken; }
    // What the kernel holds from the client and this side has not read yet:
    // nothing, bytes (a ClientHello waits there before TLS starts), or the
    // client's end (a close or a reset), after which it sends nothing more.
    enum class Peer { Silent, Sending, Gone };
    Peer peer() const;
    // The connection's socket, for poll(); its TLS socket reads it too.
    int socket_descriptor() const { return int(descriptor); }

    // The whole reply (its head alone for a HEAD request), then the close.
    void send(const Http_Reply &reply);

    // For replies written in parts: the socket once TLS has started, and the
    // end of the reply (the close, once what is written has gone).
    QSslSocket *socket() const { return tls_socket; }
    void finish();
    // Closes at once, whatever the stage.
    void drop();

signals:
    // A whole request; a HEAD request arrives as GET and head_only() is set.
    void request_read(const Http_Request &request);
    // A head the server cannot take, with the status it deserves.
    void refused(int status);
    // Leaves Reading or Answering for good: it no longer holds a place.
    void finished();

private:
    void start_tls();
    void read_head();
    void set_finished();

    qintptr descriptor;
    QSslConfiguration tls;
    QSocketNotifier first_bytes;
    QSslSocket *tls_socket = nullptr;
    QByteArray buffer;
    QTimer idle;
    QElapsedTimer since_accept;
    Stage current = Stage::Reading;
    bool head = false;
    bool shaken = false;
    bool dropped = false;
};
