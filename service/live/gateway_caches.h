// SPDX-License-Identifier: MIT
// What the live source knows between requests: places by name, and each
// place's last forecast as a record, with its age and failures; the s6
// bodies are made from the record when a reply goes out, for the place's
// date at that moment. No network and no clock of their own: every call is
// handed the time as an Instant, and ages are age_ms() (live/clocks.h), so
// a sleep ages what was kept. Bounded as the memory across runs is
// (store_policy.h). The rules: docs/architecture.md, "The live source", and
// docs/gateway-upstream.md, "The days by date".
#pragma once

#include "live/clocks.h"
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

// A time kept across runs (wall clock, ms since the epoch) as an instant on
// this run's clocks, by its age. One ahead of the wall clock (the clock was
// set back since, or the run that kept it had its clock ahead) has no age to
// trust: it counts as fresh_for_ms old, just past its freshness, so that it
// is asked for again yet still served while upstream fails.
Instant instant_from_wall(qint64 stored_wall_ms, const Instant &now, qint64 fresh_for_ms);

// The place's local date at t for a forecast fetched at fetched: the date of
// its own current time, moved on by each of the place's midnights that have
// passed since, by the longer of the two clocks (a sleep included). Invalid
// when the record has no date.
QDate served_date(const Gateway_Place &place, const Weather_Record &record,
                  const Instant &fetched, const Instant &t);

struct Place_Entry
{
    bool found = false;
    Gateway_Place place;
    Instant answered_at;
};

// Places by case-folded name: found for good, "no match" for an hour, a
// failed search remembered for 30 seconds.
class Place_Cache
{
public:
    static constexpr int max_places = store_bounds::max_places;

    // The answer that still holds at t: found, or no match within its hour.
    const Place_Entry *answer(const QString &name_key, const Instant &t) const;
    // Whatever is known, a "no match" past its hour included.
    const Place_Entry *known(const QString &name_key) const;
    // A found place with these coordinates (place_key), if any.
    const Place_Entry *found_at(const QString &key) const;
    bool failed_lately(const QString &name_key, const Instant &t) const;

    // Upstream answered for this name; at the bound the cache starts afresh.
    void answered(const QString &name_key, const Place_Entry &entry);
    // Upstream gave no answer for this name at t.
    void failed(const QString &name_key, const Instant &t);
    // From an earlier run; false once full.
    bool keep(const QString &name_key, const Place_Entry &entry);

private:
    QHash<QString, Place_Entry> places;
    QHash<QString, Instant> failures; // when each name's search last failed
};

// Places' forecasts, each s6 endpoint apart: a value missing for one leaves
// the other fresh.
class Weather_Cache
{
public:
    static constexpr int max_weather = store_bounds::max_forecasts;

    // No need to ask upstream at t for this endpoint: its forecast is fresh
    // (under 10 minutes old, and no midnight of the place's since), or
    // upstream failed it moments ago (what the cache has, or the error,
    // will do).
    bool settled(const QString &key, const Gateway_Place &place, bool want_now,
                 const Instant &t) const;
    // What a forecast reply gave at t, read into a record (nothing: the
    // request failed). An endpoint the record cannot answer counts as
    // missed. True when it answered either.
    bool update(const QString &key, const Gateway_Place &place,
                const std::optional<Weather_Record> &record, const Instant &t);
    // The reply for this endpoint at t, for the place's date then: made from
    // a forecast up to 6 hours old that holds what it must show (tomorrow
    // and the day after, for the forecast), or no data.
    S6_Answer answer(const QString &key, const Gateway_Place &place, bool want_now,
                     const Instant &t) const;

    // A forecast from an earlier run: the upstream's body as received, the
    // source it came from and the wall time it was fetched, read once its
    // place is asked for. False once full, or when it is too old to serve
    // at now.
    bool keep_stored(const QString &key, const QString &source, const QByteArray &body,
                     qint64 fetched_wall_ms, const Instant &now);
    // Puts the stored forecast of this place, if any, into the cache, unless
    // this run has asked upstream since.
    void adopt_stored(const QString &key, const Gateway_Place &place, const Instant &t);

private:
    // The last forecast that answered one s6 endpoint, and when upstream
    // last failed to give one (an error, or a reply without that endpoint's
    // values).
    struct Endpoint_Cache
    {
        std::optional<Weather_Record> record;
        Instant fetched_at;
        std::optional<Instant> missed_at;
    };
    struct Weather_Entry
    {
        Endpoint_Cache now;
        Endpoint_Cache forecast;
    };
    struct Stored_Forecast
    {
        QString source;
        QByteArray body;
        Instant fetched_at;
    };

    // Makes room for one more place at t: first what is no use any more.
    void trim(const Instant &t);
    // Each endpoint the record answers takes it, dated at. From upstream,
    // one it does not is marked missed at that time; a stored forecast only
    // adds. True when it answered either.
    static bool take_record(Weather_Entry *entry, const Gateway_Place &place,
                            const std::optional<Weather_Record> &record, const Instant &at,
                            bool from_upstream);

    QHash<QString, Weather_Entry> weather;
    QHash<QString, Stored_Forecast> stored; // kept by an earlier run, not yet asked for
};
