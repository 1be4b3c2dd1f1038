// SPDX-License-Identifier: MIT
// The gateway as the program meets it: the service's HTTPS server and s6
// endpoint on 127.0.0.1 in front, and in place of Open-Meteo the tests'
// stand-in (Fake_Open_Meteo), with a CA of its own that only the gateway's
// settings trust. Places, caches, failure memory and the translation end to
// end; time in the gateway runs on a clock the tests move by hand. The
// endpoint in front has tests of its own (test_s6_endpoint), and so has the
// probe (test_gateway_probe).
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "util/test_pki.h"
#include "util/fetch.h"
#include "live/gateway.h"
#include "util/metatypes.h"
#include "util/raw_tls.h"
#include "mock/s6_front.h"
#include "child/service_child.h"
#include "weather_logic.h"
#include "worker/worker_harness.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <QTimeZone>
#include <QUrlQuery>

#include <memory>

using testsupport::wait_until;

namespace {

using Layout = Fake_Open_Meteo::Layout;
using Transfer = Fake_Open_Meteo::Transfer;

// How the program fared over a run of requests.
struct Drive
{
    int requests = 0;
    int now_shown = 0;    // current conditions the window could show
    int days_shown = 0;   // forecast rows the window could show
    int failed_cycles = 0;
};

// How the live source fails, with nothing cached.
enum class Failure {
    Forecast_500, Forecast_400, Forecast_Not_Json, Forecast_Stalls, Forecast_Oversize,
    Forecast_Truncated, Search_500, Refused, Stranger_Certificate, Program_Certificate,
};

// Upstream over a run of program requests.
enum class Upstream_Run { Healthy, Forecast_Failing, Failing_After_A_Reply, Search_Failing };

// Where the null sits in Shanghai's forecast reply.
enum class Null_Site {
    Current_Value, No_Current, Current_Unit, Tomorrow_Value, Day_After_Value, Today_Values,
    Unread_Value, Current_And_Tomorrow,
};

// What an s6 endpoint answered: the reply just fetched, the cached one, or
// "no data for this location".
enum class Served { Fresh, Cached, No_Data };

// The gateway's waits before it asks upstream again.
enum class Wait { Fresh, Failure_Rest, No_Match, Refusal };

QByteArray forecast_with_nulls(Null_Site site)
{
    QByteArray reply = open_meteo_fixture("forecast_shanghai.json");
    const auto set = [&reply](const char *path, const QJsonValue &value) {
        reply = testsupport::edit_json(reply, QLatin1String(path), value);
    };
    const QJsonValue null(QJsonValue::Null);
    switch (site) {
    case Null_Site::Current_Value: set("current.wind_speed_10m", null); break;
    case Null_Site::No_Current: set("current", QJsonValue::Undefined); break;
    case Null_Site::Current_Unit: set("current_units.temperature_2m", QStringLiteral("°F")); break;
    case Null_Site::Tomorrow_Value: set("daily.temperature_2m_max.1", null); break;
    case Null_Site::Day_After_Value: set("daily.weather_code.2", null); break;
    case Null_Site::Today_Values:
        set("daily.weather_code.0", null);
        set("daily.temperature_2m_min.0", null);
        set("daily.wind_direction_10m_dominant.0", null);
        break;
    case Null_Site::Unread_Value:
        set("current.relative_humidity_2m", null);
        set("current_units.relative_humidity_2m", QStringLiteral("%"));
        break;
    case Null_Site::Current_And_Tomorrow:
        set("current.temperature_2m", null);
        set("daily.wind_speed_10m_max.1", null);
        break;
    }
    return reply;
}

} // namespace

Q_DECLARE_METATYPE(Failure)
Q_DECLARE_METATYPE(Upstream_Run)
Q_DECLARE_METATYPE(Null_Site)
Q_DECLARE_METATYPE(Served)
Q_DECLARE_METATYPE(Wait)

class Test_Gateway : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<qint64> clock_ms = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> wall_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Fake_Open_Meteo> upstream;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Front> front;
    QNetworkAccessManager nam;

    std::function<qint64()> clock() const
    {
        return [c = clock_ms] { return *c; };
    }

    void start_gateway(const QString &upstream_origin, int deadline_ms = 15000,
                       const QList<QSslCertificate> &trust = upstream_trust(),
                       int refusal_delay_ms = 0)
    {
        front.reset();
        Gateway_Settings settings;
        settings.geocoding_base = QUrl(upstream_origin);
        settings.forecast_base = QUrl(upstream_origin);
        settings.upstream_ca = trust;
        settings.limits.deadline_ms = deadline_ms;
        settings.clocks.steady = clock();
        settings.clocks.wall = [w = wall_ms] { return *w; };
        gateway = std::make_unique<Gateway>(settings);
        // Put together as the service program does.
        front = std::make_unique<S6_Front>(*gateway, refusal_delay_ms);
        QVERIFY(front->server.listen_loopback());
    }

    quint16 front_port() const { return front->server.serverPort(); }

    // The program's own two addresses for a city.
    QPair<QUrl, QUrl> program_urls(const QString &city, const QString &origin = QString()) const
    {
        Update_Thread addresses(
            Service_Settings{origin.isEmpty() ? front->server.origin() : origin, test_key()});
        addresses.set_city_name(city);
        return qMakePair(QUrl::fromEncoded(addresses.now_url().toUtf8(), QUrl::StrictMode),
                         QUrl::fromEncoded(addresses.forecast_url().toUtf8(), QUrl::StrictMode));
    }

    // Requests as the program's worker makes them, back to back: the
    // current conditions, and the forecast only after a readable reply; a
    // failed cycle starts over at once. The clock moves step_ms before each.
    Drive drive(const QString &city, int requests, qint64 step_ms)
    {
        const auto urls = program_urls(city);
        Drive result;
        while (result.requests < requests) {
            *clock_ms += step_ms;
            ++result.requests;
            auto body = fetch_body(nam, urls.first);
            auto element = body ? reply_element(*body) : std::nullopt;
            if (!element || !read_now(*element)) {
                ++result.failed_cycles;
                continue;
            }
            ++result.now_shown;
            if (result.requests == requests)
                break;
            *clock_ms += step_ms;
            ++result.requests;
            body = fetch_body(nam, urls.second);
            element = body ? reply_element(*body) : std::nullopt;
            bool whole = element.has_value();
            for (int index = 1; whole && index <= 2; ++index) {
                whole = read_forecast_day(*element, index).has_value();
                result.days_shown += whole ? 1 : 0;
            }
            result.failed_cycles += whole ? 0 : 1;
        }
        return result;
    }

    QString now_status(const QString &city)
    {
        const auto body = fetch_body(nam, program_urls(city).first);
        const auto element = body ? reply_element(*body) : std::nullopt;
        return element ? element->value(QLatin1String("status")).toString() : QString();
    }

    std::optional<Now_Record> now_record(const QString &city)
    {
        const auto body = fetch_body(nam, program_urls(city).first);
        const auto element = body ? reply_element(*body) : std::nullopt;
        return element ? read_now(*element) : std::nullopt;
    }

private slots:
    void initTestCase()
    {
        test_pki(); // the program's side trusts the gateway through the test CA
    }

    void init()
    {
        *clock_ms = 1000000;
        *wall_ms = 1800000000000; // 2027
        upstream = std::make_unique<Fake_Open_Meteo>(Fake_Open_Meteo::upstream_files(), clock());
        QVERIFY(upstream->isListening());
        start_gateway(upstream->origin());
    }

    void cleanup()
    {
        front.reset();
        gateway.reset();
        upstream.reset();
    }

    void places_end_to_end_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("shown_city");
        QTest::addColumn<QString>("now_line");
        QTest::addColumn<QString>("tomorrow");
        QTest::addColumn<QString>("day_after");
        QTest::addColumn<Layout>("layout");
        QTest::addColumn<Transfer>("transfer");
        const Shown_Weather rainy = shown_for_shanghai();
        const Shown_Weather dry = shown_for_beijing();
        QTest::newRow("rainy") << "shanghai" << rainy.city << rainy.now << rainy.tomorrow
                               << rainy.day_after << Layout::Compact << Transfer::Content_Length;
        QTest::newRow("dry, typed in Chinese") << "北京" << dry.city << dry.now << dry.tomorrow
                                               << dry.day_after << Layout::Compact
                                               << Transfer::Content_Length;
        QTest::newRow("rainy, pretty with \\u escapes, chunked")
            << "上海" << rainy.city << rainy.now << rainy.tomorrow << rainy.day_after
            << Layout::Pretty_Escaped << Transfer::Chunked;
    }
    void places_end_to_end()
    {
        QFETCH(QString, city);
        QFETCH(QString, shown_city);
        QFETCH(QString, now_line);
        QFETCH(QString, tomorrow);
        QFETCH(QString, day_after);
        QFETCH(Layout, layout);
        QFETCH(Transfer, transfer);
        upstream->layout = layout;
        upstream->transfer = transfer;
        const auto urls = program_urls(city);

        const auto now_body = fetch_body(nam, urls.first);
        QVERIFY(now_body);
        const auto now_element = reply_element(*now_body);
        QVERIFY(now_element);
        const auto now = read_now(*now_element);
        QVERIFY(now);
        QCOMPARE(now->city, shown_city);
        QCOMPARE(now->time, QStringLiteral("2026-12-15 12:15"));
        QCOMPARE(now->line, now_line);

        const auto forecast_body = fetch_body(nam, urls.second);
        QVERIFY(forecast_body);
        const auto forecast_element = reply_element(*forecast_body);
        QVERIFY(forecast_element);
        const auto day1 = read_forecast_day(*forecast_element, 1);
        const auto day2 = read_forecast_day(*forecast_element, 2);
        QVERIFY(day1 && day2);
        QCOMPARE(day1->date, QStringLiteral("2026-12-16"));
        QCOMPARE(day1->line, tomorrow);
        QCOMPARE(day2->date, QStringLiteral("2026-12-17"));
        QCOMPARE(day2->line, day_after);

        // One search and one forecast served both requests; they asked for
        // exactly what the live source documents, and carried no key.
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 1);
        const Http_Request search = upstream->received.at(0);
        const Http_Request forecast = upstream->received.at(1);
        QCOMPARE(search.method, QByteArray("GET"));
        QCOMPARE(search.query, "name=" + city.toUtf8().toPercentEncoding()
                                   + "&count=10&language=zh&format=json");
        const QUrlQuery forecast_query(QString::fromLatin1(forecast.query));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("current")),
                 QStringLiteral("temperature_2m,weather_code,wind_speed_10m,wind_direction_10m"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("daily")),
                 QStringLiteral("weather_code,temperature_2m_max,temperature_2m_min,"
                                "wind_speed_10m_max,wind_direction_10m_dominant"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("timezone")), QStringLiteral("auto"));
        QCOMPARE(forecast_query.queryItemValue(QStringLiteral("forecast_days")), QStringLiteral("7"));
        QCOMPARE(forecast_query.queryItems().size(), 6);
        for (const Http_Request &request : upstream->received)
            QVERIFY(!request.target.contains(test_key().toLatin1()));
    }

    // "No match" holds for an hour, whatever the case of the name, and then
    // the name is looked up again: a city that a passing upstream fault made
    // unknown is found once that hour is over.
    void no_match_is_remembered_for_an_hour()
    {
        upstream->search_mode = Fake_Open_Meteo::Mode::No_Results;
        QCOMPARE(now_status(QStringLiteral("shanghai")), QStringLiteral("unknown location"));
        upstream->search_mode = Fake_Open_Meteo::Mode::Healthy;
        *clock_ms += cache_ages::no_match_memory_ms - 1;
        QCOMPARE(now_status(QStringLiteral("Shanghai")), QStringLiteral("unknown location"));
        QCOMPARE(upstream->searches(), 1);
        *clock_ms += 1;
        QVERIFY(now_record(QStringLiteral("SHANGHAI")));
        QCOMPARE(upstream->searches(), 2);
        // A place once found stays found.
        *clock_ms += 24LL * 3600 * 1000;
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->searches(), 2);

        // A name that really has no match costs one search an hour.
        QCOMPARE(now_status(QStringLiteral("atlantis")), QStringLiteral("unknown location"));
        *clock_ms += cache_ages::no_match_memory_ms - 1;
        QCOMPARE(now_status(QStringLiteral("Atlantis")), QStringLiteral("unknown location"));
        QCOMPARE(upstream->searches(), 3);
        *clock_ms += 1;
        QCOMPARE(now_status(QStringLiteral("atlantis")), QStringLiteral("unknown location"));
        QCOMPARE(upstream->searches(), 4);
    }

    // Each way the live source can fail, with nothing cached: the s6 error
    // reply, HTTP 503.
    void upstream_failures_data()
    {
        QTest::addColumn<Failure>("failure");
        QTest::newRow("HTTP 500") << Failure::Forecast_500;
        QTest::newRow("HTTP 400 with an error body") << Failure::Forecast_400;
        QTest::newRow("not JSON") << Failure::Forecast_Not_Json;
        QTest::newRow("stalls past the deadline") << Failure::Forecast_Stalls;
        QTest::newRow("more than 1 MiB") << Failure::Forecast_Oversize;
        QTest::newRow("closes mid-body") << Failure::Forecast_Truncated;
        QTest::newRow("search fails") << Failure::Search_500;
        QTest::newRow("refuses connections") << Failure::Refused;
        QTest::newRow("certificate from an untrusted CA") << Failure::Stranger_Certificate;
        QTest::newRow("certificate the program trusts, not the gateway") << Failure::Program_Certificate;
    }
    void upstream_failures()
    {
        QFETCH(Failure, failure);
        using Mode = Fake_Open_Meteo::Mode;
        const int short_deadline = 500;
        if (failure == Failure::Stranger_Certificate || failure == Failure::Program_Certificate) {
            const Server_Files files = server_files(failure == Failure::Stranger_Certificate
                                                        ? Server_Identity::Stranger
                                                        : Server_Identity::Trusted);
            upstream = std::make_unique<Fake_Open_Meteo>(files, clock());
        }
        start_gateway(failure == Failure::Refused ? refusing_origin() : upstream->origin(),
                      short_deadline);
        switch (failure) {
        case Failure::Forecast_500: upstream->forecast_mode = Mode::Failing; break;
        case Failure::Forecast_400: upstream->forecast_mode = Mode::Error_400; break;
        case Failure::Forecast_Not_Json: upstream->forecast_mode = Mode::Not_Json; break;
        case Failure::Forecast_Stalls: upstream->forecast_mode = Mode::Stall; break;
        case Failure::Forecast_Oversize: upstream->forecast_mode = Mode::Oversize; break;
        case Failure::Forecast_Truncated: upstream->forecast_mode = Mode::Truncated; break;
        case Failure::Search_500: upstream->search_mode = Mode::Failing; break;
        case Failure::Refused:
        case Failure::Stranger_Certificate:
        case Failure::Program_Certificate:
            break;
        }
        const auto urls = program_urls(QStringLiteral("shanghai"));
        for (const QUrl &url : {urls.first, urls.second}) {
            const auto body = fetch_body(nam, url);
            QVERIFY(body);
            const auto element = reply_element(*body);
            QVERIFY(element);
            QCOMPARE(element->value(QLatin1String("status")).toString(),
                     QStringLiteral("no data for this location"));
        }
        const Raw_Exchange exchange = raw_exchange(
            front_port(), "GET /s6/weather/now?location=shanghai&key=" + test_key().toLatin1()
                              + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QCOMPARE(exchange.status(), 503);
        QCOMPARE(exchange.s6_status(), QStringLiteral("no data for this location"));
    }

    // While upstream fails, a reply up to 6 hours old is served as it was;
    // older than that, the error reply; once upstream is back, fresh data.
    void cached_reply_while_upstream_fails()
    {
        const auto first = now_record(QStringLiteral("shanghai"));
        QVERIFY(first);
        upstream->forecast_mode = Fake_Open_Meteo::Mode::Failing;

        *clock_ms += 11 * 60 * 1000; // stale: asks upstream, which fails
        const auto kept = now_record(QStringLiteral("shanghai"));
        QVERIFY(kept);
        QCOMPARE(kept->line, first->line);
        QCOMPARE(upstream->forecasts(), 2);

        *clock_ms += 6LL * 3600 * 1000 - 11 * 60 * 1000 - 1000; // 1 s short of 6 hours
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->forecasts(), 3);

        *clock_ms += 2000; // 1 s past: nothing left worth showing
        QCOMPARE(now_status(QStringLiteral("shanghai")), QStringLiteral("no data for this location"));
        QCOMPARE(upstream->forecasts(), 3); // the failure 2 s ago still stands

        upstream->forecast_mode = Fake_Open_Meteo::Mode::Healthy;
        *clock_ms += 27 * 1000; // 29 s after the failure
        QCOMPARE(now_status(QStringLiteral("shanghai")), QStringLiteral("no data for this location"));
        QCOMPARE(upstream->forecasts(), 3);
        *clock_ms += 1000; // 30 s after the failure upstream may be asked again
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->forecasts(), 4);
    }

    // A forecast fetched at 23:00 in Shanghai and kept while upstream fails:
    // at 01:00 its days are the new date's, and one that holds no day after
    // the new tomorrow (three days, as once asked for) is not served; the
    // current conditions still are.
    void kept_forecast_after_midnight_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<bool>("served");
        QTest::newRow("seven days") << 7 << true;
        QTest::newRow("three days") << 3 << false;
    }
    void kept_forecast_after_midnight()
    {
        QFETCH(int, days);
        QFETCH(bool, served);
        const QTimeZone shanghai("Asia/Shanghai");
        *wall_ms = QDateTime(QDate(2027, 1, 15), QTime(23, 0), shanghai).toMSecsSinceEpoch();
        upstream->forecast_override = open_meteo_forecast_at(open_meteo_fixture("forecast_shanghai.json"),
                                                             *wall_ms, "Asia/Shanghai", days);
        const auto urls = program_urls(QStringLiteral("shanghai"));
        QVERIFY(fetch_body(nam, urls.second));
        upstream->forecast_mode = Fake_Open_Meteo::Mode::Failing;
        *clock_ms += 2 * 3600 * 1000;
        *wall_ms += 2 * 3600 * 1000;

        const auto element = reply_element(fetch_body(nam, urls.second).value_or(QByteArray()));
        QVERIFY(element);
        const auto tomorrow = read_forecast_day(*element, 1);
        QCOMPARE(tomorrow.has_value(), served);
        if (served)
            QCOMPARE(tomorrow->date, QStringLiteral("2027-01-17"));
        else
            QCOMPARE(element->value(QLatin1String("status")).toString(),
                     QStringLiteral("no data for this location"));
        QVERIFY(now_record(QStringLiteral("shanghai")));
        QCOMPARE(upstream->forecasts(), 2); // asked again, and failed
    }

    // A sleep the steady clock did not count (the wall clock moved on, the
    // steady one stood) still ends each wait before upstream is asked
    // again; a wall clock set back ends none.
    void waits_end_across_a_sleep_data()
    {
        QTest::addColumn<Wait>("wait");
        QTest::addColumn<qint64>("wall_moves_ms");
        QTest::addColumn<bool>("asked_again");
        const struct
        {
            const char *name;
            Wait wait;
            qint64 length_ms;
        } waits[] = {
            {"fresh forecast", Wait::Fresh, cache_ages::fresh_ms},
            {"rest after a failure", Wait::Failure_Rest, cache_ages::failure_memory_ms},
            {"no match", Wait::No_Match, cache_ages::no_match_memory_ms},
            {"refusal spell of 60 s", Wait::Refusal, 60 * 1000},
        };
        for (const auto &wait : waits) {
            QTest::addRow("%s, slept through it", wait.name) << wait.wait << wait.length_ms << true;
            QTest::addRow("%s, slept 1 s short", wait.name) << wait.wait << wait.length_ms - 1000 << false;
            QTest::addRow("%s, wall clock set back", wait.name) << wait.wait << -wait.length_ms << false;
        }
    }
    void waits_end_across_a_sleep()
    {
        QFETCH(Wait, wait);
        QFETCH(qint64, wall_moves_ms);
        QFETCH(bool, asked_again);
        using Mode = Fake_Open_Meteo::Mode;
        switch (wait) {
        case Wait::Fresh: break;
        case Wait::Failure_Rest: upstream->forecast_mode = Mode::Failing; break;
        case Wait::No_Match: upstream->search_mode = Mode::No_Results; break;
        case Wait::Refusal:
            upstream->forecast_mode = Mode::Too_Many;
            upstream->retry_after = "60";
            break;
        }
        const QString city = QStringLiteral("shanghai");
        now_status(city);
        const int asked = upstream->api_requests();
        *wall_ms += wall_moves_ms;
        now_status(city);
        QCOMPARE(upstream->api_requests() > asked, asked_again);
    }

    // The program asks again at once after every failed cycle; 250 such
    // requests, 25 or more in each window, must not turn into more upstream
    // calls than the windows allow.
    void upstream_calls_data()
    {
        QTest::addColumn<QString>("city");
        QTest::addColumn<Upstream_Run>("state");
        QTest::addColumn<qint64>("step_ms");
        QTest::addColumn<int>("searches");
        QTest::addColumn<int>("forecasts");
        QTest::addColumn<qint64>("min_gap_ms");
        QTest::addColumn<bool>("shown");
        const qint64 ten_min = cache_ages::fresh_ms;
        const qint64 thirty_s = cache_ages::failure_memory_ms;
        // 250 requests 12 s apart span 50 minutes: one forecast per 10 minutes.
        QTest::newRow("healthy")
            << "shanghai" << Upstream_Run::Healthy << qint64(12000) << 1 << 5 << ten_min << true;
        // 1.2 s apart span 5 minutes: one attempt per 30 seconds.
        QTest::newRow("forecast failing, nothing cached")
            << "shanghai" << Upstream_Run::Forecast_Failing << qint64(1200) << 1 << 10 << thirty_s << false;
        QTest::newRow("forecast failing, reply cached")
            << "shanghai" << Upstream_Run::Failing_After_A_Reply << qint64(1200) << 1 << 11 << thirty_s
            << true;
        QTest::newRow("search failing")
            << "shanghai" << Upstream_Run::Search_Failing << qint64(1200) << 10 << 0 << thirty_s << false;
    }
    void upstream_calls()
    {
        QFETCH(QString, city);
        QFETCH(Upstream_Run, state);
        QFETCH(qint64, step_ms);
        QFETCH(int, searches);
        QFETCH(int, forecasts);
        QFETCH(qint64, min_gap_ms);
        QFETCH(bool, shown);
        constexpr int requests = 250;
        using Mode = Fake_Open_Meteo::Mode;
        switch (state) {
        case Upstream_Run::Healthy: break;
        case Upstream_Run::Failing_After_A_Reply:
            QVERIFY(now_record(city));
            *clock_ms += cache_ages::fresh_ms;
            upstream->forecast_mode = Mode::Failing;
            break;
        case Upstream_Run::Forecast_Failing: upstream->forecast_mode = Mode::Failing; break;
        case Upstream_Run::Search_Failing: upstream->search_mode = Mode::Failing; break;
        }

        QElapsedTimer took;
        took.start();
        const Drive result = drive(city, requests, step_ms);
        qInfo("%s: %d requests over %lld s of gateway time -> %d search, %d forecast upstream "
              "calls; %d cycles failed, %d current / %d forecast rows shown (%lld ms)",
              QTest::currentDataTag(), result.requests,
              static_cast<long long>(step_ms * result.requests / 1000), upstream->searches(),
              upstream->forecasts(), result.failed_cycles, result.now_shown, result.days_shown,
              static_cast<long long>(took.elapsed()));

        QCOMPARE(result.requests, requests);
        QCOMPARE(upstream->searches(), searches);
        QCOMPARE(upstream->forecasts(), forecasts);
        QVERIFY(upstream->min_gap("/v1/search") >= min_gap_ms);
        QVERIFY(upstream->min_gap("/v1/forecast") >= min_gap_ms);
        if (shown) {
            QCOMPARE(result.failed_cycles, 0);
            QCOMPARE(result.days_shown, 2 * (result.requests / 2));
        } else {
            QCOMPARE(result.now_shown, 0);
        }
    }

    // Many program requests for one place while upstream is still answering
    // ride on the one upstream request.
    void burst_joins_the_request_in_flight()
    {
        upstream->delay_ms = 300;
        const auto urls = program_urls(QStringLiteral("shanghai"));
        const int burst = 20;
        int readable = 0;
        int finished = 0;
        for (int i = 0; i < burst; ++i) {
            QNetworkReply *reply = nam.get(QNetworkRequest(i % 2 ? urls.second : urls.first));
            connect(reply, &QNetworkReply::finished, this, [reply, i, &readable, &finished] {
                const auto element = reply_element(reply->readAll());
                readable += element && (i % 2 ? read_forecast_day(*element, 2).has_value()
                                              : read_now(*element).has_value());
                ++finished;
                reply->deleteLater();
            });
        }
        QVERIFY(wait_until([&] { return finished == burst; }, 20000));
        QCOMPARE(readable, burst);
        QCOMPARE(upstream->searches(), 1);
        QCOMPARE(upstream->forecasts(), 1);
    }

    // The service program itself on the live source, its settings given on
    // the command line and the key only in its environment.
    void service_program_on_the_live_source()
    {
        Service_Child service;
        QVERIFY(service.start({QStringLiteral("--source"), QStringLiteral("open-meteo"),
                               QStringLiteral("--geocoding-base"), upstream->origin(),
                               QStringLiteral("--forecast-base"), upstream->origin(),
                               QStringLiteral("--upstream-ca"), test_pki().upstream_ca,
                               QStringLiteral("--log")}));
        QVERIFY(service.trust_its_ca(nam)); // the program's own way of trusting a local service
        const QString origin = service.origin;

        const auto now_body = fetch_body(nam, program_urls(QStringLiteral("shanghai"), origin).first);
        QVERIFY(now_body);
        const auto element = reply_element(*now_body);
        QVERIFY(element);
        const auto now = read_now(*element);
        QVERIFY(now);
        QCOMPARE(now->line, shown_for_shanghai().now);
        QCOMPARE(upstream->forecasts(), 1);

        service.process.terminate();
        QVERIFY(wait_until([&] { return service.process.state() == QProcess::NotRunning; }));
        const QByteArray log = service.process.readAllStandardError();
        QVERIFY2(log.contains("GET /s6/weather/now\n"), log.constData());
        QVERIFY2(log.contains("upstream " + upstream->origin().toLatin1() + "/v1/search?name=shanghai"),
                 log.constData());
        QVERIFY(!log.contains(test_key().toLatin1()));
    }

    // Where a missing value sits, whether an earlier reply is cached, what
    // each s6 endpoint then serves, and what the program's own worker makes
    // of it. The cached reply carries Beijing's dry weather, the new one
    // Shanghai's rain, so the lines tell which was served.
    void missing_values_through_the_program_data()
    {
        QTest::addColumn<Null_Site>("site");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<Served>("now");
        QTest::addColumn<Served>("forecast");
        using S = Null_Site;
        const Served fresh = Served::Fresh, cached = Served::Cached, none = Served::No_Data;
        QTest::newRow("current value, nothing cached") << S::Current_Value << false << none << fresh;
        QTest::newRow("current value, cached") << S::Current_Value << true << cached << fresh;
        // Without the reply's own time, nothing dates its days.
        QTest::newRow("no current block, nothing cached") << S::No_Current << false << none << none;
        QTest::newRow("no current block, cached") << S::No_Current << true << cached << cached;
        QTest::newRow("current unit not asked for") << S::Current_Unit << false << none << fresh;
        QTest::newRow("tomorrow's value, nothing cached") << S::Tomorrow_Value << false << fresh << none;
        QTest::newRow("tomorrow's value, cached") << S::Tomorrow_Value << true << fresh << cached;
        QTest::newRow("day after's value, nothing cached") << S::Day_After_Value << false << fresh << none;
        QTest::newRow("today's values") << S::Today_Values << false << fresh << fresh;
        QTest::newRow("value nobody reads") << S::Unread_Value << false << fresh << fresh;
        QTest::newRow("current and tomorrow, nothing cached") << S::Current_And_Tomorrow << false << none << none;
        QTest::newRow("current and tomorrow, cached") << S::Current_And_Tomorrow << true << cached << cached;
    }
    void missing_values_through_the_program()
    {
        QFETCH(Null_Site, site);
        QFETCH(bool, cached);
        QFETCH(Served, now);
        QFETCH(Served, forecast);
        start_gateway(upstream->origin(), 15000, upstream_trust(), 50);
        const QString city = QStringLiteral("shanghai");
        if (cached) {
            upstream->forecast_override = open_meteo_fixture("forecast_beijing.json");
            QVERIFY(now_record(city));
            *clock_ms += cache_ages::fresh_ms;
        }
        upstream->forecast_override = forecast_with_nulls(site);

        // Each endpoint on its own.
        const auto urls = program_urls(city);
        const Shown_Weather dry = shown_for_beijing();
        const Shown_Weather rainy = shown_for_shanghai();
        const QStringList now_lines = {dry.now, rainy.now};
        const QStringList tomorrow_lines = {dry.tomorrow, rainy.tomorrow};
        const QStringList day_after_lines = {dry.day_after, rainy.day_after};
        const auto line_of = [](Served served, const QStringList &lines) {
            return served == Served::No_Data ? QString() : lines.at(served == Served::Fresh ? 1 : 0);
        };
        const auto now_element = reply_element(fetch_body(nam, urls.first).value_or(QByteArray()));
        QVERIFY(now_element);
        const auto now_read = read_now(*now_element);
        QCOMPARE(now_read ? now_read->line : QString(), line_of(now, now_lines));
        const auto forecast_element
            = reply_element(fetch_body(nam, urls.second).value_or(QByteArray()));
        QVERIFY(forecast_element);
        const auto day1 = read_forecast_day(*forecast_element, 1);
        const auto day2 = read_forecast_day(*forecast_element, 2);
        QCOMPARE(day1 ? day1->line : QString(), line_of(forecast, tomorrow_lines));
        QCOMPARE(day2 ? day2->line : QString(), line_of(forecast, day_after_lines));
        for (const auto &element : {*now_element, *forecast_element}) {
            const bool served = element.value(QLatin1String("status")).toString() == QLatin1String("ok");
            if (!served)
                QCOMPARE(element.value(QLatin1String("status")).toString(),
                         QStringLiteral("no data for this location"));
        }

        // The program's worker: it shows the current line when now serves,
        // and the two days only after that, when the forecast serves too.
        QHash<QByteArray, int> asked;
        connect(&front->server, &Https_Server::request_received, this,
                [&asked](const Http_Request &request) { ++asked[request.path]; });
        Running_Worker running(Service_Settings{front->server.origin(), test_key()}, city);
        Worker_Results &results = running.results;
        const bool whole = now != Served::No_Data && forecast != Served::No_Data;
        if (whole) {
            QVERIFY(results.wait_for_order(3, 20000));
        } else {
            // A few refused cycles, then nothing more can come.
            const QByteArray refused = now == Served::No_Data ? s6::now_path : s6::forecast_path;
            QVERIFY(wait_until([&] { return asked.value(refused) >= 3; }, 20000));
        }
        QCOMPARE(results.now.isEmpty() ? QString() : results.now.constFirst().line,
                 line_of(now, now_lines));
        QCOMPARE(results.oth.size(), whole ? 2 : 0);
        if (whole) {
            QCOMPARE(results.oth.at(0).line, line_of(forecast, tomorrow_lines));
            QCOMPARE(results.oth.at(1).line, line_of(forecast, day_after_lines));
        }
        // Upstream was asked once for this reply, however often the program asked.
        QCOMPARE(upstream->forecasts(), cached ? 2 : 1);
    }
};

QTEST_GUILESS_MAIN(Test_Gateway)
#include "test_gateway.moc"
