// SPDX-License-Identifier: MIT
#include "live/gateway.h"

#include "live/gateway_store.h"
#include "live/met_norway.h"
#include "live/place_choice.h"
#include "live/upstream.h"

#include <QTimer>

#include <utility>

using namespace cache_ages;

Gateway::Gateway(Gateway_Settings settings_in, QObject *parent)
    : QObject(parent), settings(std::move(settings_in)),
      open_meteo{settings.geocoding_base, settings.forecast_base}
{
    settings.clocks = settings.clocks.with_defaults();
    upstream = new Upstream(Upstream_Settings{settings.upstream_ca, settings.limits, settings.clocks},
                            this);
    connect(upstream, &Upstream::requested, this, &Gateway::upstream_requested);
    connect(upstream, &Upstream::finished, this, &Gateway::upstream_finished);
    connect(upstream, &Upstream::refused, this, &Gateway::upstream_refused);
    if (!settings.met_base.isEmpty()) {
        met = new Met_Upstream(*upstream, Met_Settings{settings.met_base, settings.contact,
                                                       settings.clocks},
                               this);
        connect(met, &Met_Upstream::deprecated, this, &Gateway::met_deprecated);
    }
}

Gateway::~Gateway()
{
    // Requests still in flight end here, while the caches their answers
    // would go to are still there. The memory's writer ends with the store,
    // giving what is unwritten a last try.
    delete upstream;
}

Instant Gateway::now() const
{
    return settings.clocks.now();
}

QVector<Store_Outcome> Gateway::remember_in(std::unique_ptr<Gateway_Store> memory)
{
    store = std::move(memory);
    connect(store.get(), &Gateway_Store::write_said, this, &Gateway::memory_said);
    const Gateway_Store::Contents kept = store->load();
    // A stored wall-clock time becomes an instant of this run by its age
    // (instant_from_wall). One ahead of the clock (another service's clock,
    // or ours set back) is not trusted here: a found place stays, a "no
    // match" or a forecast from the future is asked again.
    const Instant t = now();
    for (auto it = kept.places.constBegin(); it != kept.places.constEnd(); ++it) {
        Place_Entry entry;
        entry.found = it->found;
        entry.place = it->place;
        entry.answered_at = instant_from_wall(it->answered_at, t, no_match_memory_ms);
        if (!entry.found && age_ms(entry.answered_at, t) >= no_match_memory_ms)
            continue;
        if (!places.keep(it.key(), entry))
            break;
    }
    // The memory keeps each upstream's bodies as received, with their source.
    for (auto it = kept.forecasts.constBegin(); it != kept.forecasts.constEnd(); ++it)
        weather.keep_stored(it.key(), it->source, it->body, it->fetched_at, t);
    last_place_key = kept.last_forecast;
    return kept.worth_saying();
}

std::optional<Store_Outcome> Gateway::flush_memory()
{
    return store ? store->flush() : std::nullopt;
}

void Gateway::refresh_last_place()
{
    if (last_place_key.isEmpty())
        return;
    const Place_Entry *entry = places.found_at(last_place_key);
    if (!entry)
        return;
    // Both bodies come from one forecast: the second call finds it fresh or
    // joins the first one's request.
    const Gateway_Place place = entry->place;
    with_weather(place, true, [] {});
    with_weather(place, false, [] {});
}

void Gateway::keep_lines_warm()
{
    // MET's too: when Open-Meteo fails, a click then pays for MET's request
    // alone. A handshake, never an API request.
    QList<QUrl> bases{settings.geocoding_base, settings.forecast_base};
    if (met)
        bases.append(settings.met_base);
    upstream->keep_lines_warm(bases);
}

// A put returns at once: the store's own thread writes it, after the replies
// it concerns have gone out. A failed write never fails a reply; the store
// keeps the entry for its next try and says what failed through memory_said.
void Gateway::remember_place(const QString &folded_name, const Place_Entry &entry)
{
    if (!store)
        return;
    Gateway_Store::Place kept;
    kept.found = entry.found;
    kept.place = entry.place;
    kept.answered_at = settings.clocks.wall();
    store->put_place(folded_name, kept);
}

void Gateway::remember_forecast(const QString &key, const QByteArray &body, const QString &source)
{
    if (store)
        store->put_forecast(key, Gateway_Store::Forecast{body, source, settings.clocks.wall()});
}

void Gateway::answer(s6::Query query, const QString &location, const Answer &answer)
{
    const bool want_now = query == s6::Query::Now;
    const auto answer_for = [this, want_now, answer](const Gateway_Place &place) {
        with_weather(place, want_now, [this, place, want_now, answer] {
            answer(weather.answer(place_key(place), place, want_now, now()));
        });
    };
    const Place_Request request = read_place_request(location);
    switch (request.kind) {
    case Place_Request::Kind::Unknown:
        return answer(S6_Answer::refusal(s6::Status::Unknown_Location));
    case Place_Request::Kind::Coordinates: return answer_for(request.place);
    case Place_Request::Kind::Name: break;
    }
    with_place(location, request, [answer, answer_for](const Place_Entry *entry) {
        if (!entry)
            return answer(S6_Answer::refusal(s6::Status::No_Data));
        if (!entry->found)
            return answer(S6_Answer::refusal(s6::Status::Unknown_Location));
        answer_for(entry->place);
    });
}

// The place is remembered under the whole text typed, qualifiers included:
// "北京" and "北京, 北京市" are each searched once.
void Gateway::with_place(const QString &typed, const Place_Request &request,
                         const Place_Waiter &waiter)
{
    const QString key = typed.toCaseFolded();
    if (const Place_Entry *cached = places.answer(key, now()))
        return waiter(cached);
    if (places.failed_lately(key, now()))
        return waiter(nullptr);
    const auto pending = place_pending.find(key);
    if (pending != place_pending.end()) {
        pending->append(waiter);
        return;
    }
    // The search host refuses for now: what is known (a "no match" past its
    // hour) will do.
    if (upstream->refusing(settings.geocoding_base))
        return waiter(places.known(key));
    place_pending.insert(key, {waiter});

    upstream->fetch(open_meteo.search(request.name, request.language),
                    [this, key, request](const Https_Get::Result &result) {
        Place_Entry entry;
        const Place_Lookup lookup = result.success()
            ? find_place(request, result.body, &entry.place)
            : Place_Lookup::Bad_Reply;
        const bool answered = lookup != Place_Lookup::Bad_Reply;
        entry.found = lookup == Place_Lookup::Found;
        entry.answered_at = now();
        if (answered)
            places.answered(key, entry);
        else
            places.failed(key, now());
        const QVector<Place_Waiter> waiters = place_pending.take(key);
        for (const Place_Waiter &waiter : waiters)
            waiter(answered ? &entry : nullptr);
        if (answered)
            remember_place(key, entry);
    });
}

namespace {

// Which of the two replies a record gives on its own date.
S6_Bodies bodies_on_its_date(const Gateway_Place &place, const Weather_Record &record)
{
    return s6_bodies(place, record, record.local_date);
}

} // namespace

void Gateway::with_weather(const Gateway_Place &place, bool want_now,
                           const Weather_Waiter &waiter)
{
    const QString key = place_key(place);
    weather.adopt_stored(key, place, now());
    if (weather.settled(key, place, want_now, now()))
        return waiter();
    const auto flying = flights.find(key);
    if (flying != flights.end()) {
        flying->waiters.append(waiter);
        return;
    }
    // The forecast host refuses for now: MET Norway's forecast, or what the
    // cache has, up to 6 hours old, or the error.
    const bool refusing = upstream->refusing(settings.forecast_base);
    if (refusing && !met)
        return waiter();
    Forecast_Flight &flight = flights[key];
    flight.id = ++flights_started;
    flight.waiters = {waiter};
    if (refusing)
        return open_meteo_gave_nothing(place, QStringLiteral("refusing requests for now"));

    if (met && met->usable() && met_can_read(place)) {
        QTimer::singleShot(hedge_delay_ms, Qt::PreciseTimer, this, [this, place, id = flight.id] {
            const auto hedged = flights.constFind(place_key(place));
            if (hedged != flights.constEnd() && hedged->id == id
                && hedged->met == Forecast_Flight::Met::Not_Asked)
                ask_met(place);
        });
    }
    upstream->fetch(open_meteo.forecast(place), [this, place](const Https_Get::Result &result) {
        std::optional<Weather_Record> record;
        if (result.success())
            record = read_open_meteo(result.body);
        const S6_Bodies bodies = record ? bodies_on_its_date(place, *record) : S6_Bodies{};
        // A reply with nothing to show for either reply fails as well.
        if (!bodies.now && !bodies.forecast)
            return open_meteo_gave_nothing(place, result.success()
                                                      ? QStringLiteral("reply has no forecast to show")
                                                      : result.describe());
        // Replaces what MET gave the hedge, if it did.
        weather.update(place_key(place), place, record, now());
        settle_weather(place, true, QLatin1String(source_open_meteo), result.body, QString());
    });
}

void Gateway::open_meteo_gave_nothing(const Gateway_Place &place, const QString &why)
{
    const QString key = place_key(place);
    Forecast_Flight &flight = flights[key];
    flight.open_meteo_failed = why;
    switch (flight.met) {
    case Forecast_Flight::Met::Asking: return; // its answer ends the flight
    case Forecast_Flight::Met::Served:
        // MET's record, in the cache since the hedge, serves on.
        return settle_weather(place, true, QLatin1String(source_met_norway), QByteArray(), why);
    case Forecast_Flight::Met::Not_Asked:
        if (met)
            return ask_met(place);
        break;
    case Forecast_Flight::Met::Gave_Nothing: break; // moments ago: not asked again
    }
    weather.update(key, place, std::nullopt, now());
    settle_weather(place, false, QString(), QByteArray(), why);
}

void Gateway::ask_met(const Gateway_Place &place)
{
    const QString key = place_key(place);
    flights[key].met = Forecast_Flight::Met::Asking;
    // MET's reply has no zone: without the place's, its days are unknown.
    if (!met_can_read(place))
        return met_answered(place, Met_Upstream::Answer{});
    // An earlier flight's request still out answers this one.
    if (met_in_flight.contains(key))
        return;
    met_in_flight.insert(key);
    met->fetch(place, [this, place, key](const Met_Upstream::Answer &answer) {
        met_in_flight.remove(key);
        met_answered(place, answer);
    });
}

void Gateway::met_answered(const Gateway_Place &place, const Met_Upstream::Answer &answer)
{
    const QString key = place_key(place);
    const auto flight = flights.find(key);
    // Open-Meteo's record came first.
    if (flight == flights.end() || flight->met != Forecast_Flight::Met::Asking)
        return;
    std::optional<Weather_Record> record;
    if (answer.body)
        record = read_met_forecast(place, *answer.body, settings.clocks.wall());
    // A reply MET still vouches for is in the memory already.
    const QByteArray body = answer.asked && answer.body ? *answer.body : QByteArray();
    if (flight->open_meteo_failed) {
        const QString why = *flight->open_meteo_failed;
        const bool answered = weather.update(key, place, record, now());
        return settle_weather(place, answered, QLatin1String(source_met_norway), body, why);
    }
    // The hedge, Open-Meteo still out: only a record that gives both
    // replies answers now, and Open-Meteo's, if it comes, replaces it.
    const S6_Bodies bodies = record ? bodies_on_its_date(place, *record) : S6_Bodies{};
    if (!bodies.now || !bodies.forecast) {
        flight->met = Forecast_Flight::Met::Gave_Nothing;
        return;
    }
    flight->met = Forecast_Flight::Met::Served;
    weather.update(key, place, record, now());
    const QVector<Weather_Waiter> waiters = std::exchange(flight->waiters, {});
    for (const Weather_Waiter &waiter : waiters)
        waiter();
    if (!body.isEmpty())
        remember_forecast(key, body, QLatin1String(source_met_norway));
}

// Which source serves is said when the flight is over, not at the hedge's
// answer: a slow Open-Meteo that answers after MET still serves.
void Gateway::settle_weather(const Gateway_Place &place, bool answered, const QString &source,
                             const QByteArray &body, const QString &why)
{
    const QString key = place_key(place);
    const QVector<Weather_Waiter> waiters = flights.take(key).waiters;
    for (const Weather_Waiter &waiter : waiters)
        waiter();
    if (!answered)
        return;
    if (!body.isEmpty())
        remember_forecast(key, body, source);
    if (source != serving) {
        serving = source;
        emit source_changed(source, source == QLatin1String(source_open_meteo) ? QString() : why);
    }
}
