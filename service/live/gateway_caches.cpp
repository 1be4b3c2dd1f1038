// SPDX-License-Identifier: MIT
#include "live/gateway_caches.h"

#include <utility>

using namespace cache_ages;

QString place_key(const Gateway_Place &place)
{
    return QString::number(place.latitude, 'f', 4) + QLatin1Char(',')
        + QString::number(place.longitude, 'f', 4);
}

const Place_Entry *Place_Cache::answer(const QString &name_key, qint64 t) const
{
    const auto cached = places.constFind(name_key);
    if (cached != places.constEnd() && (cached->found || t - cached->answered_at < no_match_memory_ms))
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
    for (const Place_Entry &entry : places) {
        if (entry.found && place_key(entry.place) == key)
            return &entry;
    }
    return nullptr;
}

bool Place_Cache::failed_lately(const QString &name_key, qint64 t) const
{
    const auto failed = failures.constFind(name_key);
    return failed != failures.constEnd() && t - failed.value() < failure_memory_ms;
}

void Place_Cache::answered(const QString &name_key, const Place_Entry &entry)
{
    if (places.size() >= max_places)
        places.clear();
    places.insert(name_key, entry);
    failures.remove(name_key);
}

void Place_Cache::failed(const QString &name_key, qint64 t)
{
    if (failures.size() >= max_places) {
        for (auto it = failures.begin(); it != failures.end();) {
            if (t - it.value() >= failure_memory_ms)
                it = failures.erase(it);
            else
                ++it;
        }
        if (failures.size() >= max_places)
            failures.clear();
    }
    failures.insert(name_key, t);
}

bool Place_Cache::keep(const QString &name_key, const Place_Entry &entry)
{
    if (places.size() >= max_places)
        return false;
    places.insert(name_key, entry);
    return true;
}

bool Weather_Cache::settled(const QString &key, bool want_now, qint64 t) const
{
    const auto cached = weather.constFind(key);
    if (cached == weather.constEnd())
        return false;
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    return (endpoint.body && t - endpoint.fetched_at < fresh_ms)
        || (endpoint.missed_at && t - *endpoint.missed_at < failure_memory_ms);
}

void Weather_Cache::update(const QString &key, const S6_Bodies &bodies, qint64 t)
{
    if (!weather.contains(key))
        trim(t);
    take_bodies(&weather[key], bodies, t, true);
}

S6_Answer Weather_Cache::answer(const QString &key, bool want_now, qint64 t) const
{
    const auto cached = weather.constFind(key);
    if (cached == weather.constEnd())
        return S6_Answer::refusal(s6::Status::No_Data);
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    if (!endpoint.body || t - endpoint.fetched_at >= stale_limit_ms)
        return S6_Answer::refusal(s6::Status::No_Data);
    return S6_Answer::weather(*endpoint.body);
}

bool Weather_Cache::keep_stored(const QString &key, const QByteArray &body, qint64 fetched_at)
{
    if (stored.size() >= max_weather)
        return false;
    stored.insert(key, Stored_Forecast{body, fetched_at});
    return true;
}

void Weather_Cache::adopt_stored(const QString &key, const Gateway_Place &place, qint64 t)
{
    const auto found = stored.find(key);
    if (found == stored.end())
        return;
    const Stored_Forecast kept = found.value();
    stored.erase(found);
    if (weather.contains(key))
        return; // this run has asked upstream since: newer, or a failure to remember
    // The same translation as when it was fetched, so the same update time.
    const S6_Bodies bodies = translate_weather(place, kept.body);
    if (!bodies.now && !bodies.forecast)
        return;
    trim(t);
    take_bodies(&weather[key], bodies, kept.fetched_at, false);
}

void Weather_Cache::take_bodies(Weather_Entry *entry, const S6_Bodies &bodies, qint64 at,
                                bool from_upstream)
{
    for (auto [cache, body] : {std::make_pair(&entry->now, &bodies.now),
                               std::make_pair(&entry->forecast, &bodies.forecast)}) {
        if (*body) {
            cache->body = *body;
            cache->fetched_at = at;
            cache->missed_at.reset();
        } else if (from_upstream) {
            cache->missed_at = at;
        }
    }
}

void Weather_Cache::trim(qint64 t)
{
    if (weather.size() < max_weather)
        return;
    const auto useful = [t](const Endpoint_Cache &cache) {
        return (cache.body && t - cache.fetched_at < stale_limit_ms)
            || (cache.missed_at && t - *cache.missed_at < failure_memory_ms);
    };
    for (auto it = weather.begin(); it != weather.end();) {
        if (useful(it->now) || useful(it->forecast))
            ++it;
        else
            it = weather.erase(it);
    }
    if (weather.size() >= max_weather)
        weather.clear();
}
