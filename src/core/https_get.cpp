// SPDX-License-Identifier: MIT
#include "core/https_get.h"
#include "core/tls_policy.h"

#include <QEventLoop>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

namespace {

// Qt's read buffer per reply: what arrives beyond it waits in the socket.
constexpr qint64 read_buffer_bytes = 64 * 1024;

// Errors after which the body is still the server's whole answer: HTTP error
// statuses. Everything else means there is no complete reply.
bool is_http_status_error(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied
            && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError
            && error <= QNetworkReply::UnknownServerError);
}

} // namespace

QString Https_Get::Result::describe() const
{
    switch (outcome) {
    case Outcome::Complete:
        return QStringLiteral("HTTP status %1").arg(http_status);
    case Outcome::Too_Big:
        return QStringLiteral("reply body over the size limit");
    case Outcome::Timed_Out:
        return QStringLiteral("no whole reply before the deadline");
    case Outcome::Aborted:
        return QStringLiteral("request stopped");
    case Outcome::Not_Https:
        return QStringLiteral("address is not https");
    case Outcome::Failed:
        break;
    }
    // The enumerator's name: Qt's error strings repeat the address.
    const char *name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return QStringLiteral("request failed: ") + QLatin1String(name ? name : "unknown error");
}

QByteArray Https_Get::Result::header(const QByteArray &name) const
{
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QByteArray();
}

Https_Get::Https_Get(QNetworkAccessManager &nam, const QUrl &url, const Options &options,
                     QObject *parent)
    : QObject(parent), nam(nam), url(url), options(options)
{
}

Https_Get::Https_Get(QNetworkAccessManager &nam, const QUrl &url)
    : Https_Get(nam, url, Options())
{
}

QSslConfiguration Https_Get::tls_configuration(const Options &options)
{
    QSslConfiguration tls = tls_policy::client_configuration();
    if (!options.ca_certificates.isEmpty())
        tls.setCaCertificates(options.ca_certificates);
    if (options.connection == Connection::Own) {
        tls.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
        tls.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    }
    return tls;
}

Https_Get::~Https_Get()
{
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        delete reply;
    }
}

void Https_Get::start()
{
    if (started)
        return;
    started = true;
    if (url.scheme() != QLatin1String("https") || abort_asked) {
        const Outcome why = abort_asked ? Outcome::Aborted : Outcome::Not_Https;
        QMetaObject::invokeMethod(this, [this, why] { cut(why); }, Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(url);
    // No redirect from https to http; with an https origin that means https only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(options.limits.max_redirects);
    // HTTP/1.1 on both Qt majors (Qt 6 would offer HTTP/2), so the limits and
    // "one connection per request" mean the same everywhere.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The body as it is: Qt never inflates anything, so a compressed body is
    // not JSON, and the size limit counts exactly what arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto &header : options.headers)
        request.setRawHeader(header.first, header.second);
    if (options.connection == Connection::Own)
        request.setRawHeader("Connection", "close");
    request.setSslConfiguration(tls_configuration(options));

    reply = nam.get(request);
    reply->setReadBufferSize(read_buffer_bytes);
    const qint64 max_body = options.limits.max_body;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, max_body] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > max_body)
            cut(Outcome::Too_Big);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, max_body] {
        body += reply->read(max_body + 1 - body.size());
        if (body.size() > max_body)
            cut(Outcome::Too_Big);
    });
    // Qt delivers encrypted() after each new connection's handshake and before
    // the request is written, waiting for this slot: an abort here means no
    // byte of the request (nor the key in it) reaches that server.
    connect(reply, &QNetworkReply::encrypted, this, &Https_Get::check_peer);
    connect(reply, &QNetworkReply::finished, this, &Https_Get::reply_finished);
    deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this] { cut(Outcome::Timed_Out); });
    deadline->start(options.limits.deadline_ms);
    if (reply->isFinished())
        QMetaObject::invokeMethod(this, &Https_Get::reply_finished, Qt::QueuedConnection);
}

Https_Get::Result Https_Get::run()
{
    blocking = true;
    QEventLoop loop;
    connect(this, &Https_Get::finished, &loop, &QEventLoop::quit);
    start();
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    delete spent;
    return outcome;
}

void Https_Get::abort()
{
    abort_asked = true;
    QMetaObject::invokeMethod(this, [this] { cut(Outcome::Aborted); }, Qt::QueuedConnection);
}

void Https_Get::cut(Outcome why)
{
    if (done)
        return;
    if (!reply) {
        Result result;
        result.outcome = why;
        finish(result);
        return;
    }
    if (!cut_reason)
        cut_reason = why;
    reply->abort(); // finished() follows at once, into reply_finished()
}

// The host is that of the connection just made: after a redirect the reply's
// url() is already where it leads.
void Https_Get::check_peer()
{
    if (done || !reply
        || tls_policy::names_host(reply->sslConfiguration().peerCertificate(), reply->url().host()))
        return;
    refused_host = reply->url().host();
    cut(Outcome::Failed);
}

void Https_Get::reply_finished()
{
    if (done || !reply)
        return;
    const qint64 max_body = options.limits.max_body;
    if (!cut_reason)
        body += reply->read(max_body + 1 - body.size());
    Result result;
    result.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.error = reply->error();
    // Should a connection have escaped check_peer() (a Qt that signals
    // otherwise), its answer still counts for nothing. Qt may know no
    // certificate by now (the server closed first): check_peer() saw it then.
    const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
    if (!cut_reason && (result.error == QNetworkReply::NoError || is_http_status_error(result.error))
        && !peer.isNull() && !tls_policy::names_host(peer, reply->url().host()))
        refused_host = reply->url().host();
    if (!refused_host.isEmpty()) {
        result.outcome = Outcome::Failed;
        result.http_status = 0;
        result.error = QNetworkReply::SslHandshakeFailedError;
    } else if (cut_reason)
        result.outcome = *cut_reason;
    else if (body.size() > max_body)
        result.outcome = Outcome::Too_Big;
    else if (result.error != QNetworkReply::NoError && !is_http_status_error(result.error))
        result.outcome = Outcome::Failed;
    else
        result.outcome = Outcome::Complete;
    if (!refused_host.isEmpty())
        result.error_text = QStringLiteral("The server's certificate does not name %1 among its "
                                           "subject alternative names")
                                .arg(refused_host);
    else if (result.outcome == Outcome::Failed)
        result.error_text = reply->errorString();
    if (result.complete()) {
        result.body = body;
        result.retry_after = reply->rawHeader("Retry-After");
        result.headers = reply->rawHeaderPairs();
    }
    body.clear();

    QNetworkReply *const finished_reply = reply;
    reply = nullptr;
    finished_reply->disconnect(this);
    // Inside the reply's own signal it cannot be deleted. run() deletes it
    // once its loop is left, so that a long-lived manager holds no replies.
    if (blocking)
        spent = finished_reply;
    else
        finished_reply->deleteLater();
    finish(result);
}

void Https_Get::finish(const Result &result)
{
    done = true;
    if (deadline)
        deadline->stop();
    outcome = result;
    emit finished();
}
