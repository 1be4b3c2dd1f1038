// SPDX-License-Identifier: MIT
// One bounded HTTPS GET: peer verification on (tls_policy's TLS, and at every
// hop the host among the certificate's subject alternative names before any
// byte of the request is sent), redirects only to https and at most a few,
// the body as sent (no compression), no cookies, a cap on what is read and a
// deadline for the whole exchange.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <atomic>
#include <optional>

class QNetworkAccessManager;
class QTimer;

struct Fetch_Limits
{
    int deadline_ms = 15000;          // whole request, redirects included
    qint64 max_body = 1024 * 1024;    // bytes received
    int max_redirects = 5;
};

class Https_Get : public QObject
{
    Q_OBJECT

public:
    // Own: "Connection: close" and no TLS session reuse, so that each request
    // stands alone. Shared: Qt may keep connections and sessions.
    enum class Connection { Own, Shared };

    struct Options
    {
        Fetch_Limits limits;
        Connection connection = Connection::Own;
        // When not empty, the only CAs the peer may chain to; otherwise the
        // process's defaults (the system store and what was added to it).
        QList<QSslCertificate> ca_certificates;
        // Sent as well; a later one of the same name replaces an earlier one.
        QList<QPair<QByteArray, QByteArray>> headers;
    };

    enum class Outcome {
        Complete,  // the server's whole answer arrived, whatever its HTTP status
        Failed,    // transport, TLS, proxy, redirect or protocol error; a certificate
                   // that does not name the host is SslHandshakeFailedError
        Too_Big,   // announced or received more than max_body
        Timed_Out, // the deadline passed first
        Aborted,   // abort() was called
        Not_Https, // the address is not https: nothing was sent
    };

    struct Result
    {
        Outcome outcome = Outcome::Aborted;
        int http_status = 0; // 0 when no status line arrived
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QByteArray body;     // the whole body when Complete
        // The Retry-After header of a complete reply, as sent; empty when
        // there was none (for a server that asks to be left alone a while).
        QByteArray retry_after;
        // Every header of a complete reply, as sent (Expires, Last-Modified
        // and Date for a server that says how long its answer holds).
        QList<QPair<QByteArray, QByteArray>> headers;
        // Qt's words for a Failed request. They may name the address: the
        // service shows them for its upstream, the program never logs them.
        QString error_text;

        bool complete() const { return outcome == Outcome::Complete; }
        bool success() const { return complete() && http_status >= 200 && http_status < 300; }
        // The first header of that name, compared without case; empty when none.
        QByteArray header(const QByteArray &name) const;
        // For logs: what went wrong, never the address.
        QString describe() const;
    };

    // The request is made through nam, which must live in this object's
    // thread and outlast the request.
    Https_Get(QNetworkAccessManager &nam, const QUrl &url, const Options &options,
              QObject *parent = nullptr);
    Https_Get(QNetworkAccessManager &nam, const QUrl &url); // default options
    ~Https_Get() override;

    // The TLS configuration a request with these options is made with; a
    // connection opened ahead of requests must use the same one.
    static QSslConfiguration tls_configuration(const Options &options);

    // Asynchronous: sends the request; finished() follows once, always from
    // the event loop, never from within start().
    void start();
    // Blocking: starts and waits on a local event loop of the calling thread,
    // which must be this object's.
    Result run();

    // Ends the request with Aborted. Callable from any thread, as long as the
    // caller makes sure this object still exists.
    void abort();

    bool is_finished() const { return done; }
    const Result &result() const { return outcome; }

signals:
    void finished();

private:
    void cut(Outcome why);
    void check_peer();
    void reply_finished();
    void finish(const Result &result);

    QNetworkAccessManager &nam;
    const QUrl url;
    const Options options;
    QPointer<QNetworkReply> reply;
    QPointer<QNetworkReply> spent; // finished, left for run() to delete
    QTimer *deadline = nullptr;
    std::optional<Outcome> cut_reason;
    QByteArray body;
    QString refused_host; // set when the peer's certificate does not name it
    Result outcome;
    bool started = false;
    bool done = false;
    bool blocking = false;
    std::atomic_bool abort_asked{false};
};
