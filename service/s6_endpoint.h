// SPDX-License-Identifier: MIT
// The service's one s6 endpoint. It reads a request (path, method, key,
// location), refuses what is wrong in s6's own words, and hands the rest to
// a source: the sample data or the gateway over Open-Meteo. Replies that
// give no weather leave after a pause (docs/architecture.md, "Pacing").
#pragma once

#include "core/s6_interface.h"
#include "s6_source.h"
#include "server/https_server.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// The HTTP status that carries an s6 status: 404 for an unknown path, 405
// for a method, 503 for no data, 400, 431 and 505 for requests the server
// cannot read, 200 otherwise.
int http_status_of(s6::Status status);

// {"HeWeather6":[{"status":"<word>"}]} with its HTTP status (and Allow with
// 405).
Http_Reply s6_status_reply(s6::Status status);

// An answer as it goes out: the weather body with 200, or the status reply.
Http_Reply s6_http_reply(const S6_Answer &answer);

// Every answer but weather is paced.
inline bool is_paced(s6::Status status)
{
    return status != s6::Status::Ok;
}

// The server's own refusals in s6 shape, for Https_Server::set_refusal_reply.
Http_Reply s6_protocol_refusal(int http_status);

// Whether given is the expected key. The time it takes depends only on the
// expected key's length, never on how much of a guess was right. An empty
// expected key matches nothing.
bool same_key(const QString &given, const QString &expected);

class S6_Endpoint : public QObject
{
public:
    // No city name is this long; such a text never reaches a source.
    static constexpr int max_location_length = 256;

    // Refusals go out refusal_delay_ms late, from a timer: the event loop is
    // never blocked, and a client gone meanwhile leaves only the timer.
    // 0 sends everything at once. source must outlive the endpoint.
    S6_Endpoint(const QString &key, S6_Source &source, int refusal_delay_ms,
                QObject *parent = nullptr);

    void handle(const Http_Request &request, const Https_Server::Respond &respond);
    // handle() as an Https_Server handler.
    Https_Server::Handler handler();

private:
    void route(const Http_Request &request, const S6_Source::Answer &answer);

    QString key;
    S6_Source &source;
    int refusal_delay_ms;
};
