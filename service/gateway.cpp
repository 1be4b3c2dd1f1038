#include "gateway.h"

#include "sample_replies.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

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

// No city name is this long; such a text never goes upstream.
constexpr int max_name_length = 256;

} // namespace

bool is_valid_upstream_base(const QString &base)
{
    for (QChar c : base) {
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
        reply->disconnect();
        reply->abort();
    }
}

qint64 Gateway::now() const
{
    return settings.clock();
}

QUrl Gateway::search_url(const QString &name) const
{
    return QUrl::fromEncoded(origin_of(settings.geocoding_base) + "/v1/search?name="
                                 + name.toUtf8().toPercentEncoding()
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
        const Gateway_Place place = entry->place;
        with_weather(place, [this, key = place_key(place), want_now, respond] {
            respond(weather_reply(key, want_now));
        });
    });
}

void Gateway::with_place(const QString &name, const Place_Waiter &waiter)
{
    const QString key = name.toCaseFolded();
    const auto cached = places.constFind(key);
    if (cached != places.constEnd())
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

    fetch(search_url(name), [this, key](const std::optional<QByteArray> &body) {
        Place_Entry entry;
        const Place_Lookup lookup = body ? read_place(*body, &entry.place) : Place_Lookup::Bad_Reply;
        const bool answered = lookup != Place_Lookup::Bad_Reply;
        entry.found = lookup == Place_Lookup::Found;
        if (answered) {
            if (places.size() >= max_places)
                places.clear();
            places.insert(key, entry);
            place_failures.remove(key);
        } else {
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
        const QVector<Place_Waiter> waiters = place_pending.take(key);
        for (const Place_Waiter &waiter : waiters)
            waiter(answered ? &entry : nullptr);
    });
}

void Gateway::with_weather(const Gateway_Place &place, const Weather_Waiter &waiter)
{
    const QString key = place_key(place);
    const qint64 t = now();
    const auto cached = weather.constFind(key);
    if (cached != weather.constEnd()) {
        if (cached->bodies && t - cached->fetched_at < fresh_ms)
            return waiter();
        // Upstream failed a moment ago: what the cache has (or the error) will do.
        if (cached->failed_at && t - *cached->failed_at < failure_memory_ms)
            return waiter();
    }
    const auto pending = weather_pending.find(key);
    if (pending != weather_pending.end()) {
        pending->append(waiter);
        return;
    }
    weather_pending.insert(key, {waiter});

    fetch(forecast_url(place), [this, key, place](const std::optional<QByteArray> &body) {
        std::optional<S6_Bodies> bodies;
        if (body)
            bodies = translate_weather(place, *body);
        if (!weather.contains(key))
            trim_weather();
        Weather_Entry &entry = weather[key];
        if (bodies) {
            entry.bodies = bodies;
            entry.fetched_at = now();
            entry.failed_at.reset();
        } else {
            entry.failed_at = now();
        }
        const QVector<Weather_Waiter> waiters = weather_pending.take(key);
        for (const Weather_Waiter &waiter : waiters)
            waiter();
    });
}

void Gateway::trim_weather()
{
    if (weather.size() < max_weather)
        return;
    const qint64 t = now();
    for (auto it = weather.begin(); it != weather.end();) {
        const bool useful = (it->bodies && t - it->fetched_at < stale_limit_ms)
            || (it->failed_at && t - *it->failed_at < failure_memory_ms);
        if (useful)
            ++it;
        else
            it = weather.erase(it);
    }
    if (weather.size() >= max_weather)
        weather.clear();
}

Http_Reply Gateway::weather_reply(const QString &place_key, bool want_now) const
{
    const auto cached = weather.constFind(place_key);
    if (cached == weather.constEnd() || !cached->bodies
        || now() - cached->fetched_at >= stale_limit_ms)
        return s6_status_reply("no data for this location", 503);
    return Http_Reply::json(want_now ? cached->bodies->now : cached->bodies->forecast);
}

void Gateway::fetch(const QUrl &url, const std::function<void(std::optional<QByteArray>)> &done)
{
    emit upstream_requested(url);
    QNetworkRequest request(url);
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
    if (!settings.upstream_ca.isEmpty())
        tls.setCaCertificates(settings.upstream_ca);
    request.setSslConfiguration(tls);

    struct State
    {
        QByteArray body;
        bool failed = false;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    const qint64 max_body = settings.max_body;
    QNetworkReply *reply = nam.get(request);
    reply->setReadBufferSize(64 * 1024);
    const auto fail = [reply, state] {
        state->failed = true;
        reply->abort();
    };

    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, fail);
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, max_body, fail] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > max_body)
            fail();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, state, max_body, fail] {
        state->body += reply->read(max_body + 1 - state->body.size());
        if (state->body.size() > max_body)
            fail();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, state, max_body, url, done] {
        if (state->done)
            return;
        state->done = true;
        if (!state->failed)
            state->body += reply->read(max_body + 1 - state->body.size());
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool ok = !state->failed && reply->error() == QNetworkReply::NoError
            && status >= 200 && status < 300 && state->body.size() <= max_body;
        reply->disconnect();
        reply->deleteLater();
        emit upstream_finished(url, ok);
        done(ok ? std::optional<QByteArray>(state->body) : std::nullopt);
    });
    deadline->start(settings.deadline_ms);
}

void Gateway::probe(const std::function<void(bool)> &done)
{
    auto left = std::make_shared<int>(2);
    auto all_ok = std::make_shared<bool>(true);
    const auto one_done = [left, all_ok, done](bool ok) {
        *all_ok = *all_ok && ok;
        if (--*left == 0)
            done(*all_ok);
    };
    fetch(search_url(QStringLiteral("beijing")), [one_done](const std::optional<QByteArray> &body) {
        Gateway_Place place;
        one_done(body && read_place(*body, &place) == Place_Lookup::Found);
    });
    Gateway_Place beijing;
    beijing.name = QStringLiteral("北京");
    beijing.latitude = 39.9075;
    beijing.longitude = 116.39723;
    fetch(forecast_url(beijing), [one_done, beijing](const std::optional<QByteArray> &body) {
        one_done(body && translate_weather(beijing, *body).has_value());
    });
}
