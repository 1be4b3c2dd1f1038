// SPDX-License-Identifier: MIT
// The tests' stand-in for MET Norway's Locationforecast 2.0 (compact), on
// 127.0.0.1 over the project's HTTPS server, written from MET's documented
// JSON format and terms: a series of time steps made around its own clock
// (hourly for 60 hours from the current hour, then every 6 hours at 00, 06,
// 12 and 18 UTC up to 9 days), Expires, Last-Modified and Date on every
// answer, 304 to an If-Modified-Since no older than its Last-Modified, 403
// without a User-Agent, 400 for more than 4 decimals. Counts what it is asked.
#pragma once

#include "mock/scripted_server.h"
#include "util/test_pki.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

// One time step of a compact reply.
struct Met_Step
{
    QDateTime time; // UTC
    double temperature = 0;
    double wind_speed = 0; // m/s
    double wind_from = 0;  // degrees
    QString symbol_1h;     // empty: no next_1_hours
    QString symbol_6h;     // empty: no next_6_hours
    std::optional<double> max_6h;
    std::optional<double> min_6h;
};

// A compact reply holding these steps, with MET's units.
QByteArray met_compact_body(const QVector<Met_Step> &steps, const QDateTime &updated_at);

// The steps MET gives at this moment: each made by weather from its time.
QVector<Met_Step> met_series(const QDateTime &now_utc,
                             const std::function<Met_Step(const QDateTime &)> &weather);

// "Mon, 04 Jan 2027 09:00:00 GMT"
QByteArray http_date(qint64 ms_since_epoch);

class Fake_Met_Norway : public Scripted_Server
{
public:
    enum class Mode {
        Healthy,
        Too_Many,  // 429, MET's answer to too much traffic
        Forbidden, // 403, MET's answer to a client it throttles or bans
        Failing,   // 500
        Stall,     // takes the request and never answers
        Deprecated, // the forecast with 203, MET's sign of a version that will end
    };

    // wall: this server's clock, ms since the epoch (the gateway's, when a
    // test moves it).
    explicit Fake_Met_Norway(const Server_Files &files = upstream_files(),
                             std::function<qint64()> wall = [] {
                                 return QDateTime::currentMSecsSinceEpoch();
                             });
    static Server_Files upstream_files();

    Mode mode = Mode::Healthy;
    // Each step's weather. By default light rain for the hour, rain for 6
    // hours, 4.0 m/s from 200 degrees, and a temperature that falls one
    // degree an hour from 20 at the start of each UTC day.
    std::function<Met_Step(const QDateTime &)> weather;
    qint64 expires_in_ms = 30 * 60 * 1000;
    // Last-Modified: when the forecast was last made; by default the start
    // of the clock's current hour. A new value makes the next answer a 200.
    std::optional<qint64> modified_at;
    std::function<void(const Http_Request &)> on_request; // called as each request arrives

    QList<Http_Request> received;
    int forecasts() const { return received.size(); }
    int not_modified = 0; // 304s sent

private:
    Scripted_Reply reply_to(const Http_Request &request);

    std::function<qint64()> wall;
};
