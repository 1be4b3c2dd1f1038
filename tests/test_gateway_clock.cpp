// SPDX-License-Identifier: MIT
// The live source across runs when the wall clock jumps, and a returning
// user's first click. A run whose clock was ahead leaves times in the future
// for the next: those are never taken as fresh, yet are served while
// Open-Meteo fails. At start the service asks again for the forecast of the
// place fetched last when it is no longer fresh. In process with both of the
// gateway's clocks the test's, and through the real service program under
// libfaketime, in front of the stand-in Open-Meteo (Fake_Open_Meteo).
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
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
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

} // namespace

class Test_Gateway_Clock : public QObject, private Live_Runs
{
    Q_OBJECT

private:
    // Whether the store gives back Shanghai's forecast: entries dated in
    // the future are kept, whatever the clock reads now.
    bool store_keeps_shanghai()
    {
        Gateway_Store store(state->path());
        return store.load().forecasts.contains(shanghai_key);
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
        QVERIFY2(!faketime_library().isEmpty(), "libfaketime is not installed (scripts/deps.sh test)");
        // The service's CA made now: one made on a faked clock would not be
        // valid yet for this side.
        Tls_Files files;
        const Local_Ca_Outcome ca = ensure_local_ca(ca_folder(state->path()), &files);
        QVERIFY2(ca.ready, qPrintable(ca.line));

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
};

QTEST_GUILESS_MAIN(Test_Gateway_Clock)
#include "test_gateway_clock.moc"
