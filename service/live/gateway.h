// SPDX-License-Identifier: MIT
// The gateway, the service's live source: answers the two s6 requests from
// Open-Meteo's place search and forecast, and shields Open-Meteo from the
// program's habit of asking again at once after a failure (its caches and
// failure memory: docs/architecture.md; what it keeps across runs:
// docs/gateway-memory.md).
#pragma once

#include "core/https_get.h"
#include "live/clocks.h"
#include "live/gateway_caches.h"
#include "live/met_upstream.h"
#include "live/open_meteo_urls.h"
#include "live/store_status.h"
#include "s6_source.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class Gateway_Store;
struct Place_Request;
class Upstream;

struct Gateway_Settings
{
    // Origins of the two upstream services, https and a host, no path.
    QUrl geocoding_base{QStringLiteral("https://geocoding-api.open-meteo.com")};
    QUrl forecast_base{QStringLiteral("https://api.open-meteo.com")};
    // MET Norway's API root, for a known place's forecast while Open-Meteo
    // fails (empty: no second source), and the contact its User-Agent names.
    QUrl met_base;
    QString contact = QString::fromLatin1(met_default_contact);

    // When not empty, the upstream is trusted only if it chains to one of
    // these; otherwise the system's store decides.
    QList<QSslCertificate> upstream_ca;

    // Per upstream request, like the program's own.
    Fetch_Limits limits;

    // The system's by default; tests drive their own.
    Clocks clocks;
};

class Gateway : public QObject, public S6_Source
{
    Q_OBJECT

public:
    // A known place's forecast is asked of MET Norway too when Open-Meteo
    // has not answered it by then; the first whole record answers. Over
    // twice a cold request's cost far from Europe (docs/gateway-upstream.md,
    // "The hedge").
    static constexpr int hedge_delay_ms = 2500;

    explicit Gateway(Gateway_Settings settings, QObject *parent = nullptr);
    ~Gateway() override;

    // Answers now, or once upstream has answered.
    void answer(s6::Query query, const QString &location, const Answer &answer) override;

    // For the service: opens a TLS connection to each upstream host now,
    // with no request on it, and again whenever the upstream manager is
    // replaced, so that a user's first request pays only for itself
    // (docs/gateway-upstream.md).
    void keep_lines_warm();

    // For the service: keeps what the gateway learns in store (handed over,
    // not yet loaded) and starts from what an earlier run kept there, under
    // the same rules as what it learns now (docs/gateway-memory.md, "How the
    // gateway uses it"). Returns what to log once about the memory at start;
    // its writes report through memory_said. Call once, before the first
    // request.
    QVector<Store_Outcome> remember_in(std::unique_ptr<Gateway_Store> store);

    // For the service's exit: waits for the memory's writer and gives what
    // is unwritten a last try; what that came to when it is worth saying.
    // Nothing without a memory.
    std::optional<Store_Outcome> flush_memory();
    bool has_memory() const { return store != nullptr; }

    // For the service at start, after remember_in(): when the forecast of
    // the place an earlier run fetched last is no longer fresh, asks for it
    // now, so that a returning user's first click is answered from memory.
    // At most one forecast request; none when it is fresh or its host is
    // refusing requests.
    void refresh_last_place();

    // What the gateway asks Open-Meteo.
    const Open_Meteo_Urls &urls() const { return open_meteo; }

signals:
    // Each upstream request as it leaves, and how it ended; for logging.
    void upstream_requested(const QUrl &url);
    void upstream_finished(const QUrl &url, bool ok);
    // A write of the memory failed in a new way, or works again; queued from
    // the memory's writer.
    void memory_said(const Store_Outcome &outcome);
    // A host refused for too many requests and is asked nothing until then
    // (UTC); once per spell of refusals, for logging.
    void upstream_refused(const QString &host, int http_status, const QDateTime &until);
    // The source of the forecasts served ("open-meteo", "met-norway"): at
    // the first forecast, then at each change; why says what Open-Meteo did
    // when MET Norway serves. For logging.
    void source_changed(const QString &source, const QString &why);
    // MET Norway says the API version asked is deprecated; once per run.
    void met_deprecated();

private:
    using Place_Waiter = std::function<void(const Place_Entry *)>; // null: no answer
    using Weather_Waiter = std::function<void()>;

    Instant now() const;
    void with_place(const QString &typed, const Place_Request &request,
                    const Place_Waiter &waiter);
    void with_weather(const Gateway_Place &place, bool want_now, const Weather_Waiter &waiter);
    void remember_place(const QString &folded_name, const Place_Entry &entry);
    void remember_forecast(const QString &key, const QByteArray &body, const QString &source);

    // One place's forecast under way: Open-Meteo's request, and MET
    // Norway's once the hedge or Open-Meteo's failure asks it.
    struct Forecast_Flight
    {
        enum class Met { Not_Asked, Asking, Gave_Nothing, Served };
        quint64 id = 0; // tells the hedge's timer its own flight
        Met met = Met::Not_Asked;
        std::optional<QString> open_meteo_failed; // why, once it gave nothing
        QVector<Weather_Waiter> waiters;
    };
    void open_meteo_gave_nothing(const Gateway_Place &place, const QString &why);
    // MET Norway's forecast for the flight of place; one request per place
    // at a time, whichever flight asked it.
    void ask_met(const Gateway_Place &place);
    void met_answered(const Gateway_Place &place, const Met_Upstream::Answer &answer);
    // The flight is over (answered: the cache shows either reply): its
    // waiters, the memory, the source said.
    void settle_weather(const Gateway_Place &place, bool answered, const QString &source,
                        const QByteArray &body, const QString &why);

    Gateway_Settings settings;
    Open_Meteo_Urls open_meteo;
    Upstream *upstream = nullptr; // a child of this
    Met_Upstream *met = nullptr;  // a child of this; null without met_base
    QString serving;              // the source of the last forecast served

    Place_Cache places;
    QHash<QString, QVector<Place_Waiter>> place_pending; // folded name
    Weather_Cache weather;
    QHash<QString, Forecast_Flight> flights; // place key
    quint64 flights_started = 0;
    QSet<QString> met_in_flight; // place keys

    std::unique_ptr<Gateway_Store> store; // null: nothing kept across runs
    QString last_place_key; // the place whose forecast an earlier run fetched last
};
