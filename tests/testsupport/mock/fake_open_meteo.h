// SPDX-License-Identifier: MIT
// The tests' one stand-in for Open-Meteo: its place search and forecast on
// 127.0.0.1, over the project's HTTPS server with a certificate of the
// test's choosing (by default the test PKI's upstream one, which only the
// gateway's settings trust). It answers from the fixtures in
// tests/data/open-meteo, fails in each way the gateway and the probe tell
// apart, and counts what it is asked and the connections it holds. Two
// hosts are two of these, on two ports.
#pragma once

#include "mock/scripted_server.h"
#include "util/test_pki.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMetaType>

#include <functional>

// A forecast reply as Open-Meteo makes it at wall_ms for a place in the IANA
// zone, with the values of a forecast fixture: current.time is the place's
// local time down to its quarter hour; daily holds days entries from the
// date at the zone's offset cut to whole hours toward zero, as Open-Meteo's
// own code does (Kathmandu's +5:45 counts as +5, so its first day is still
// yesterday until 00:45; St. John's -3:30 as -3, so from 23:30 its first
// day is tomorrow), each day taking the fixture's daily values in turn.
QByteArray open_meteo_forecast_at(const QByteArray &fixture, qint64 wall_ms, const QByteArray &zone,
                                  int days);

class Fake_Open_Meteo : public Scripted_Server
{
public:
    // How one endpoint answers.
    enum class Mode {
        Healthy,
        No_Results,     // the search finds nothing
        Failing,        // HTTP 500 with Open-Meteo's error object
        Error_400,      // HTTP 400 with Open-Meteo's error object
        Not_Json,
        Stall,          // takes the request and never answers
        Oversize,       // over 1 MiB of JSON
        Truncated,      // announces the forecast, closes halfway through it
        Empty_Forecast, // well-formed JSON with nothing in it to show
        Too_Many,       // HTTP 429, Open-Meteo's answer beyond its free use
        Unavailable,    // HTTP 503, as an overloaded server answers
    };
    // Which places exist: Shanghai (rainy) and Beijing (dry) by name in
    // either script, and the names whose search replies make the choice of
    // place hard (jining, xian, 香港, hong kong, paris, springfield), nothing
    // else; or Beijing for every name asked.
    enum class Places { Shanghai_And_Beijing, Beijing_Everywhere };
    // How healthy JSON is laid out and sent: compact or pretty with every
    // non-ASCII character as a \u escape; with Content-Length or chunked.
    enum class Layout { Compact, Pretty_Escaped };
    enum class Transfer { Content_Length, Chunked };

    // Listens on 127.0.0.1 at once, on a port the system picks; see
    // isListening(). clock stamps each request (the gateway's clock, when
    // a test moves it by hand).
    explicit Fake_Open_Meteo(const Server_Files &files = upstream_files(),
                             std::function<qint64()> clock = [] { return qint64(0); });

    static Server_Files upstream_files();

    Mode search_mode = Mode::Healthy;
    Mode forecast_mode = Mode::Healthy;
    Places places = Places::Shanghai_And_Beijing;
    Layout layout = Layout::Compact;
    Transfer transfer = Transfer::Content_Length;
    QByteArray forecast_override; // when set, the healthy forecast for any place
    QByteArray search_override;   // when set, the healthy search reply for any name
    // When set, healthy forecasts are made around this wall clock (ms since
    // the epoch) as Open-Meteo makes them (open_meteo_forecast_at), for the
    // forecast_days asked; otherwise the fixtures are sent as they are.
    std::function<qint64()> wall_clock;
    // The IANA zone of each place by the latitude asked ("27.7017"), as
    // timezone=auto finds it, for the forecasts made around wall_clock:
    // Shanghai and Beijing to begin with; places added get Beijing's weather.
    QHash<QString, QByteArray> zones = {{QStringLiteral("31.2222"), "Asia/Shanghai"},
                                        {QStringLiteral("39.9075"), "Asia/Shanghai"}};
    int delay_ms = 0;             // how long each answer waits
    QByteArray retry_after;       // when set, the Retry-After of Too_Many and Unavailable
    std::function<void(const Http_Request &)> on_request; // called as each request arrives

    // What was asked, in order, and when on the clock.
    QList<Http_Request> received;
    int count(const QByteArray &path) const { return asked_at.value(path).size(); }
    int searches() const { return count("/v1/search"); }
    int forecasts() const { return count("/v1/forecast"); }
    int api_requests() const { return searches() + forecasts(); }
    // Requests that named this host (the Host header, port included).
    int asked_of(const QByteArray &host) const { return per_host.value(host); }
    // The shortest time between two requests for path, on the clock.
    qint64 min_gap(const QByteArray &path) const;
    // Forgets what was asked.
    void clear_counts();

    // TCP connections accepted, each of which a TLS client starts with a
    // handshake; and those whose handshake completed and that are still open.
    int accepted = 0;
    int encrypted_now() const;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Scripted_Reply reply_to(const Http_Request &request) const;
    Http_Reply search_reply(const Http_Request &request) const;
    Http_Reply forecast_reply(const Http_Request &request) const;

    std::function<qint64()> clock;
    QHash<QByteArray, QList<qint64>> asked_at;
    QHash<QByteArray, int> per_host;
};

Q_DECLARE_METATYPE(Fake_Open_Meteo::Mode)
Q_DECLARE_METATYPE(Fake_Open_Meteo::Layout)
Q_DECLARE_METATYPE(Fake_Open_Meteo::Transfer)
