// SPDX-License-Identifier: MIT
#include "s6_endpoint.h"

#include "core/reply_readers.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {

// Checks weather requests and paces the replies that carry no weather. handle() puts its own
// callback between route() and respond, and route() lets the first failed check decide the
// refusal: path, method, key, then location. The refusals get their body and HTTP status from
// s6_status_reply(), which the server's own protocol errors also go through.
int http_status_of(s6::Status status)
{
    switch (status) {
    case s6::Status::Unknown_Path: return 404;
    case s6::Status::Method_Not_Allowed: return 405;
    case s6::Status::No_Data: return 503;
    case s6::Status::Bad_Request: return 400;
    case s6::Status::Request_Too_Large: return 431;
    case s6::Status::Version_Not_Supported: return 505;
    // These leave with HTTP 200, so a client has to read the status word in the body to tell them
    // apart.
    case s6::Status::Ok:
    case s6::Status::Unknown_Location:
    case s6::Status::Invalid_Key:
        break;
    }
    return 200;
}

} // namespace

Http_Reply s6_status_reply(s6::Status status)
{
    Http_Reply reply = Http_Reply::json(s6::status_body(status), http_status_of(status));
    // HEAD is listed although route() accepts only GET, because the server hands HEAD requests
    // over as GET.
    if (status == s6::Status::Method_Not_Allowed)
        reply.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET, HEAD")));
    return reply;
}

// Codes other than 431 and 505 become Bad_Request, so the reply's status can differ from the
// argument: 408 goes out as 400.
Http_Reply s6_protocol_refusal(int http_status)
{
    switch (http_status) {
    case 431: return s6_status_reply(s6::Status::Request_Too_Large);
    case 505: return s6_status_reply(s6::Status::Version_Not_Supported);
    default: return s6_status_reply(s6::Status::Bad_Request);
    }
}

bool same_key(const QString &given, const QString &expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    // Without this test an empty given key would match an empty expected one: equal lengths and no
    // byte to compare.
    if (b.isEmpty())
        return false;
    // Every byte of the expected key is compared, whatever came before.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    // A short guess is padded with zeros and a long one is read only up to b's length. Neither can
    // match, since unequal lengths have already set diff to 1 and |= never clears a bit.
    for (int i = 0; i < b.size(); ++i)
        diff |= static_cast<uchar>(b.at(i)) ^ static_cast<uchar>(i < a.size() ? a.at(i) : 0);
    return diff == 0;
}

// HTTP 200 alone does not prove weather: a wrong key or an unknown city also travels with 200, so
// the body's status word decides.
bool gives_weather(const Http_Reply &reply)
{
    if (reply.status != 200)
        return false;
    const auto element = reply_element(reply.body);
    return element
        && element->value(QLatin1String("status")).toString()
        == QLatin1String(s6::status_word(s6::Status::Ok));
}

S6_Endpoint::S6_Endpoint(const QString &key, S6_Source &source, int refusal_delay_ms,
                         QObject *parent)
    : QObject(parent), key(key), source(source), refusal_delay_ms(refusal_delay_ms)
{
}

Https_Server::Handler S6_Endpoint::handler()
{
    // The handler holds a bare this, so the endpoint must outlive every call made through it.
    return [this](const Http_Request &request, const Https_Server::Respond &respond) {
        handle(request, respond);
    };
}

void S6_Endpoint::handle(const Http_Request &request, const Https_Server::Respond &respond)
{
    if (refusal_delay_ms <= 0)
        return route(request, respond);
    // The answer may come after the endpoint is gone. The callback therefore reads no member: it
    // has its own copy of the delay, and a null self sends the reply at once.
    QPointer<QObject> self(this);
    const int delay_ms = refusal_delay_ms;
    route(request, [self, delay_ms, respond](const Http_Reply &reply) {
        if (!self || gives_weather(reply))
            return respond(reply);
        // With self as the timer's context, destroying the endpoint during the pause drops the
        // reply and respond is not called.
        QTimer::singleShot(delay_ms, self.data(), [respond, reply] { respond(reply); });
    });
}

void S6_Endpoint::route(const Http_Request &request, const Https_Server::Respond &respond)
{
    const bool now = request.path == s6::now_path;
    if (!now && request.path != s6::forecast_path)
        return respond(s6_status_reply(s6::Status::Unknown_Path));
    // HEAD arrives as GET: the server drops the body itself.
    if (request.method != "GET")
        return respond(s6_status_reply(s6::Status::Method_Not_Allowed));
    // Checked before the location, so a caller with a wrong key gets the same refusal whatever
    // city it names.
    if (!same_key(request.query_value(QStringLiteral("key")), key))
        return respond(s6_status_reply(s6::Status::Invalid_Key));
    const QString location = request.query_value(QStringLiteral("location")).trimmed();
    // The length is measured after trimming, in UTF-16 units: 256 pass, 257 are refused.
    if (location.isEmpty() || location.size() > max_location_length)
        return respond(s6_status_reply(s6::Status::Unknown_Location));
    source.answer(now ? s6::Query::Now : s6::Query::Forecast, location, respond);
}
