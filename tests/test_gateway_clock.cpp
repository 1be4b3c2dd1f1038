// SPDX-License-Identifier: MIT
// The live source across runs when the wall clock jumps, and a returning
// user's first click. A run whose clock was ahead leaves times in the future
// for the next: those are never taken as fresh, yet are served while
// Open-Meteo fails. At start the service asks again for the forecast of the
// place fetched last when it is no longer fresh. Around a place's midnight
// the days shown are that place's today, tomorrow and the day after, from
// the cache, the memory, or with Open-Meteo down; and a sleep (the wall
// clock jumps, the monotonic one stands) ages what was kept. In process
// with both of the gateway's clocks the test's, and through the real
// service program under libfaketime, in front of the stand-in Open-Meteo
// (Fake_Open_Meteo), whose forecasts follow the same moved clock.
#include "core/reply_readers.h"
#include "core/settings.h"
#include "child/live_runs.h"
#include "child/service_child.h"
#include "live/gateway.h"
#include "live/gateway_store.h"
#include "local_ca.h"
#include "service_options.h"
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "mock/s6_front.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using testsupport::settle;
using testsupport::wait_until;

namespace {

constexpr qint64 minute_ms = 60 * 1000;
constexpr qint64 hour_ms = 60 * minute_ms;
constexpr qint64 day_ms = 24 * hour_ms;

const QString shanghai_key = QStringLiteral("31.2222,121.4581");
const QString beijing_key = QStringLiteral("39.9075,116.3972");

// The latitudes of the forecasts the stand-in was asked for.
QStringList forecast_latitudes(const Fake_Open_Meteo &upstream)
{
    QStringList latitudes;
    for (const Http_Request &request : upstream.received)
        if (request.path == "/v1/forecast")
            latitudes.append(request.query_value(QStringLiteral("latitude")));
    return latitudes;
}

// Beijing's forecast asked for that many times.
QStringList beijing_asked(int times)
{
    QStringList latitudes;
    for (int i = 0; i < times; ++i)
        latitudes.append(QStringLiteral("39.9075"));
    return latitudes;
}

void stop(Service_Process &service)
{
    service.process().terminate();
    wait_until([&] { return service.process().state() == QProcess::NotRunning; }, 10000);
}

// Search replies shaped like Open-Meteo's for two places in half-hour zones.
const QByteArray kathmandu_search
    = R"({"results":[{"id":1283240,"name":"加德满都","latitude":27.70169,"longitude":85.3206,)"
      R"("feature_code":"PPLC","country_code":"NP","timezone":"Asia/Kathmandu","country":"尼泊尔",)"
      R"("admin1":"Bagmati"}],"generationtime_ms":0.7})";
const QByteArray st_johns_search
    = R"({"results":[{"id":6324733,"name":"圣约翰斯","latitude":47.56494,"longitude":-52.70931,)"
      R"("feature_code":"PPLA","country_code":"CA","timezone":"America/St_Johns","country":"加拿大",)"
      R"("admin1":"Newfoundland and Labrador"}],"generationtime_ms":0.7})";

} // namespace

class Test_Gateway_Clock : public QObject, private Live_Runs
{
    Q_OBJECT

private:
    // Whether the store gives back Shanghai's forecast: entries dated in
    // the future are kept, whatever the clock reads now.
    bool store_keeps_shanghai()
    {
        Gateway_Store store(memory_folder(state->path()));
        return store.load().forecasts.contains(shanghai_key);
    }

    // libfaketime is there, and the service's CA is made now: one made on a
    // faked clock would not be valid yet for this side.
    bool ready_for_faketime()
    {
        if (faketime_library().isEmpty()) {
            qWarning("libfaketime is not installed (scripts/deps.sh test)");
            return false;
        }
        Tls_Files files;
        const Local_Ca_Outcome ca = ensure_local_ca(ca_folder(state->path()), &files);
        if (!ca.ready)
            qWarning("%s", qPrintable(ca.line));
        return ca.ready;
    }

private slots:
    void initTestCase()
    {
        test_pki();
    }

    void init()
    {
        start_state();
    }

    void cleanup()
    {
        end_state();
    }

    // The last run's clock was ahead of this one's: its times lie in the
    // future. With Open-Meteo answering, the forecast is asked for again;
    // without, it is served as it was, for up to 6 hours of this run.
    void future_entries_data()
    {
        QTest::addColumn<qint64>("ahead_ms");
        QTest::addColumn<bool>("upstream_up");
        QTest::newRow("4 minutes ahead, upstream answers") << 4 * minute_ms << true;
        QTest::newRow("4 minutes ahead, upstream down") << 4 * minute_ms << false;
        QTest::newRow("11 minutes ahead, upstream answers") << 11 * minute_ms << true;
        QTest::newRow("11 minutes ahead, upstream down") << 11 * minute_ms << false;
        QTest::newRow("a day ahead, upstream answers") << day_ms << true;
        QTest::newRow("a day ahead, upstream down") << day_ms << false;
    }
    void future_entries()
    {
        QFETCH(qint64, ahead_ms);
        QFETCH(bool, upstream_up);
        const qint64 wall = *wall_ms;
        *wall_ms = wall + ahead_ms;
        start_run(100000);
        const S6_Reply first = ask_run(QStringLiteral("shanghai"));
        QCOMPARE(first.status, QStringLiteral("ok"));
        end_run();
        QVERIFY(store_keeps_shanghai());

        upstream->clear_counts();
        if (!upstream_up)
            upstream.reset();
        *wall_ms = wall + minute_ms;
        start_run(3);
        const S6_Reply again = ask_run(QStringLiteral("shanghai"));
        QCOMPARE(again.status, QStringLiteral("ok"));
        if (upstream_up) {
            QCOMPARE(upstream->searches(), 0); // a place found stays found
            QCOMPARE(upstream->forecasts(), 1);
            return;
        }
        QCOMPARE(again.update_loc, first.update_loc);
        QCOMPARE(again.body, first.body);
        *mono_ms += 5 * hour_ms;
        QCOMPARE(ask_run(QStringLiteral("shanghai"), s6::forecast_path).status, QStringLiteral("ok"));
        *mono_ms += hour_ms;
        QCOMPARE(ask_run(QStringLiteral("shanghai")).http_status, 503);
    }

    // At start the forecast fetched last (Beijing, after Shanghai) is asked
    // for again when it is no longer fresh: one request, then the user's
    // first click costs none.
    void returning_user_data()
    {
        QTest::addColumn<qint64>("age_ms");
        QTest::addColumn<bool>("refusing"); // the forecast host refuses before the refresh
        QTest::addColumn<int>("refreshed");
        QTest::newRow("9 minutes later: fresh, nothing asked") << 9 * minute_ms << false << 0;
        QTest::newRow("11 minutes later: asked once") << 11 * minute_ms << false << 1;
        QTest::newRow("a day later: asked once") << day_ms << false << 1;
        QTest::newRow("11 minutes later, upstream refusing: nothing asked") << 11 * minute_ms << true << 0;
    }
    void returning_user()
    {
        QFETCH(qint64, age_ms);
        QFETCH(bool, refusing);
        QFETCH(int, refreshed);
        start_run(100000);
        QCOMPARE(ask_run(QStringLiteral("beijing")).status, QStringLiteral("ok"));
        *wall_ms += minute_ms;
        *mono_ms += minute_ms;
        QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        *wall_ms += minute_ms;
        *mono_ms += 11 * minute_ms;
        QCOMPARE(ask_run(QStringLiteral("beijing")).status, QStringLiteral("ok")); // Beijing is fetched last
        QCOMPARE(upstream->forecasts(), 3);
        end_run();

        upstream->clear_counts();
        *wall_ms += age_ms;
        start_run(3);
        if (refusing) {
            // Shanghai's forecast, asked first, is refused for an hour.
            upstream->forecast_mode = Fake_Open_Meteo::Mode::Too_Many;
            upstream->retry_after = "3600";
            QCOMPARE(ask_run(QStringLiteral("shanghai")).status, QStringLiteral("ok"));
            upstream->forecast_mode = Fake_Open_Meteo::Mode::Healthy;
            upstream->clear_counts();
        }
        gateway->refresh_last_place();
        QVERIFY(wait_until([&] { return upstream->forecasts() >= refreshed; }));
        settle(200);
        QCOMPARE(upstream->forecasts(), refreshed);
        QCOMPARE(forecast_latitudes(*upstream), beijing_asked(refreshed));
        if (refusing)
            return;
        const S6_Reply now = ask_run(QStringLiteral("beijing"));
        const S6_Reply forecast = ask_run(QStringLiteral("beijing"), s6::forecast_path);
        QCOMPARE(now.status, QStringLiteral("ok"));
        QCOMPARE(forecast.status, QStringLiteral("ok"));
        QCOMPARE(upstream->api_requests(), refreshed);
    }

    // The same through the real service program, its clock moved with
    // libfaketime: the wall clock ahead on the first run (set back since) or
    // on the second (set ahead since).
    void clock_jumps_between_runs_data()
    {
        QTest::addColumn<QString>("first_offset");
        QTest::addColumn<QString>("second_offset");
        QTest::addColumn<bool>("upstream_up");
        QTest::addColumn<bool>("served"); // upstream down: the kept weather shown
        QTest::newRow("first run 4 minutes ahead, upstream answers") << "+4m" << "" << true << true;
        QTest::newRow("first run 11 minutes ahead, upstream answers") << "+11m" << "" << true << true;
        QTest::newRow("first run 11 minutes ahead, upstream down") << "+11m" << "" << false << true;
        QTest::newRow("first run a day ahead, upstream answers") << "+1d" << "" << true << true;
        QTest::newRow("first run a day ahead, upstream down") << "+1d" << "" << false << true;
        QTest::newRow("second run 11 minutes ahead, upstream answers") << "" << "+11m" << true << true;
        QTest::newRow("second run 11 minutes ahead, upstream down") << "" << "+11m" << false << true;
        QTest::newRow("second run a day ahead, upstream down") << "" << "+1d" << false << false;
    }
    void clock_jumps_between_runs()
    {
        QFETCH(QString, first_offset);
        QFETCH(QString, second_offset);
        QFETCH(bool, upstream_up);
        QFETCH(bool, served);
        QVERIFY(ready_for_faketime());

        Service_Process first;
        QString origin;
        QVERIFY(start_live(first, nam, state->path(), upstream_origin, &origin, first_offset));
        const S6_Reply before = ask_s6(nam, origin, QStringLiteral("shanghai"));
        QCOMPARE(before.status, QStringLiteral("ok"));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("shanghai"), s6::forecast_path).status, QStringLiteral("ok"));
        stop(first);
        QVERIFY(store_keeps_shanghai());

        upstream->clear_counts();
        if (!upstream_up)
            upstream.reset();
        Service_Process second;
        QVERIFY(start_live(second, nam, state->path(), upstream_origin, &origin, second_offset));
        const S6_Reply after = ask_s6(nam, origin, QStringLiteral("shanghai"));
        const S6_Reply forecast = ask_s6(nam, origin, QStringLiteral("shanghai"), s6::forecast_path);
        stop(second);
        if (upstream_up) {
            QCOMPARE(after.status, QStringLiteral("ok"));
            QCOMPARE(forecast.status, QStringLiteral("ok"));
            QCOMPARE(upstream->searches(), 0);
            QCOMPARE(upstream->forecasts(), 1); // at start or at the click, once
        } else if (served) {
            QCOMPARE(after.status, QStringLiteral("ok"));
            QCOMPARE(after.update_loc, before.update_loc);
            QCOMPARE(forecast.status, QStringLiteral("ok"));
        } else {
            QCOMPARE(after.http_status, 503);
        }
    }

    // A returning user through the service program: the first run asks for
    // Shanghai, then Beijing; the next, 11 minutes on, asks Open-Meteo for
    // Beijing's forecast at start, before any click, and the click is
    // answered from memory. Within 10 minutes it asks nothing.
    void returning_user_through_the_service_data()
    {
        QTest::addColumn<QString>("second_offset");
        QTest::addColumn<int>("at_start");
        QTest::newRow("11 minutes later") << "+11m" << 1;
        QTest::newRow("at once") << "" << 0;
    }
    void returning_user_through_the_service()
    {
        QFETCH(QString, second_offset);
        QFETCH(int, at_start);
        QVERIFY2(!faketime_library().isEmpty(), "libfaketime is not installed (scripts/deps.sh test)");
        Service_Process first;
        QString origin;
        QVERIFY(start_live(first, nam, state->path(), upstream_origin, &origin, QString()));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("shanghai")).status, QStringLiteral("ok"));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("beijing")).status, QStringLiteral("ok"));
        stop(first);

        upstream->clear_counts();
        Service_Process second;
        QVERIFY(start_live(second, nam, state->path(), upstream_origin, &origin, second_offset));
        QVERIFY(wait_until([&] { return upstream->forecasts() >= at_start; }));
        settle(300);
        QCOMPARE(upstream->forecasts(), at_start);
        QCOMPARE(forecast_latitudes(*upstream), beijing_asked(at_start));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("beijing")).status, QStringLiteral("ok"));
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("beijing"), s6::forecast_path).status,
                 QStringLiteral("ok"));
        QCOMPARE(upstream->api_requests(), at_start);
        stop(second);
    }

    // Around the place's midnight through the service program: the forecast
    // fetched before it, asked for after it from the cache, across a
    // restart (the memory) and with Open-Meteo down; and the first request
    // in half-hour zones, where Open-Meteo's first day is yesterday (or
    // tomorrow) for part of the day. The service's own zone is another.
    void around_midnight_through_the_service_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QByteArray>("search");  // the stand-in's search reply; empty: Beijing's
        QTest::addColumn<QString>("latitude");   // as the forecast asks it
        QTest::addColumn<QString>("fetched");    // the place's clock at the first request
        QTest::addColumn<qint64>("later_ms");    // the clocks then move by this (0: asked once)
        QTest::addColumn<bool>("restart");
        QTest::addColumn<bool>("upstream_up");   // for the second request
        const QByteArray beijing("Asia/Shanghai");
        const QString beijing_latitude = QStringLiteral("39.9075");
        QTest::newRow("Beijing 23:55, then 00:03 from the cache")
            << beijing << QByteArray() << beijing_latitude << "23:55" << 8 * minute_ms << false << true;
        QTest::newRow("Beijing 23:55, then 00:03 after a restart")
            << beijing << QByteArray() << beijing_latitude << "23:55" << 8 * minute_ms << true << true;
        QTest::newRow("Beijing 23:55, then 00:03 after a restart, Open-Meteo down")
            << beijing << QByteArray() << beijing_latitude << "23:55" << 8 * minute_ms << true << false;
        QTest::newRow("Beijing 23:55, then 00:30 with Open-Meteo down")
            << beijing << QByteArray() << beijing_latitude << "23:55" << 35 * minute_ms << false << false;
        QTest::newRow("Kathmandu 00:30") << QByteArray("Asia/Kathmandu") << kathmandu_search
                                         << "27.7017" << "00:30" << qint64(0) << false << true;
        QTest::newRow("St. John's 23:40") << QByteArray("America/St_Johns") << st_johns_search
                                          << "47.5649" << "23:40" << qint64(0) << false << true;
        QTest::newRow("St. John's 23:40, then 00:10 with Open-Meteo down")
            << QByteArray("America/St_Johns") << st_johns_search << "47.5649" << "23:40"
            << 30 * minute_ms << false << false;
    }
    void around_midnight_through_the_service()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QByteArray, search);
        QFETCH(QString, latitude);
        QFETCH(QString, fetched);
        QFETCH(qint64, later_ms);
        QFETCH(bool, restart);
        QFETCH(bool, upstream_up);
        QVERIFY(ready_for_faketime());
        // Shared with the stand-in, which may outlive this function.
        const auto moved = std::make_shared<Moved_Clock>();
        Moved_Clock &clock = *moved;
        clock.move_to(next_local(zone, fetched, clock.wall()));
        upstream->wall_clock = [moved] { return moved->wall(); };
        upstream->search_override = search;
        upstream->zones.insert(latitude, zone);
        const QString city = search.isEmpty() ? QStringLiteral("beijing") : QStringLiteral("somewhere");

        auto service = std::make_unique<Service_Process>();
        QString origin;
        QVERIFY(start_live(*service, nam, state->path(), upstream_origin, &origin, QString(), clock.env()));
        const S6_Reply now = ask_s6(nam, origin, city);
        QCOMPARE(now.status, QStringLiteral("ok"));
        verify_utc(now, zone);
        verify_days(ask_s6(nam, origin, city, s6::forecast_path), zone, clock.wall());
        if (later_ms == 0)
            return stop(*service);
        QCOMPARE(upstream->forecasts(), 1);

        clock.move_by(later_ms);
        if (!upstream_up)
            upstream.reset();
        if (restart) {
            stop(*service);
            service = std::make_unique<Service_Process>();
            QVERIFY(start_live(*service, nam, state->path(), upstream_origin, &origin, QString(),
                               clock.env()));
        }
        verify_days(ask_s6(nam, origin, city, s6::forecast_path), zone, clock.wall());
        // Fetched before the midnight, so not fresh after it: asked again
        // (at start or at the click), once.
        if (upstream_up)
            QCOMPARE(upstream->forecasts(), 2);
        stop(*service);
    }

    // A sleep as the service sees it: the wall clock moves on while the
    // monotonic clocks stand (libfaketime's DONT_FAKE_MONOTONIC); the control
    // moves both. After it the forecast is asked for again, and with
    // Open-Meteo down a reply older than 6 hours is not served.
    void sleep_through_the_service_data()
    {
        QTest::addColumn<qint64>("sleep_ms");
        QTest::addColumn<bool>("monotonic_stands");
        QTest::addColumn<bool>("upstream_up");
        QTest::newRow("9 hours, monotonic standing") << 9 * hour_ms << true << true;
        QTest::newRow("20 minutes, monotonic standing") << 20 * minute_ms << true << true;
        QTest::newRow("9 hours, monotonic standing, Open-Meteo down") << 9 * hour_ms << true << false;
        QTest::newRow("9 hours, both clocks moved (control)") << 9 * hour_ms << false << true;
    }
    void sleep_through_the_service()
    {
        QFETCH(qint64, sleep_ms);
        QFETCH(bool, monotonic_stands);
        QFETCH(bool, upstream_up);
        QVERIFY(ready_for_faketime());
        const QByteArray zone("Asia/Shanghai");
        // Shared with the stand-in, which may outlive this function.
        const auto moved = std::make_shared<Moved_Clock>();
        Moved_Clock &clock = *moved;
        clock.move_to(next_local(zone, QStringLiteral("22:50"), clock.wall()));
        upstream->wall_clock = [moved] { return moved->wall(); };

        Service_Process service;
        QString origin;
        QVERIFY(start_live(service, nam, state->path(), upstream_origin, &origin, QString(),
                           clock.env(monotonic_stands)));
        const S6_Reply before = ask_s6(nam, origin, QStringLiteral("beijing"));
        QCOMPARE(before.status, QStringLiteral("ok"));
        QCOMPARE(upstream->forecasts(), 1);

        clock.move_by(sleep_ms);
        if (!upstream_up)
            upstream.reset();
        const S6_Reply after = ask_s6(nam, origin, QStringLiteral("beijing"));
        const S6_Reply forecast = ask_s6(nam, origin, QStringLiteral("beijing"), s6::forecast_path);
        stop(service);
        if (!upstream_up) {
            QCOMPARE(after.http_status, 503);
            QCOMPARE(forecast.http_status, 503);
            return;
        }
        QCOMPARE(upstream->forecasts(), 2);
        QVERIFY(after.update_loc != before.update_loc);
        verify_days(forecast, zone, clock.wall());
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Clock)
#include "test_gateway_clock.moc"
