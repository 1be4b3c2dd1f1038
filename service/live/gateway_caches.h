// SPDX-License-Identifier: MIT
// What the live source knows between requests: places by name, and the two
// s6 bodies of each place's last forecast, with their ages and failures.
// No network and no clock of their own: every call is handed the time, on
// a clock that never goes back. Bounded as the memory across runs is
// (store_policy.h). The rules: docs/architecture.md, "The live source".
#pragma once

#include "live/gateway_translate.h"
#include "live/store_policy.h"
#include "s6_source.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace cache_ages {
// A weather reply is reused for this long while upstream is healthy.
constexpr qint64 fresh_ms = 10 * 60 * 1000;
// After a failed upstream request, upstream is left alone for this long.
constexpr qint64 failure_memory_ms = 30 * 1000;
// While upstream fails, a reply up to this old is better than none.
constexpr qint64 stale_limit_ms = 6 * 60 * 60 * 1000;
// A name with no match is searched for again after this long: a passing
// upstream fault must not leave a real city unknown for good.
constexpr qint64 no_match_memory_ms = 60 * 60 * 1000;
} // namespace cache_ages

// The key of a place's weather: its coordinates to four places.
QString place_key(const Gateway_Place &place);

struct Place_Entry
{
    bool found = false;
    Gateway_Place place;
    qint64 answered_at = 0;
};

// Places by case-folded name: found for good, "no match" for an hour, a
// failed search remembered for 30 seconds.
class Place_Cache
{
public:
    static constexpr int max_places = store_bounds::max_places;

    // The answer that still holds at t: found, or no match within its hour.
    const Place_Entry *answer(const QString &name_key, qint64 t) const;
    // Whatever is known, a "no match" past its hour included.
    const Place_Entry *known(const QString &name_key) const;
    // A found place with these coordinates (place_key), if any.
    const Place_Entry *found_at(const QString &key) const;
    bool failed_lately(const QString &name_key, qint64 t) const;

    // Upstream answered for this name; at the bound the cache starts afresh.
    void answered(const QString &name_key, const Place_Entry &entry);
    // Upstream gave no answer for this name at t.
    void failed(const QString &name_key, qint64 t);
    // From an earlier run; false once full.
    bool keep(const QString &name_key, const Place_Entry &entry);

private:
    QHash<QString, Place_Entry> places;
    QHash<QString, qint64> failures; // when each name's search last failed
};

// The s6 bodies of places' forecasts, each endpoint apart: a value missing
// for one leaves the other fresh.
class Weather_Cache
{
public:
    static constexpr int max_weather = store_bounds::max_forecasts;

    // No need to ask upstream at t for this endpoint: its body is fresh, or
    // upstream failed it moments ago (what the cache has, or the error, will
    // do).
    bool settled(const QString &key, bool want_now, qint64 t) const;
    // What a forecast reply gave at t; an endpoint without a body counts as
    // missed.
    void update(const QString &key, const S6_Bodies &bodies, qint64 t);
    // The reply for this endpoint at t: its body up to 6 hours old, or no
    // data.
    S6_Answer answer(const QString &key, bool want_now, qint64 t) const;

    // A forecast body from an earlier run (fetched_at on this run's clock),
    // translated once its place is asked for; false once full.
    bool keep_stored(const QString &key, const QByteArray &body, qint64 fetched_at);
    // Puts the stored forecast of this place, if any, into the cache, unless
    // this run has asked upstream since.
    void adopt_stored(const QString &key, const Gateway_Place &place, qint64 t);

private:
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
    struct Stored_Forecast
    {
        QByteArray body;
        qint64 fetched_at = 0;
    };

    // Makes room for one more place at t: first what is no use any more.
    void trim(qint64 t);
    // Each endpoint with a body takes it, dated at. From upstream, one
    // without is marked missed at that time; a stored forecast only adds.
    static void take_bodies(Weather_Entry *entry, const S6_Bodies &bodies, qint64 at,
                            bool from_upstream);

    QHash<QString, Weather_Entry> weather;
    QHash<QString, Stored_Forecast> stored; // kept by an earlier run, not yet asked for
};
