// The s6 gateway: answers the program's two s6 requests from a live keyless
// source upstream (Open-Meteo's place search and forecast), and shields that
// source from the program's habit of asking again at once after a failure.
#pragma once

#include "gateway_translate.h"
#include "https_server.h"

#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>
#include <QVector>

#include <functional>
#include <optional>

struct Gateway_Settings
{
    QString key; // the only key the gateway accepts

    // Origins of the two upstream services, https and a host, no path.
    QUrl geocoding_base{QStringLiteral("https://geocoding-api.open-meteo.com")};
    QUrl forecast_base{QStringLiteral("https://api.open-meteo.com")};

    // When not empty, the upstream is trusted only if it chains to one of
    // these; otherwise the system's store decides.
    QList<QSslCertificate> upstream_ca;

    // Per upstream request, like the program's own.
    int deadline_ms = 15000;
    qint64 max_body = 1024 * 1024;
    int max_redirects = 5;

    // Milliseconds on a clock that never goes back; tests drive their own.
    std::function<qint64()> clock;
};

// An upstream origin as the settings take it: https, a host and an optional
// port, nothing after it.
bool is_valid_upstream_base(const QString &base);

class Gateway : public QObject
{
    Q_OBJECT

public:
    // A weather reply is reused for this long while upstream is healthy.
    static constexpr qint64 fresh_ms = 10 * 60 * 1000;
    // After a failed upstream request, upstream is left alone for this long.
    static constexpr qint64 failure_memory_ms = 30 * 1000;
    // While upstream fails, a reply up to this old is better than none.
    static constexpr qint64 stale_limit_ms = 6 * 60 * 60 * 1000;
    // Bounds on what the caches hold, whatever names clients send.
    static constexpr int max_places = 1024;
    static constexpr int max_weather = 1024;

    explicit Gateway(Gateway_Settings settings, QObject *parent = nullptr);
    ~Gateway() override;

    // The Https_Server handler: answers now or once upstream has answered.
    void handle(const Http_Request &request, const Https_Server::Respond &respond);

    // One search and one forecast, both of which must answer well within
    // deadline_ms; for deciding at start-up whether the live source is usable.
    void probe(const std::function<void(bool)> &done);

    QUrl search_url(const QString &name) const;
    QUrl forecast_url(const Gateway_Place &place) const;

signals:
    // Each upstream request as it leaves, and how it ended; for logging.
    void upstream_requested(const QUrl &url);
    void upstream_finished(const QUrl &url, bool ok);

private:
    struct Place_Entry
    {
        bool found = false;
        Gateway_Place place;
    };
    struct Weather_Entry
    {
        std::optional<S6_Bodies> bodies;
        qint64 fetched_at = 0;
        std::optional<qint64> failed_at;
    };
    using Place_Waiter = std::function<void(const Place_Entry *)>; // null: no answer
    using Weather_Waiter = std::function<void()>;

    qint64 now() const;
    void with_place(const QString &name, const Place_Waiter &waiter);
    void with_weather(const Gateway_Place &place, const Weather_Waiter &waiter);
    Http_Reply weather_reply(const QString &place_key, bool want_now) const;
    void fetch(const QUrl &url, const std::function<void(std::optional<QByteArray>)> &done);
    void trim_weather();

    Gateway_Settings settings;
    QNetworkAccessManager nam;

    QHash<QString, Place_Entry> places;       // folded name: for the life of the service
    QHash<QString, qint64> place_failures;    // folded name: when its search last failed
    QHash<QString, QVector<Place_Waiter>> place_pending;

    QHash<QString, Weather_Entry> weather;    // coordinates
    QHash<QString, QVector<Weather_Waiter>> weather_pending;
};
