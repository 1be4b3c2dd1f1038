// SPDX-License-Identifier: MIT
#include "live/gateway_caches.h"

#include <utility>

using namespace cache_ages;

// Keeps places and forecasts in hashes and decides by age alone whether an entry still answers,
// may still be shown, or must be asked for again. A forecast takes one of two ways in: a fresh
// reply goes straight through update, while a stored body waits unread until adopt_stored parses
// it; both end in take_record, which files it per endpoint. Callers test settled before asking
// upstream and then take the reply from answer, which reads the cache without changing it.
// Pointers handed out by the place lookups point into the hash, so they hold only until that cache
// next changes.
QString place_key(const Gateway_Place &place)
{
    return QString::number(place.latitude, 'f', 4) + QLatin1Char(',')
        + QString::number(place.longitude, 'f', 4);
}

Instant instant_from_wall(qint64 stored_wall_ms, const Instant &now, qint64 fresh_for_ms)
{
    // With fresh_for_ms 600000 and the wall at 1000000, a stored 700000 gives age 300000. A stored
    // 1200000 lies ahead and gives 600000, which the strict "less than" in settled already counts
    // as not fresh.
    const qint64 age = stored_wall_ms > now.wall_ms ? fresh_for_ms : now.wall_ms - stored_wall_ms;
    // Both clocks go back by the same age, so either one measures it alike later. The steady value
    // may turn negative when the age exceeds its reading; only differences matter.
    return Instant{now.steady_ms - age, now.wall_ms - age};
}

QDate served_date(const Gateway_Place &place, const Weather_Record &record,
                  const Instant &fetched, const Instant &t)
{
    if (!record.local_date.isValid())
        return QDate();
    // Counted on our clocks from the fetch, not read off the wall clock
    // alone: a wall clock set back must not bring yesterday back.
    const QDate then = local_date_at(place, record, fetched.wall_ms);
    const QDate now = local_date_at(place, record, fetched.wall_ms + age_ms(fetched, t));
    if (!then.isValid() || !now.isValid())
        return record.local_date;
    // Only the number of days between the two dates is used. Fetched at 23:50 local time and asked
    // for 20 minutes later, the record's own date moves on by one.
    return record.local_date.addDays(then.daysTo(now));
}

const Place_Entry *Place_Cache::answer(const QString &name_key, const Instant &t) const
{
    const auto cached = places.constFind(name_key);
    // Age is tested only for a "no match"; at exactly an hour it stops holding and the name is
    // searched for again.
    if (cached != places.constEnd()
        && (cached->found || age_ms(cached->answered_at, t) < no_match_memory_ms))
        return &cached.value();
    return nullptr;
}

const Place_Entry *Place_Cache::known(const QString &name_key) const
{
    const auto cached = places.constFind(name_key);
    return cached != places.constEnd() ? &cached.value() : nullptr;
}

const Place_Entry *Place_Cache::found_at(const QString &key) const
{
    // A walk over all names, since the hash is keyed by name and not by coordinates. Several names
    // may share one place; whichever comes first will do.
    for (const Place_Entry &entry : places) {
        if (entry.found && place_key(entry.place) == key)
            return &entry;
    }
    return nullptr;
}

bool Place_Cache::failed_lately(const QString &name_key, const Instant &t) const
{
    const auto failed = failures.constFind(name_key);
    return failed != failures.constEnd() && age_ms(failed.value(), t) < failure_memory_ms;
}

void Place_Cache::answered(const QString &name_key, const Place_Entry &entry)
{
    if (places.size() >= max_places)
        places.clear();
    places.insert(name_key, entry);
    // A "no match" is an answer too, so it also ends the wait after a failure.
    failures.remove(name_key);
}

void Place_Cache::failed(const QString &name_key, const Instant &t)
{
    if (failures.size() >= max_places) {
        for (auto it = failures.begin(); it != failures.end();) {
            if (age_ms(it.value(), t) >= failure_memory_ms)
                it = failures.erase(it);
            else
                ++it;
        }
        // Every failure left is recent, so dropping them lets those names be asked again early;
        // the bound matters more.
        if (failures.size() >= max_places)
            failures.clear();
    }
    failures.insert(name_key, t);
}

bool Place_Cache::keep(const QString &name_key, const Place_Entry &entry)
{
    // Refuses instead of clearing, so that loading one more old entry can't throw out those
    // already held.
    if (places.size() >= max_places)
        return false;
    places.insert(name_key, entry);
    return true;
}

bool Weather_Cache::settled(const QString &key, const Gateway_Place &place, bool want_now,
                            const Instant &t) const
{
    const auto cached = weather.constFind(key);
    if (cached == weather.constEnd())
        return false;
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    // A forecast fetched before the place's midnight is not fresh after it:
    // its "now" is yesterday's and its today has gone.
    const bool fresh = endpoint.record && age_ms(endpoint.fetched_at, t) < fresh_ms
        && served_date(place, *endpoint.record, endpoint.fetched_at, t) == endpoint.record->local_date;
    // A recent miss settles even a stale endpoint: with a record 12 minutes old and a miss 10
    // seconds ago, answer serves the old record, and upstream is asked again once the miss is 30
    // seconds old.
    return fresh || (endpoint.missed_at && age_ms(*endpoint.missed_at, t) < failure_memory_ms);
}

bool Weather_Cache::update(const QString &key, const Gateway_Place &place,
                           const std::optional<Weather_Record> &record, const Instant &t)
{
    // Only a new key makes the hash grow. The entry is then created even for a failed request,
    // because the miss has to be remembered somewhere.
    if (!weather.contains(key))
        trim(t);
    return take_record(&weather[key], place, record, t, true);
}

S6_Answer Weather_Cache::answer(const QString &key, const Gateway_Place &place, bool want_now,
                                const Instant &t) const
{
    const auto cached = weather.constFind(key);
    if (cached == weather.constEnd())
        return S6_Answer::refusal(s6::Status::No_Data);
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    if (!endpoint.record || age_ms(endpoint.fetched_at, t) >= stale_limit_ms)
        return S6_Answer::refusal(s6::Status::No_Data);
    const S6_Bodies bodies = s6_bodies(place, *endpoint.record,
                                       served_date(place, *endpoint.record, endpoint.fetched_at, t));
    const std::optional<QByteArray> &body = want_now ? bodies.now : bodies.forecast;
    // A kept forecast that no longer holds the place's tomorrow and the day
    // after is not served: the program's rows keep what they showed.
    return body ? S6_Answer::weather(*body) : S6_Answer::refusal(s6::Status::No_Data);
}

bool Weather_Cache::keep_stored(const QString &key, const QString &source, const QByteArray &body,
                                qint64 fetched_wall_ms, const Instant &now)
{
    const Instant fetched_at = instant_from_wall(fetched_wall_ms, now, fresh_ms);
    if (stored.size() >= max_weather || age_ms(fetched_at, now) >= stale_limit_ms)
        return false;
    stored.insert(key, Stored_Forecast{source, body, fetched_at});
    return true;
}

void Weather_Cache::adopt_stored(const QString &key, const Gateway_Place &place, const Instant &t)
{
    const auto found = stored.find(key);
    if (found == stored.end())
        return;
    // Copied out before the erase, which ends the iterator. Erasing first also means an unreadable
    // body is tried once only.
    const Stored_Forecast kept = found.value();
    stored.erase(found);
    if (weather.contains(key))
        return; // this run has asked upstream since: newer, or a failure to remember
    // Read as when it was fetched, so its own time and days.
    const std::optional<Weather_Record> record
        = read_weather(kept.source, place, kept.body, kept.fetched_at.wall_ms);
    if (!record)
        return;
    trim(t);
    // Dated by its fetch and not by t, so adoption doesn't make it younger. An endpoint it can't
    // answer gets no miss, leaving upstream free to be asked at once.
    take_record(&weather[key], place, record, kept.fetched_at, false);
}

bool Weather_Cache::take_record(Weather_Entry *entry, const Gateway_Place &place,
                                const std::optional<Weather_Record> &record, const Instant &at,
                                bool from_upstream)
{
    // Whether it answers each endpoint on its own date, as it would have
    // when fetched.
    const S6_Bodies bodies
        = record ? s6_bodies(place, *record, record->local_date) : S6_Bodies{};
    // The pairs hold pointers, so the loop writes into the entry itself.
    for (auto [cache, body] : {std::make_pair(&entry->now, &bodies.now),
                               std::make_pair(&entry->forecast, &bodies.forecast)}) {
        if (*body) {
            cache->record = record;
            cache->fetched_at = at;
            cache->missed_at.reset();
        } else if (from_upstream) {
            // The older record and its time stay, so answer can go on serving them up to the stale
            // limit.
            cache->missed_at = at;
        }
    }
    return bodies.now || bodies.forecast;
}

void Weather_Cache::trim(const Instant &t)
{
    if (weather.size() < max_weather)
        return;
    const auto useful = [&t](const Endpoint_Cache &cache) {
        return (cache.record && age_ms(cache.fetched_at, t) < stale_limit_ms)
            || (cache.missed_at && age_ms(*cache.missed_at, t) < failure_memory_ms);
    };
    for (auto it = weather.begin(); it != weather.end();) {
        // One useful endpoint keeps the whole entry, a recent miss included: losing it would send
        // a request upstream too soon.
        if (useful(it->now) || useful(it->forecast))
            ++it;
        else
            it = weather.erase(it);
    }
    if (weather.size() >= max_weather)
        weather.clear();
}
