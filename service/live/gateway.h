// SPDX-License-Identifier: MIT
// The gateway, the service's live source: answers the two s6 requests from
// Open-Meteo's place search and forecast, and shields Open-Meteo from the
// program's habit of asking again at once after a failure (its caches and
// failure memory: docs/architecture.md; what it keeps across runs:
// docs/gateway-memory.md).
#pragma once

#include "core/https_get.h"
#include "live/gateway_translate.h"
#include "live/store_policy.h"
#include "live/store_status.h"
#include "s6_source.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class Gateway_Store;

struct Gateway_Settings
{
    // Origins of the two upstream services, https and a host, no path.
    QUrl geocoding_base{QStringLiteral("https://geocoding-api.open-meteo.com")};
    QUrl forecast_base{QStringLiteral("https://api.open-meteo.com")};

    // When not empty, the upstream is trusted only if it chains to one of
    // these; otherwise the system's store decides.
    QList<QSslCertificate> upstream_ca;

    // Per upstream request, like the program's own.
    Fetch_Limits limits;

    // Milliseconds on a clock that never goes back; tests drive their own.
    std::function<qint64()> clock;
    // Milliseconds since the epoch, for the memory kept across runs (times
    // on the clock above mean nothing after a restart); by default the
    // system's wall clock.
    std::function<qint64()> wall_clock;
};

// What a probe of the live source found: handover::Probe_Ok when both
// upstream services answered well-formed JSON in time; otherwise another
// handover::Probe_Exit, with the reason as one line that begins with
// handover::verdict_prefix (core/handover.h).
struct Probe_Verdict
{
    int exit_code = 0;
    QString reason;
};

// The verdict on one upstream request of a probe made with that deadline.
Probe_Verdict probe_verdict(const Https_Get::Result &result, int deadline_ms);

// How long a Retry-After value asks a client to wait, in milliseconds: a
// number of seconds, or an HTTP-date (IMF-fixdate, RFC 850 or asctime form)
// read against wall_now_ms, the clock's milliseconds since the epoch; a
// date already past waits 0. Nothing when the value is empty or unreadable.
std::optional<qint64> retry_after_ms(const QByteArray &value, qint64 wall_now_ms);

class Gateway : public QObject, public S6_Source
{
    Q_OBJECT

public:
    // A weather reply is reused for this long while upstream is healthy.
    static constexpr qint64 fresh_ms = 10 * 60 * 1000;
    // After a failed upstream request, upstream is left alone for this long.
    static constexpr qint64 failure_memory_ms = 30 * 1000;
    // While upstream fails, a reply up to this old is better than none.
    static constexpr qint64 stale_limit_ms = 6 * 60 * 60 * 1000;
    // A name with no match is searched for again after this long: a passing
    // upstream fault must not leave a real city unknown for good.
    static constexpr qint64 no_match_memory_ms = 60 * 60 * 1000;
    // A host that refuses for too many requests (HTTP 429, or 503 with
    // Retry-After) is asked nothing for the time it states, held within
    // these bounds; without one, for a minute, doubling with each refusal
    // in a row, up to an hour (docs/gateway-upstream.md).
    static constexpr qint64 refusal_first_wait_ms = 60 * 1000;
    static constexpr qint64 refusal_max_wait_ms = 60 * 60 * 1000;
    static constexpr qint64 stated_wait_min_ms = 1000;
    static constexpr qint64 stated_wait_max_ms = 24 * 60 * 60 * 1000;
    // Bounds on what the caches hold, whatever names clients send: as many
    // as the memory across runs keeps.
    static constexpr int max_places = store_bounds::max_places;
    static constexpr int max_weather = store_bounds::max_forecasts;

    explicit Gateway(Gateway_Settings settings, QObject *parent = nullptr);
    ~Gateway() override;

    // Answers now, or once upstream has answered.
    void answer(s6::Query query, const QString &location, const Answer &answer) override;

    // One search and one forecast, each of which must answer well-formed
    // JSON within deadline_ms, whatever values it holds; for deciding at
    // start-up whether the live source is reachable. done is called once.
    void probe(const std::function<void(const Probe_Verdict &)> &done);

    // For the service, not the probe: opens a TLS connection to each
    // upstream host now, with no request on it, and again whenever the
    // upstream manager is replaced, so that a user's first request pays only
    // for itself (docs/gateway-upstream.md).
    void keep_lines_warm();

    // For the service, not the probe: keeps what the gateway learns in
    // <state_dir>/open-meteo/ (Gateway_Store) and starts from what an
    // earlier run kept there, under the same rules as what it learns now
    // (docs/gateway-memory.md, "How the gateway uses it"). Returns what to
    // log once about the memory read (a file refused, entries dropped); a
    // file not written yet is no news. Its writes report through
    // memory_said. Call once, before the first request.
    QVector<Store_Outcome> remember_in(const QString &state_dir);

    // For the service's exit: waits for the memory's writer and gives what
    // is unwritten a last try; what that came to when it is worth saying.
    // Nothing without a memory.
    std::optional<Store_Outcome> flush_memory();
    bool has_memory() const { return store != nullptr; }

    // For the service at start, after remember_in(): when the forecast of
    // the place an earlier run fetched last is no longer fresh, asks for it
    // now, so that a returning user's first click is answered from memory.
    // At most one forecast request; none when it is fresh or its host is
    // refusing requests.
    void refresh_last_place();

    // Upstream requests one manager makes before it is replaced at the next
    // moment none is in flight (twice as many: at once), which frees what
    // Qt and OpenSSL keep per connection made (peer certificates, sessions).
    static constexpr int requests_per_manager = 64;

    QUrl search_url(const QString &name) const;
    QUrl forecast_url(const Gateway_Place &place) const;

signals:
    // Each upstream request as it leaves, and how it ended; for logging.
    void upstream_requested(const QUrl &url);
    void upstream_finished(const QUrl &url, bool ok);
    // A write of the memory failed in a new way, or works again; queued from
    // the memory's writer.
    void memory_said(const Store_Outcome &outcome);
    // A host refused for too many requests and is asked nothing until then
    // (UTC); once per spell of refusals, for logging.
    void upstream_refused(const QString &host, int http_status, const QDateTime &until);

private:
    struct Place_Entry
    {
        bool found = false;
        Gateway_Place place;
        qint64 answered_at = 0;
    };
    // The last good body of one s6 endpoint, and when upstream last failed
    // to give one (an error, or a reply without that endpoint's values).
    struct Endpoint_Cache
    {
        std::optional<QByteArray> body;
        qint64 fetched_at = 0;
        std::optional<qint64> missed_at;
    };
    struct Weather_Entry
    {
        Endpoint_Cache now;
        Endpoint_Cache forecast;
    };
    // A forecast body from an earlier run, translated once a place asks
    // for it (the translation needs the place).
    struct Stored_Forecast
    {
        QByteArray body;
        qint64 fetched_at = 0; // on this run's clock
    };
    // A host that refused for too many requests: asked nothing before until,
    // on this run's clock; spells counts those in a row, with no other
    // answer from it between, for the wait that doubles.
    struct Host_Refusal
    {
        qint64 until = 0;
        int spells = 0;
    };
    using Place_Waiter = std::function<void(const Place_Entry *)>; // null: no answer
    using Weather_Waiter = std::function<void()>;

    qint64 now() const;
    void with_place(const QString &name, const Place_Waiter &waiter);
    void with_weather(const Gateway_Place &place, bool want_now, const Weather_Waiter &waiter);
    S6_Answer weather_answer(const QString &place_key, bool want_now) const;
    void fetch(const QUrl &url, const std::function<void(const Https_Get::Result &)> &done);
    void note_refusal(const QUrl &url, const Https_Get::Result &result);
    bool refusing(const QUrl &base) const;
    void request_ended(QNetworkAccessManager *manager);
    void renew_manager();
    void open_lines();
    void trim_place_failures();
    void trim_weather();
    void take_stored_weather(const QString &key, const Gateway_Place &place);
    void remember_place(const QString &folded_name, const Place_Entry &entry);
    void remember_forecast(const QString &key, const QByteArray &body);

    Gateway_Settings settings;
    Https_Get::Options upstream_options; // the same for every upstream request
    QNetworkAccessManager *nam = nullptr; // the current one, a child of this
    int nam_requests = 0;                  // upstream requests made through it
    QHash<QNetworkAccessManager *, int> in_flight; // upstream requests, by manager
    bool warm = false;                     // keep_lines_warm() was called

    QHash<QString, Place_Entry> places;       // folded name: found for good, no match for an hour
    QHash<QString, qint64> place_failures;    // folded name: when its search last failed
    QHash<QString, QVector<Place_Waiter>> place_pending;

    QHash<QString, Weather_Entry> weather;    // coordinates
    QHash<QString, QVector<Weather_Waiter>> weather_pending;

    std::unique_ptr<Gateway_Store> store; // null: nothing kept across runs
    QHash<QString, Stored_Forecast> stored_weather; // coordinates: kept by an earlier run, not yet asked for
    QString last_place_key; // the place whose forecast an earlier run fetched last

    QHash<QString, Host_Refusal> refusals; // host:port
};
