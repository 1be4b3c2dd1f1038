/*
 * Answers clients' weather requests from Open-Meteo data through two upstream lookups, name to
 * coordinates and coordinates to weather, with in-memory caches in front of both. handle() checks
 * a request, with_place() resolves its name, with_weather() refreshes the cache entry where that
 * is due, and weather_reply() builds the answer from that entry. Callers that ask for a key while
 * its fetch is running join a waiter list, and the fetch's callback stores the result before it
 * calls them. fetch() carries the probe's requests too, and bounds each one in time and size.
 */
#include "gateway.h"

#include "sample_replies.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace {

// Four decimals, the same rounding forecast_url() sends, so one key stands for one upstream
// request: 39.9075 and 116.39723 give "39.9075,116.3972". Names that resolve to the same rounded
// point share a weather entry.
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

// No city name is this long; such a text never goes upstream.
constexpr int max_name_length = 256;

} // namespace

// Accepts a bare https origin, with or without a port or a final slash. A path such as "/v1" or a
// query is refused because origin_of() would silently drop it.
bool is_valid_upstream_base(const QString &base)
{
    for (QChar c : base) {
        // Refuses spaces, control characters and everything outside ASCII before QUrl sees the
        // text, so an international host name has to come in its ASCII form.
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == QLatin1Char('\\'))
            return false;
    }
    const QUrl url(base, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty()
        && url.userInfo().isEmpty() && (url.path().isEmpty() || url.path() == QLatin1String("/"))
        && !url.hasQuery() && !url.hasFragment();
}

Gateway::Gateway(Gateway_Settings settings_in, QObject *parent)
    : QObject(parent), settings(std::move(settings_in))
{
    // Cache ages are differences between two clock readings in milliseconds, so the default counts
    // from construction and needs no time of day. The lambda shares ownership of the timer, which
    // keeps it alive as long as the clock.
    if (!settings.clock) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        settings.clock = [timer] { return timer->elapsed(); };
    }
}

Gateway::~Gateway()
{
    // Requests still in flight must not call back into a gateway that is gone.
    for (QNetworkReply *reply : nam.findChildren<QNetworkReply *>()) {
        // abort() emits finished() before it returns, so the disconnect has to come first.
        reply->disconnect();
        reply->abort();
    }
}

qint64 Gateway::now() const
{
    return settings.clock();
}

// Percent-encoding keeps the name inside its parameter: "a&b" is sent as "a%26b" and cannot add a
// parameter of its own.
QUrl Gateway::search_url(const QString &name) const
{
    return QUrl::fromEncoded(origin_of(settings.geocoding_base) + "/v1/search?name="
                                 + name.toUtf8().toPercentEncoding()
                                 + "&count=1&language=zh&format=json",
                             QUrl::StrictMode);
}

// One request brings the current values and three days of forecast, which is why a single fetch
// can fill both endpoints of a cache entry.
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

// The key is checked before the location is looked at, so a request without the right key never
// causes an upstream fetch. respond may run before this returns, on a cache hit, or later from a
// network callback, so the lambdas hold copies of what they need.
void Gateway::handle(const Http_Request &request, const Https_Server::Respond &respond)
{
    const bool want_now = request.path == "/s6/weather/now";
    const bool want_forecast = request.path == "/s6/weather/forecast";
    if (!want_now && !want_forecast)
        return respond(s6_status_reply("unknown path", 404));
    if (request.method != "GET")
        return respond(s6_status_reply("method not allowed", 405));
    if (!same_key(request.query_value(QStringLiteral("key")), settings.key))
        return respond(s6_status_reply("invalid key"));
    const QString name = request.query_value(QStringLiteral("location")).trimmed();
    if (name.isEmpty() || name.size() > max_name_length)
        return respond(s6_status_reply("unknown location"));

    with_place(name, [this, want_now, respond](const Place_Entry *entry) {
        if (!entry)
            return respond(s6_status_reply("no data for this location", 503));
        if (!entry->found)
            return respond(s6_status_reply("unknown location"));
        // entry points into the cache or at a local of the fetch callback and is good only during
        // this call, so the place is copied for the later steps.
        const Gateway_Place place = entry->place;
        with_weather(place, want_now, [this, key = place_key(place), want_now, respond] {
            respond(weather_reply(key, want_now));
        });
    });
}

// Calls waiter with an entry when upstream gave a usable answer, found or not, and with null when
// the lookup failed. Case folding lets "Beijing" and "BEIJING" share one entry.
void Gateway::with_place(const QString &name, const Place_Waiter &waiter)
{
    const QString key = name.toCaseFolded();
    const auto cached = places.constFind(key);
    // A found place has no age limit and stays until the cache is emptied; a "no match" is asked
    // again after no_match_memory_ms.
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
    place_pending.insert(key, {waiter});

    fetch(search_url(name), [this, key](const Upstream_Result &result) {
        Place_Entry entry;
        // A timeout or an HTTP error counts as a bad reply, so it is remembered as a short-lived
        // failure and not as a place that does not exist.
        const Place_Lookup lookup = result.outcome == Upstream_Result::Outcome::Answered
            ? read_place(result.body, &entry.place)
            : Place_Lookup::Bad_Reply;
        const bool answered = lookup != Place_Lookup::Bad_Reply;
        entry.found = lookup == Place_Lookup::Found;
        entry.answered_at = now();
        if (answered) {
            // A full cache is dropped whole, which costs only new lookups. Clearing comes before
            // the insert so that the new entry survives.
            if (places.size() >= max_places)
                places.clear();
            places.insert(key, entry);
            place_failures.remove(key);
        } else {
            // Expired failures go first; the rest are cleared only if that frees no room.
            if (place_failures.size() >= max_places) {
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
            place_failures.insert(key, now());
        }
        // take() removes the list before the waiters run, so one that asks for the same name again
        // cannot change the list being walked. They get the local entry, which stays valid
        // whatever they do to the cache.
        const QVector<Place_Waiter> waiters = place_pending.take(key);
        for (const Place_Waiter &waiter : waiters)
            waiter(answered ? &entry : nullptr);
    });
}

// waiter gets no result: it is called once the cache holds the best to be had, and weather_reply()
// then judges what is there. Pending fetches are keyed by place alone, so a forecast request can
// join a fetch that a "now" request started.
void Gateway::with_weather(const Gateway_Place &place, bool want_now,
                           const Weather_Waiter &waiter)
{
    const QString key = place_key(place);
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
    weather_pending.insert(key, {waiter});

    fetch(forecast_url(place), [this, key, place](const Upstream_Result &result) {
        S6_Bodies bodies;
        // Without an answer both bodies stay empty, and the loop below records a miss for both
        // endpoints.
        if (result.outcome == Upstream_Result::Outcome::Answered)
            bodies = translate_weather(place, result.body);
        // Trimming must come before the reference below is taken, since it may erase entries. A
        // place already cached is refreshed without evicting others.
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
                // The old body and its fetched_at stay, so weather_reply() can go on serving it
                // until stale_limit_ms.
                cache->missed_at = t;
            }
        }
        const QVector<Weather_Waiter> waiters = weather_pending.take(key);
        for (const Weather_Waiter &waiter : waiters)
            waiter();
    });
}

// Makes room for one more place. An entry is kept while either endpoint has a body young enough to
// serve or a miss recent enough to hold off another fetch; if every entry still qualifies, all are
// dropped.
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

// A body past fresh_ms may still be served here when the refresh failed; one that has reached
// stale_limit_ms gives a 503.
Http_Reply Gateway::weather_reply(const QString &place_key, bool want_now) const
{
    const auto cached = weather.constFind(place_key);
    if (cached == weather.constEnd())
        return s6_status_reply("no data for this location", 503);
    const Endpoint_Cache &endpoint = want_now ? cached->now : cached->forecast;
    if (!endpoint.body || now() - endpoint.fetched_at >= stale_limit_ms)
        return s6_status_reply("no data for this location", 503);
    return Http_Reply::json(*endpoint.body);
}

// Calls done once, from the finished handler, unless the gateway is destroyed first. The lambdas
// share State, because any of them may end the request and the finished handler has to know why.
void Gateway::fetch(const QUrl &url, const std::function<void(const Upstream_Result &)> &done)
{
    emit upstream_requested(url);
    QNetworkRequest request(url);
    // Redirects are followed, but never from https to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(settings.max_redirects);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The size limit counts exactly what arrives: nothing is inflated.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setRawHeader("Accept", "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("zorvane-weather-gateway/1.0"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // A configured CA list replaces the system's authorities; it is not added to them.
    if (!settings.upstream_ca.isEmpty())
        tls.setCaCertificates(settings.upstream_ca);
    request.setSslConfiguration(tls);

    struct State
    {
        QByteArray body;
        bool timed_out = false;
        bool too_large = false;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    const qint64 max_body = settings.max_body;
    QNetworkReply *reply = nam.get(request);
    // Qt stops taking data from the connection when this buffer is full, so a fast sender cannot
    // pile up memory before readyRead drains it.
    reply->setReadBufferSize(64 * 1024);
    const auto too_large = [reply, state] {
        // The flag is set before abort(), which runs the finished handler at once; the deadline
        // below does the same.
        state->too_large = true;
        reply->abort();
    };

    // Started once and never restarted, so it limits the whole exchange, redirects included. As
    // the reply's child it goes away with it.
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, state] {
        state->timed_out = true;
        reply->abort();
    });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, max_body, too_large] {
        // A declared length over the limit ends the request early; a missing or understated one is
        // caught while reading.
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > max_body)
            too_large();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state, max_body, too_large] {
        // Reading one byte past the limit tells a full body from one too long. With max_body 100
        // and 90 bytes held, at most 11 are read: 100 in total passes, 101 is refused.
        state->body += reply->read(max_body + 1 - state->body.size());
        if (state->body.size() > max_body)
            too_large();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, max_body, url, done] {
        if (state->done)
            return;
        state->done = true;
        // Picks up bytes that no readyRead has delivered yet; an aborted reply has nothing worth
        // reading.
        if (!state->timed_out && !state->too_large)
            state->body += reply->read(max_body + 1 - state->body.size());
        Upstream_Result result;
        result.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QNetworkReply::NetworkError error = reply->error();
        // Errors Qt reports for an HTTP error status: the reply itself came.
        const bool status_error = error >= QNetworkReply::ContentAccessDenied
            && error <= QNetworkReply::UnknownContentError;
        using Outcome = Upstream_Result::Outcome;
        // Order matters: an aborted reply also carries a network error, so our own flags are
        // tested first. After that a 404 is Http_Error, a 200 whose connection broke midway is
        // Unreadable, and an error before any status is Unreachable.
        if (state->timed_out)
            result.outcome = Outcome::Timed_Out;
        else if (state->too_large || state->body.size() > max_body)
            result.outcome = Outcome::Unreadable;
        else if (result.http_status != 0 && (result.http_status < 200 || result.http_status >= 300))
            result.outcome = Outcome::Http_Error;
        else if (error != QNetworkReply::NoError && !status_error)
            result.outcome = result.http_status != 0 ? Outcome::Unreadable : Outcome::Unreachable;
        else if (result.http_status == 0)
            result.outcome = Outcome::Unreachable;
        else
            result.outcome = Outcome::Answered;
        if (result.outcome == Outcome::Answered)
            result.body = state->body;
        if (result.outcome == Outcome::Unreachable)
            result.network_error = reply->errorString();
        reply->disconnect();
        // The reply is still emitting the signal handled here, so its deletion waits for the event
        // loop.
        reply->deleteLater();
        emit upstream_finished(url, result.outcome == Outcome::Answered);
        done(result);
    });
    deadline->start(settings.deadline_ms);
}

// Exit codes: 0 for valid JSON, 3 for no answer, 4 for an HTTP error status, 5 for an unusable
// body. Only the JSON syntax is checked, not whether it holds weather.
Probe_Verdict probe_verdict(const Upstream_Result &result, int deadline_ms)
{
    using Outcome = Upstream_Result::Outcome;
    const QString seconds = QString::number(deadline_ms / 1000.0);
    switch (result.outcome) {
    case Outcome::Answered: {
        QJsonParseError error;
        QJsonDocument::fromJson(result.body, &error);
        if (error.error == QJsonParseError::NoError)
            return Probe_Verdict{0, QString()};
        break;
    }
    case Outcome::Timed_Out:
        return Probe_Verdict{3, QStringLiteral("Open-Meteo did not answer within %1 s").arg(seconds)};
    case Outcome::Unreachable: {
        // Qt's words for the error, kept to one line.
        QString why = result.network_error.simplified();
        // 157 characters and three dots make exactly 160.
        if (why.size() > 160)
            why = why.left(157) + QStringLiteral("...");
        return Probe_Verdict{3, QStringLiteral("Open-Meteo could not be reached: %1").arg(why)};
    }
    case Outcome::Http_Error:
        return Probe_Verdict{
            4, QStringLiteral("Open-Meteo answered with HTTP status %1").arg(result.http_status)};
    case Outcome::Unreadable:
        break;
    }
    return Probe_Verdict{5, QStringLiteral("Open-Meteo sent a reply that is not JSON")};
}

// Sends both requests at once, past the caches, and calls done once. If the first reply passes,
// left drops to 1 and nothing is reported until the second; if it fails, its verdict goes out
// immediately and the second is ignored.
void Gateway::probe(const std::function<void(const Probe_Verdict &)> &done)
{
    // The first failure decides; both must answer for a pass.
    auto left = std::make_shared<int>(2);
    auto decided = std::make_shared<bool>(false);
    const int deadline_ms = settings.deadline_ms;
    const auto one_done = [left, decided, done, deadline_ms](const Upstream_Result &result) {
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
    // Fixed coordinates let the forecast be tested without waiting for the search result.
    Gateway_Place beijing;
    beijing.name = QStringLiteral("北京");
    beijing.latitude = 39.9075;
    beijing.longitude = 116.39723;
    fetch(forecast_url(beijing), one_done);
}
