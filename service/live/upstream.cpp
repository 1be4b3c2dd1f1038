// SPDX-License-Identifier: MIT
#include "live/upstream.h"

#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace {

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

// Refusals are per host and port: Open-Meteo counts each API apart.
QString host_key(const QUrl &url)
{
    return url.host() + QLatin1Char(':') + QString::number(url.port(443));
}

} // namespace

Upstream::Upstream(Upstream_Settings settings_in, QObject *parent)
    : QObject(parent), settings(std::move(settings_in))
{
    settings.clocks = settings.clocks.with_defaults();
    options.limits = settings.limits;
    options.connection = Https_Get::Connection::Shared; // one upstream, asked again and again
    options.ca_certificates = settings.ca;
    options.headers = {{"Accept", "application/json"},
                       {"User-Agent", "zorvane-weather-gateway/1.0"}};
    nam = new QNetworkAccessManager(this);
}

Upstream::~Upstream()
{
    qDeleteAll(findChildren<Https_Get *>());
}

void Upstream::fetch(const QUrl &url, const Done &done)
{
    fetch(url, Extras(), done);
}

void Upstream::fetch(const QUrl &url, const Extras &extras, const Done &done)
{
    emit requested(url);
    // Busy without a pause: replaced now, the old one ends with its requests.
    if (nam_requests >= 2 * requests_per_manager)
        renew_manager();
    QNetworkAccessManager *const manager = nam;
    ++nam_requests;
    ++in_flight[manager];
    Https_Get::Options request_options = options;
    request_options.headers += extras.headers;
    auto *get = new Https_Get(*manager, url, request_options, this);
    const bool forbidden_refuses = extras.forbidden_refuses;
    connect(get, &Https_Get::finished, this, [this, get, url, done, manager, forbidden_refuses] {
        const Https_Get::Result result = get->result();
        get->deleteLater();
        request_ended(manager);
        emit finished(url, result.success());
        note_refusal(url, result, forbidden_refuses);
        done(result);
    });
    get->start();
}

void Upstream::note_refusal(const QUrl &url, const Https_Get::Result &result,
                            bool forbidden_refuses)
{
    if (!result.complete())
        return; // no answer: says nothing about the host's limits
    const QString host = host_key(url);
    const Instant t = settings.clocks.now();
    const std::optional<qint64> stated = retry_after_ms(result.retry_after, t.wall_ms);
    const bool refusal_status = result.http_status == 429 || (result.http_status == 503 && stated)
        || (forbidden_refuses && result.http_status == 403);
    const auto known = refusals.find(host);
    if (!refusal_status) {
        // A request sent before a spell may still come back well during it.
        if (known != refusals.end() && known->over(t))
            refusals.erase(known);
        return;
    }
    Host_Refusal &refusal = refusals[host];
    const bool new_spell = refusal.over(t);
    if (new_spell) {
        ++refusal.spells;
        refusal.since = t;
        refusal.wait_ms = 0;
    }
    const qint64 wait
        = stated ? qBound(stated_wait_min_ms, *stated, stated_wait_max_ms)
                 : qMin(refusal_max_wait_ms, refusal_first_wait_ms << qMin(refusal.spells - 1, 10));
    const qint64 elapsed = age_ms(refusal.since, t);
    refusal.wait_ms = qMax(refusal.wait_ms, elapsed + wait);
    if (new_spell)
        emit refused(host, result.http_status,
                     QDateTime::fromMSecsSinceEpoch(t.wall_ms + (refusal.wait_ms - elapsed), Qt::UTC));
}

bool Upstream::refusing(const QUrl &base) const
{
    const auto refusal = refusals.constFind(host_key(base));
    return refusal != refusals.constEnd() && !refusal->over(settings.clocks.now());
}

void Upstream::request_ended(QNetworkAccessManager *manager)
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

void Upstream::renew_manager()
{
    QNetworkAccessManager *const old = nam;
    nam = new QNetworkAccessManager(this);
    nam_requests = 0;
    if (!in_flight.contains(old))
        old->deleteLater();
    open_lines();
}

void Upstream::keep_lines_warm(const QList<QUrl> &bases)
{
    warm_bases = bases;
    open_lines();
}

void Upstream::open_lines()
{
    if (warm_bases.isEmpty())
        return;
    const QSslConfiguration tls = line_configuration(options);
    QStringList opened;
    for (const QUrl &base : std::as_const(warm_bases)) {
        const QString line = host_key(base);
        if (base.scheme() != QLatin1String("https") || opened.contains(line))
            continue;
        opened.append(line);
        nam->connectToHostEncrypted(base.host(), quint16(base.port(443)), tls);
    }
}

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
