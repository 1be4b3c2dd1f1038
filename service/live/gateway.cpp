// SPDX-License-Identifier: MIT
#include "live/gateway.h"

#include "core/handover.h"
#include "core/json_guard.h"
#include "live/gateway_store.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace {

QString place_key(const Gateway_Place &place)
{
    return QString::number(place.latitude, 'f', 4) + QLatin1Char(',')
        + QString::number(place.longitude, 'f', 4);
}

QByteArray origin_of(const QUrl &base)
{
    return base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                          | QUrl::StripTrailingSlash);
}

// The configuration of a connection opened ahead of requests. Qt reuses it
// for a request to the same host and port whatever the request's own TLS
// configuration, so it must be the one requests are made with.
QSslConfiguration line_configuration(const Https_Get::Options &options)
{
    QSslConfiguration tls = Https_Get::tls_configuration(options);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Requests ask for HTTP/1.1 only, and Qt 6 keeps HTTP/2-capable
    // connections apart from those: a line opened ahead must not offer h2,
    // or the first request would open a second one.
    tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});
#endif
    return tls;
}

// A time kept across runs (wall clock) as a time on this run's monotonic
// clock, by its age. One ahead of the wall clock (the clock was set back
// since, or the run that kept it had its clock ahead) has no age to trust:
// it counts as just older than fresh_for_ms, so that it is asked for again,
// yet still served while upstream fails.
qint64 monotonic_from_wall(qint64 stored_wall, qint64 wall_now, qint64 monotonic_now,
                           qint64 fresh_for_ms)
{
    if (stored_wall > wall_now)
        return monotonic_now - fresh_for_ms;
    return monotonic_now - (wall_now - stored_wall);
}

// The place whose forecast was fetched last, by the times kept: the place a
// returning user most likely asks for first.
QString last_fetched(const QHash<QString, Gateway_Store::Forecast> &forecasts)
{
    QString last;
    qint64 at = 0;
    for (auto it = forecasts.constBegin(); it != forecasts.constEnd(); ++it) {
        if (last.isEmpty() || it->fetched_at > at || (it->fetched_at == at && it.key() < last)) {
            last = it.key();
            at = it->fetched_at;
        }
    }
    return last;
}

// Refusals are per host and port: Open-Meteo counts each API apart.
QString host_key(const QUrl &url)
{
    return url.host() + QLatin1Char(':') + QString::number(url.port(443));
}

} // namespace

Gateway::Gateway(Gateway_Settings settings_in, QObject *parent)
    : QObject(parent), settings(std::move(settings_in))
{
    if (!settings.clock) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        settings.clock = [timer] { return timer->elapsed(); };
    }
    if (!settings.wall_clock)
        settings.wall_clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    upstream_options.limits = settings.limits;
    upstream_options.connection = Https_Get::Connection::Shared; // one upstream, asked again and again
    upstream_options.ca_certificates = settings.upstream_ca;
    upstream_options.headers = {{"Accept", "application/json"},
                                {"User-Agent", "zorvane-weather-gateway/1.0"}};
    nam = new QNetworkAccessManager(this);
}

Gateway::~Gateway()
{
    // Requests still in flight end here, before the manager they use, and
    // never call back into a gateway that is gone.
    qDeleteAll(findChildren<Https_Get *>());
    // The memory's writer ends with the store, giving what is unwritten a
    // last try.
}

qint64 Gateway::now() const
{
    return settings.clock();
}

QVector<Store_Outcome> Gateway::remember_in(const QString &state_dir)
{
    store = std::make_unique<Gateway_Store>(state_dir);
    connect(store.get(), &Gateway_Store::write_said, this, &Gateway::memory_said);
    const Gateway_Store::Contents kept = store->load();
    // A stored wall-clock time becomes a time on this run's clock by its
    // age. One ahead of the clock (another service's clock, or ours set
    // back) is kept by the store but not trusted here: a found place stays,
    // a "no match" or a forecast from the future is asked again.
    const qint64 t = now();
    const qint64 wall = settings.wall_clock();
    for (auto it = kept.places.constBegin(); it != kept.places.constEnd(); ++it) {
        Place_Entry entry;
        entry.found = it->found;
        entry.place = it->place;
        entry.answered_at = monotonic_from_wall(it->answered_at, wall, t, no_match_memory_ms);
        if (!entry.found && t - entry.answered_at >= no_match_memory_ms)
            continue;
        if (places.size() >= max_places)
            break;
        places.insert(it.key(), entry);
    }
    for (auto it = kept.forecasts.constBegin(); it != kept.forecasts.constEnd(); ++it) {
        const qint64 fetched_at = monotonic_from_wall(it->fetched_at, wall, t, fresh_ms);
        if (t - fetched_at < stale_limit_ms && stored_weather.size() < max_weather)
            stored_weather.insert(it.key(), Stored_Forecast{it->body, fetched_at});
    }
    last_place_key = last_fetched(kept.forecasts);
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
    for (const Place_Entry &entry : std::as_const(places)) {
        if (!entry.found || place_key(entry.place) != last_place_key)
            continue;
        // Both bodies come from one forecast: the second call finds it fresh
        // or joins the first one's request.
        with_weather(entry.place, true, [] {});
        with_weather(entry.place, false, [] {});
        return;
    }
}

void Gateway::take_stored_weather(const QString &key, const Gateway_Place &place)
{
    const auto stored = stored_weather.find(key);
    if (stored == stored_weather.end())
        return;
    const Stored_Forecast kept = stored.value();
    stored_weather.erase(stored);
    if (weather.contains(key))
        return; // this run has asked upstream since: newer, or a failure to remember
    // The same translation as when it was fetched, so the same update time.
    const S6_Bodies bodies = translate_weather(place, kept.body);
    if (!bodies.now && !bodies.forecast)
        return;
    trim_weather();
    Weather_Entry &entry = weather[key];
    for (auto [cache, body] : {std::make_pair(&entry.now, &bodies.now),
                               std::make_pair(&entry.forecast, &bodies.forecast)}) {
        if (*body) {
            cache->body = *body;
            cache->fetched_at = kept.fetched_at;
        }
    }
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
    kept.answered_at = settings.wall_clock();
    store->put_place(folded_name, kept);
}

void Gateway::remember_forecast(const QString &key, const QByteArray &body)
{
    if (store)
        store->put_forecast(key, Gateway_Store::Forecast{body, settings.wall_clock()});
}

QUrl Gateway::search_url(const QString &name) const
{
    return QUrl::fromEncoded(origin_of(settings.geocoding_base) + "/v1/search?name="
                                 + encode_city(name).toLatin1()
                                 + "&count=1&language=zh&format=json",
                             QUrl::StrictMode);
}

QUrl Gateway::forecast_url(const Gateway_Place &place) const
{
    return QUrl::fromEncoded(
        origin_of(settings.forecast_base) + "/v1/forecast?latitude="
            + QByteArray::number(place.latitude, 'f', 4)
            + "&longitude=" + QByteArray::number(place.longitude, 'f', 4)
            + "&current=temperature_2m,weather_code,wind_speed_10m,wind_direction_10m"
              "&daily=weather_code,temperature_2m_max,temperature_2m_min,wind_speed_10m_max,"
              "wind_direction_10m_dominant&timezone=auto&forecast_days=3",
        QUrl::StrictMode);
}

void Gateway::answer(s6::Query query, const QString &name, const Answer &answer)
{
    const bool want_now = query == s6::Query::Now;
    with_place(name, [this, want_now, answer](const Place_Entry *entry) {
        if (!entry)
            return answer(S6_Answer::refusal(s6::Status::No_Data));
        if (!entry->found)
            return answer(S6_Answer::refusal(s6::Status::Unknown_Location));
        const Gateway_Place place = entry->place;
        with_weather(place, want_now, [this, key = place_key(place), want_now, answer] {
            answer(weather_answer(key, want_now));
        });
    });
}

void Gateway::with_place(const QString &name, const Place_Waiter &waiter)
{
    const QString key = name.toCaseFolded();
    const auto cached = places.constFind(key);
    if (cached != places.constEnd()
        && (cached->found || now() - cached->answered_at < no_match_memory_ms))
        return waiter(&cached.value());
    const auto failed = place_failures.constFind(key);
    if (failed != place_failures.constEnd() && now() - failed.value() < failure_memory_ms)
        return waiter(nullptr);
    const auto pending = place_pending.find(key);
    if (pending != place_pending.end()) {
        pending->append(waiter);
        return;
    }
    // The search host refuses for now: what is known (a "no match" past its
    // hour) will do.
    if (refusing(settings.geocoding_base))
        return waiter(cached != places.constEnd() ? &cached.value() : nullptr);
    place_pending.insert(key, {waiter});

    fetch(search_url(name), [this, key](const Https_Get::Result &result) {
        Place_Entry entry;
        const Place_Lookup lookup
            = result.success() ? read_place(result.body, &entry.place) : Place_Lookup::Bad_Reply;
        const bool answered = lookup != Place_Lookup::Bad_Reply;
        entry.found = lookup == Place_Lookup::Found;
        entry.answered_at = now();
        if (answered) {
            if (places.size() >= max_places)
                places.clear();
            places.insert(key, entry);
            place_failures.remove(key);
        } else {
            trim_place_failures();
            place_failures.insert(key, now());
        }
        const QVector<Place_Waiter> waiters = place_pending.take(key);
        for (const Place_Waiter &waiter : waiters)
            waiter(answered ? &entry : nullptr);
        if (answered)
            remember_place(key, entry);
    });
}

void Gateway::with_weather(const Gateway_Place &place, bool want_now,
                           const Weather_Waiter &waiter)
{
    const QString key = place_key(place);
    take_stored_weather(key, place);
    const qint64 t = now();
    const auto cached = weather.constFind(key);
    if (cached != weather.constEnd()) {
        const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
        if (endpoint.body && t - endpoint.fetched_at < fresh_ms)
            return waiter();
        // Upstream failed this endpoint a moment ago: what the cache has (or
        // the error) will do.
        if (endpoint.missed_at && t - *endpoint.missed_at < failure_memory_ms)
            return waiter();
    }
    const auto pending = weather_pending.find(key);
    if (pending != weather_pending.end()) {
        pending->append(waiter);
        return;
    }
    // The forecast host refuses for now: what the cache has, up to 6 hours
    // old, or the error.
    if (refusing(settings.forecast_base))
        return waiter();
    weather_pending.insert(key, {waiter});

    fetch(forecast_url(place), [this, key, place](const Https_Get::Result &result) {
        S6_Bodies bodies;
        if (result.success())
            bodies = translate_weather(place, result.body);
        if (!weather.contains(key))
            trim_weather();
        Weather_Entry &entry = weather[key];
        const qint64 t = now();
        // Each endpoint keeps its own last good body, so that a value missing
        // for one leaves the other fresh.
        for (auto [cache, body] : {std::make_pair(&entry.now, &bodies.now),
                                   std::make_pair(&entry.forecast, &bodies.forecast)}) {
            if (*body) {
                cache->body = *body;
                cache->fetched_at = t;
                cache->missed_at.reset();
            } else {
                cache->missed_at = t;
            }
        }
        const QVector<Weather_Waiter> waiters = weather_pending.take(key);
        for (const Weather_Waiter &waiter : waiters)
            waiter();
        if (bodies.now || bodies.forecast)
            remember_forecast(key, result.body);
    });
}

void Gateway::trim_place_failures()
{
    if (place_failures.size() < max_places)
        return;
    const qint64 t = now();
    for (auto it = place_failures.begin(); it != place_failures.end();) {
        if (t - it.value() >= failure_memory_ms)
            it = place_failures.erase(it);
        else
            ++it;
    }
    if (place_failures.size() >= max_places)
        place_failures.clear();
}

void Gateway::trim_weather()
{
    if (weather.size() < max_weather)
        return;
    const qint64 t = now();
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

S6_Answer Gateway::weather_answer(const QString &place_key, bool want_now) const
{
    const auto cached = weather.constFind(place_key);
    if (cached == weather.constEnd())
        return S6_Answer::refusal(s6::Status::No_Data);
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    if (!endpoint.body || now() - endpoint.fetched_at >= stale_limit_ms)
        return S6_Answer::refusal(s6::Status::No_Data);
    return S6_Answer::weather(*endpoint.body);
}

void Gateway::fetch(const QUrl &url, const std::function<void(const Https_Get::Result &)> &done)
{
    emit upstream_requested(url);
    // Busy without a pause: replaced now, the old one ends with its requests.
    if (nam_requests >= 2 * requests_per_manager)
        renew_manager();
    QNetworkAccessManager *const manager = nam;
    ++nam_requests;
    ++in_flight[manager];
    auto *get = new Https_Get(*manager, url, upstream_options, this);
    connect(get, &Https_Get::finished, this, [this, get, url, done, manager] {
        const Https_Get::Result result = get->result();
        get->deleteLater();
        request_ended(manager);
        emit upstream_finished(url, result.success());
        note_refusal(url, result);
        done(result);
    });
    get->start();
}

void Gateway::note_refusal(const QUrl &url, const Https_Get::Result &result)
{
    if (!result.complete())
        return; // no answer: says nothing about the host's limits
    const QString host = host_key(url);
    const qint64 t = now();
    const qint64 wall = settings.wall_clock();
    const std::optional<qint64> stated = retry_after_ms(result.retry_after, wall);
    const bool refused = result.http_status == 429 || (result.http_status == 503 && stated);
    const auto known = refusals.find(host);
    if (!refused) {
        // A request sent before a spell may still come back well during it.
        if (known != refusals.end() && t >= known->until)
            refusals.erase(known);
        return;
    }
    Host_Refusal &refusal = refusals[host];
    const bool new_spell = t >= refusal.until;
    if (new_spell)
        ++refusal.spells;
    const qint64 wait
        = stated ? qBound(stated_wait_min_ms, *stated, stated_wait_max_ms)
                 : qMin(refusal_max_wait_ms, refusal_first_wait_ms << qMin(refusal.spells - 1, 10));
    refusal.until = qMax(refusal.until, t + wait);
    if (new_spell)
        emit upstream_refused(host, result.http_status,
                              QDateTime::fromMSecsSinceEpoch(wall + (refusal.until - t), Qt::UTC));
}

bool Gateway::refusing(const QUrl &base) const
{
    const auto refusal = refusals.constFind(host_key(base));
    return refusal != refusals.constEnd() && now() < refusal->until;
}

void Gateway::request_ended(QNetworkAccessManager *manager)
{
    if (--in_flight[manager] > 0)
        return;
    in_flight.remove(manager);
    // Not deleted at once: its reply is still emitting its last signal.
    if (manager != nam)
        manager->deleteLater();
    else if (nam_requests >= requests_per_manager)
        QTimer::singleShot(0, this, [this] {
            if (!in_flight.contains(nam) && nam_requests >= requests_per_manager)
                renew_manager();
        });
}

void Gateway::renew_manager()
{
    QNetworkAccessManager *const old = nam;
    nam = new QNetworkAccessManager(this);
    nam_requests = 0;
    if (!in_flight.contains(old))
        old->deleteLater();
    if (warm)
        open_lines();
}

void Gateway::keep_lines_warm()
{
    warm = true;
    open_lines();
}

void Gateway::open_lines()
{
    const QSslConfiguration tls = line_configuration(upstream_options);
    QStringList opened;
    for (const QUrl &base : {settings.geocoding_base, settings.forecast_base}) {
        const QString line = base.host() + QLatin1Char(':') + QString::number(base.port(443));
        if (base.scheme() != QLatin1String("https") || opened.contains(line))
            continue;
        opened.append(line);
        nam->connectToHostEncrypted(base.host(), quint16(base.port(443)), tls);
    }
}

Probe_Verdict probe_verdict(const Https_Get::Result &result, int deadline_ms)
{
    using Outcome = Https_Get::Outcome;
    const auto verdict = [](int exit_code, const QString &text) {
        return Probe_Verdict{exit_code, QLatin1String(handover::verdict_prefix) + text};
    };
    const QString seconds = QString::number(deadline_ms / 1000.0);
    if (result.outcome == Outcome::Timed_Out)
        return verdict(handover::Probe_No_Answer, QStringLiteral("did not answer within %1 s").arg(seconds));
    const bool status_2xx = result.http_status >= 200 && result.http_status < 300;
    // A status line other than 2xx is an answer, whatever followed it.
    if (result.outcome != Outcome::Too_Big && result.http_status != 0 && !status_2xx)
        return verdict(handover::Probe_Http_Error,
                       QStringLiteral("answered with HTTP status %1").arg(result.http_status));
    if (result.http_status == 0) {
        // Qt's words for the error, kept to one line.
        QString why = result.error_text.simplified();
        if (why.size() > 160)
            why = why.left(157) + QStringLiteral("...");
        return verdict(handover::Probe_No_Answer, QStringLiteral("could not be reached: %1").arg(why));
    }
    if (result.success() && parse_guarded(result.body))
        return Probe_Verdict{handover::Probe_Ok, QString()};
    // Too big, cut short, or not JSON.
    return verdict(handover::Probe_Not_Json, QStringLiteral("sent a reply that is not JSON"));
}

void Gateway::probe(const std::function<void(const Probe_Verdict &)> &done)
{
    // The first failure decides; both must answer for a pass.
    auto left = std::make_shared<int>(2);
    auto decided = std::make_shared<bool>(false);
    const int deadline_ms = settings.limits.deadline_ms;
    const auto one_done = [left, decided, done, deadline_ms](const Https_Get::Result &result) {
        --*left;
        if (*decided)
            return;
        const Probe_Verdict verdict = probe_verdict(result, deadline_ms);
        if (verdict.exit_code != 0 || *left == 0) {
            *decided = true;
            done(verdict);
        }
    };
    fetch(search_url(QStringLiteral("beijing")), one_done);
    Gateway_Place beijing;
    beijing.name = QStringLiteral("北京");
    beijing.latitude = 39.9075;
    beijing.longitude = 116.39723;
    fetch(forecast_url(beijing), one_done);
}

namespace {

// One HTTP-date in any of its three forms, as milliseconds since the epoch:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994".
std::optional<qint64> http_date_ms(const QByteArray &value)
{
    static const QByteArrayList months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    QByteArray spaced = value;
    spaced.replace(',', ' ').replace('-', ' ');
    const QList<QByteArray> parts = spaced.simplified().split(' ');
    QByteArray day, month, year, clock;
    if (parts.size() == 6 && parts[5] == "GMT") { // IMF-fixdate or RFC 850
        day = parts[1], month = parts[2], year = parts[3], clock = parts[4];
    } else if (parts.size() == 5) { // asctime
        month = parts[1], day = parts[2], clock = parts[3], year = parts[4];
    } else {
        return std::nullopt;
    }
    bool ok_day = false, ok_year = false;
    const int d = day.toInt(&ok_day);
    int y = year.toInt(&ok_year);
    const int m = int(months.indexOf(month)) + 1;
    const QList<QByteArray> hms = clock.split(':');
    if (!ok_day || !ok_year || m == 0 || hms.size() != 3 || (year.size() != 2 && year.size() != 4))
        return std::nullopt;
    if (year.size() == 2)
        y += y < 70 ? 2000 : 1900;
    int field[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        field[i] = hms[i].toInt(&ok);
        if (!ok || hms[i].size() != 2)
            return std::nullopt;
    }
    const QDate date(y, m, d);
    const QTime time(field[0], field[1], field[2]);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    constexpr qint64 epoch_julian_day = 2440588; // 1970-01-01
    return (date.toJulianDay() - epoch_julian_day) * 86400000 + qint64(time.msecsSinceStartOfDay());
}

} // namespace

std::optional<qint64> retry_after_ms(const QByteArray &value, qint64 wall_now_ms)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (text.size() > 15) // far beyond any bound, and beyond qint64 in ms
            return std::numeric_limits<qint64>::max();
        return text.toLongLong() * 1000;
    }
    const std::optional<qint64> at = http_date_ms(text);
    if (!at)
        return std::nullopt;
    return qMax<qint64>(0, *at - wall_now_ms);
}
