// SPDX-License-Identifier: MIT
// MET Norway as the gateway's second source, through the real gateway behind
// the service's s6 front, with a stand-in Open-Meteo (search and forecast on
// two hosts) and a stand-in MET Norway on 127.0.0.1, both of the gateway's
// clocks the test's: MET serves a known place while Open-Meteo fails or
// refuses, on the place's days and in the same words, and once the hedge's
// delay is over while Open-Meteo is silent or slow; MET's Expires and 304
// hold through the gateway; with both down the remembered weather is
// served, from this run or, after a restart, from the memory; without a
// User-Agent MET is never asked. Then the service program under libfaketime
// across Shanghai's midnight, and what its log says.
#include "child/live_runs.h"
#include "core/reply_readers.h"
#include "live/gateway.h"
#include "live/gateway_store.h"
#include "live/met_norway.h"
#include "local_ca.h"
#include "mock/fake_met_norway.h"
#include "mock/fake_open_meteo.h"
#include "mock/s6_front.h"
#include "service_options.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <memory>

using testsupport::settle;
using testsupport::wait_until;

namespace {

constexpr qint64 second_ms = 1000;
constexpr qint64 minute_ms = 60 * second_ms;
constexpr qint64 hour_ms = 60 * minute_ms;

using Mode = Fake_Open_Meteo::Mode;

// 10:00 in Shanghai.
const qint64 wall_start_ms
    = QDateTime::fromString(QStringLiteral("2027-01-04T02:00:00Z"), Qt::ISODate).toMSecsSinceEpoch();

QJsonObject element_of(const S6_Reply &reply)
{
    return reply_element(reply.body).value_or(QJsonObject());
}

QString now_text(const S6_Reply &reply, const char *member)
{
    return element_of(reply).value(QLatin1String("now")).toObject().value(QLatin1String(member)).toString();
}

QString day_text(const S6_Reply &reply, int day, const char *member)
{
    return element_of(reply)
        .value(QLatin1String("daily_forecast"))
        .toArray()
        .at(day)
        .toObject()
        .value(QLatin1String(member))
        .toString();
}

// MET's symbols for the words of the Shanghai fixture's current hour and
// days (61, 63, 95: 小雨, 中雨, 雷阵雨), day by day in Shanghai, with
// temperatures of their own so that it shows which source served.
Met_Step shanghai_words(const QDateTime &time)
{
    static const char *const day_symbols[] = {"lightrain", "rain", "rainandthunder"};
    const QDate today = QDateTime::fromMSecsSinceEpoch(wall_start_ms, QTimeZone("Asia/Shanghai")).date();
    const qint64 day = today.daysTo(time.toTimeZone(QTimeZone("Asia/Shanghai")).date());
    Met_Step step;
    step.temperature = 30 + day;
    step.wind_speed = 6.0;
    step.wind_from = 100;
    step.symbol_1h = QStringLiteral("lightrain_day");
    step.symbol_6h = QLatin1String(day_symbols[std::clamp<qint64>(day, 0, 2)]);
    return step;
}

} // namespace

Q_DECLARE_METATYPE(Fake_Met_Norway::Mode)

class Test_Gateway_Met : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<qint64> mono_ms = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> wall_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Fake_Open_Meteo> search_host;
    std::unique_ptr<Fake_Open_Meteo> forecast_host;
    QString forecast_origin; // kept: a closed stand-in's port refuses connections
    std::unique_ptr<Fake_Met_Norway> met;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<S6_Front> front;
    std::unique_ptr<QSignalSpy> sources; // source_changed
    QNetworkAccessManager nam;
    int deadline_ms = 3000; // of each upstream request, for the next start_gateway

    // With a state folder, the gateway keeps its memory there, as the
    // service does.
    void start_gateway(const QString &contact = QString::fromLatin1(met_default_contact),
                       const QString &state_dir = QString())
    {
        front.reset();
        Gateway_Settings settings;
        settings.geocoding_base = QUrl(search_host->origin());
        settings.forecast_base = QUrl(forecast_origin);
        settings.met_base = QUrl(met->origin());
        settings.contact = contact;
        settings.upstream_ca = upstream_trust();
        settings.limits.deadline_ms = deadline_ms;
        settings.clocks.steady = [c = mono_ms] { return *c; };
        settings.clocks.wall = [c = wall_ms] { return *c; };
        gateway.reset();
        gateway = std::make_unique<Gateway>(settings);
        if (!state_dir.isEmpty())
            QVERIFY(gateway->remember_in(std::make_unique<Gateway_Store>(state_dir)).isEmpty());
        sources = std::make_unique<QSignalSpy>(gateway.get(), &Gateway::source_changed);
        front = std::make_unique<S6_Front>(*gateway);
        QVERIFY(front->server.listen_loopback());
    }

    S6_Reply ask(const QByteArray &path = s6::now_path, const QString &city = QStringLiteral("shanghai"))
    {
        return ask_s6(nam, front->server.origin(), city, path);
    }

    void advance(qint64 ms)
    {
        *mono_ms += ms;
        *wall_ms += ms;
    }

    QStringList sources_said() const
    {
        QStringList said;
        for (const QList<QVariant> &signal : *sources)
            said.append(signal.at(0).toString());
        return said;
    }

    // Both replies from MET: the search's name, the place's days and
    // update times, MET's words and values.
    void verify_from_met(const S6_Reply &now, const S6_Reply &forecast)
    {
        QCOMPARE(now.status, QStringLiteral("ok"));
        QCOMPARE(element_of(now).value("basic").toObject().value("location").toString(), QStringLiteral("上海"));
        QCOMPARE(now.update_loc, QStringLiteral("2027-01-04 10:00"));
        verify_utc(now, "Asia/Shanghai");
        QCOMPARE(now_text(now, "tmp"), QStringLiteral("30"));
        QCOMPARE(now_text(now, "wind_dir"), QStringLiteral("东风"));
        QCOMPARE(now_text(now, "wind_sc"), QStringLiteral("4"));
        verify_days(forecast, "Asia/Shanghai", *wall_ms);
        QCOMPARE(day_text(forecast, 1, "tmp_max"), QStringLiteral("31"));
        QCOMPARE(day_text(forecast, 2, "tmp_min"), QStringLiteral("32"));
    }

private slots:
    void initTestCase()
    {
        test_pki();
    }

    void init()
    {
        deadline_ms = 3000;
        *mono_ms = 5000000;
        *wall_ms = wall_start_ms;
        search_host = std::make_unique<Fake_Open_Meteo>();
        forecast_host = std::make_unique<Fake_Open_Meteo>();
        forecast_host->wall_clock = [c = wall_ms] { return *c; };
        forecast_origin = forecast_host->origin();
        met = std::make_unique<Fake_Met_Norway>(Fake_Met_Norway::upstream_files(), [c = wall_ms] { return *c; });
        met->weather = shanghai_words;
        QVERIFY(search_host->isListening() && forecast_host->isListening() && met->isListening());
        start_gateway();
    }

    void cleanup()
    {
        front.reset();
        gateway.reset();
        met.reset();
        forecast_host.reset();
        search_host.reset();
    }

    // However Open-Meteo's forecast fails, a known place's weather comes
    // from MET, one request for both replies, on the place's days, in the
    // words Open-Meteo's codes would have shown.
    void met_serves_when_open_meteo_fails_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("HTTP 500") << "500";
        QTest::newRow("HTTP 503") << "503";
        QTest::newRow("HTTP 429") << "429";
        QTest::newRow("not JSON") << "not-json";
        QTest::newRow("nothing to show") << "empty";
        QTest::newRow("no answer before the deadline") << "stall";
        QTest::newRow("unreachable") << "down";
    }
    void met_serves_when_open_meteo_fails()
    {
        QFETCH(QString, failure);
        // What Open-Meteo showed, to compare the words with.
        const S6_Reply open_meteo_now = ask();
        const S6_Reply open_meteo_forecast = ask(s6::forecast_path);
        QCOMPARE(open_meteo_now.status, QStringLiteral("ok"));
        QCOMPARE(met->forecasts(), 0);

        if (failure == QLatin1String("down"))
            forecast_host.reset();
        else
            forecast_host->forecast_mode = failure == QLatin1String("500") ? Mode::Failing
                : failure == QLatin1String("503")                        ? Mode::Unavailable
                : failure == QLatin1String("429")                        ? Mode::Too_Many
                : failure == QLatin1String("not-json")                   ? Mode::Not_Json
                : failure == QLatin1String("empty")                      ? Mode::Empty_Forecast
                                                                         : Mode::Stall;
        advance(11 * minute_ms);
        const S6_Reply now = ask();
        const S6_Reply forecast = ask(s6::forecast_path);
        verify_from_met(now, forecast);
        QCOMPARE(met->forecasts(), 1);
        QCOMPARE(met->received.constFirst().header("User-Agent"),
                 QByteArray("zorvane-weather/1.0.0 (maintainers@zorvane.invalid)"));
        QCOMPARE(met->received.constFirst().query, QByteArray("lat=31.2222&lon=121.4581"));
        // The same words as Open-Meteo's for the same weather.
        QCOMPARE(now_text(now, "cond_txt"), now_text(open_meteo_now, "cond_txt"));
        for (int day = 1; day <= 2; ++day)
            QCOMPARE(day_text(forecast, day, "cond_txt_d"), day_text(open_meteo_forecast, day, "cond_txt_d"));
        // A silent Open-Meteo has been hedged: that MET serves is said at
        // its deadline.
        QTRY_COMPARE_WITH_TIMEOUT(sources_said(), (QStringList{"open-meteo", "met-norway"}), deadline_ms);
    }

    // A silent or slow Open-Meteo costs the hedge's delay, not its deadline:
    // MET's whole record answers then, and Open-Meteo's, when it comes,
    // serves the next ask. The log names the source that serves once
    // Open-Meteo's request is over. One that answers in time is all that is
    // asked. Never two requests to one upstream for the place.
    void hedge_data()
    {
        QTest::addColumn<int>("open_meteo_ms"); // when Open-Meteo answers; -1: never
        QTest::addColumn<bool>("met_serves_first");
        QTest::addColumn<QString>("then");      // the source of the next ask
        QTest::newRow("silent") << -1 << true << "met-norway";
        QTest::newRow("slow, answering after the hedge")
            << Gateway::hedge_delay_ms + 2000 << true << "open-meteo";
        QTest::newRow("in time") << Gateway::hedge_delay_ms / 5 << false << "open-meteo";
    }
    void hedge()
    {
        QFETCH(int, open_meteo_ms);
        QFETCH(bool, met_serves_first);
        QFETCH(QString, then);
        constexpr qint64 margin_ms = 1000;
        deadline_ms = Gateway::hedge_delay_ms + 3 * margin_ms;
        start_gateway();
        QSignalSpy finished(gateway.get(), &Gateway::upstream_finished);
        const auto open_meteo_done = [&finished] {
            return std::any_of(finished.cbegin(), finished.cend(), [](const QList<QVariant> &signal) {
                return signal.at(0).toUrl().path() == QLatin1String("/v1/forecast");
            });
        };
        if (open_meteo_ms < 0)
            forecast_host->forecast_mode = Mode::Stall;
        else
            forecast_host->delay_ms = open_meteo_ms;

        QElapsedTimer clock;
        clock.start();
        const S6_Reply now = ask();
        const qint64 took_ms = clock.elapsed();
        const S6_Reply forecast = ask(s6::forecast_path);
        if (met_serves_first) {
            verify_from_met(now, forecast);
            QVERIFY2(took_ms >= Gateway::hedge_delay_ms && took_ms < Gateway::hedge_delay_ms + margin_ms,
                     qPrintable(QString::number(took_ms)));
            QVERIFY(!open_meteo_done());
        } else {
            QCOMPARE(now_text(now, "tmp"), QStringLiteral("8"));
            QVERIFY2(took_ms < Gateway::hedge_delay_ms, qPrintable(QString::number(took_ms)));
        }
        // Open-Meteo's answer or its deadline, and past the hedge's time.
        QVERIFY(wait_until(open_meteo_done, deadline_ms + margin_ms));
        settle(int(std::max<qint64>(0, Gateway::hedge_delay_ms + margin_ms - clock.elapsed())));

        const S6_Reply again = ask();
        QCOMPARE(again.status, QStringLiteral("ok"));
        QCOMPARE(now_text(again, "tmp"), QLatin1String(then == QLatin1String("met-norway") ? "30" : "8"));
        QCOMPARE(sources_said(), QStringList{then});
        QCOMPARE(forecast_host->forecasts(), 1);
        QCOMPARE(met->forecasts(), met_serves_first ? 1 : 0);
    }

    // MET's terms hold for the hedge too: while its last reply's Expires
    // holds, that reply answers the hedge and MET is asked nothing.
    void hedge_within_met_s_expires()
    {
        deadline_ms = Gateway::hedge_delay_ms + 3000;
        start_gateway();
        met->expires_in_ms = 30 * minute_ms;
        forecast_host->forecast_mode = Mode::Failing;
        QCOMPARE(now_text(ask(), "tmp"), QStringLiteral("30"));
        QCOMPARE(met->forecasts(), 1);

        forecast_host->forecast_mode = Mode::Stall;
        advance(11 * minute_ms);
        QElapsedTimer clock;
        clock.start();
        const S6_Reply now = ask();
        QVERIFY2(clock.elapsed() < Gateway::hedge_delay_ms + 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(now_text(now, "tmp"), QStringLiteral("30"));
        QCOMPARE(met->forecasts(), 1);
        QCOMPARE(forecast_host->forecasts(), 2);
    }

    // Open-Meteo is asked again once its back-off allows and what MET gave
    // is no longer fresh; it serves again, and MET is asked no more.
    void open_meteo_again_when_it_allows()
    {
        forecast_host->forecast_mode = Mode::Too_Many; // a minute's spell
        verify_from_met(ask(), ask(s6::forecast_path));
        QCOMPARE(forecast_host->forecasts(), 1);
        forecast_host->forecast_mode = Mode::Healthy;
        advance(9 * minute_ms);
        QCOMPARE(ask().status, QStringLiteral("ok"));
        QCOMPARE(forecast_host->forecasts(), 1); // MET's weather is fresh
        advance(2 * minute_ms);
        const S6_Reply now = ask();
        QCOMPARE(forecast_host->forecasts(), 2);
        QCOMPARE(now_text(now, "tmp"), QStringLiteral("8")); // Open-Meteo's
        QCOMPARE(met->forecasts(), 1);
        QCOMPARE(sources_said(), (QStringList{"met-norway", "open-meteo"}));
        // A refusal for an hour: while it lasts Open-Meteo is asked nothing,
        // and MET serves (from its kept reply until its Expires).
        forecast_host->forecast_mode = Mode::Too_Many;
        forecast_host->retry_after = "3600";
        advance(11 * minute_ms);
        QCOMPARE(ask().status, QStringLiteral("ok"));
        QCOMPARE(met->forecasts(), 1);
        advance(11 * minute_ms);
        QCOMPARE(ask().status, QStringLiteral("ok"));
        QCOMPARE(forecast_host->forecasts(), 3);
        QCOMPARE(met->forecasts(), 2);
    }

    // Through the gateway: MET is asked nothing before the Expires of its
    // last reply (what it gave is served again), then with
    // If-Modified-Since, and its 304 serves what was kept.
    void met_s_expires_and_304()
    {
        forecast_host->forecast_mode = Mode::Failing;
        met->expires_in_ms = 30 * minute_ms;
        met->modified_at = wall_start_ms - 30 * minute_ms;
        QCOMPARE(ask().status, QStringLiteral("ok"));
        const QByteArray last_modified = http_date(wall_start_ms - 30 * minute_ms);
        for (int step = 1; step <= 2; ++step) {
            advance(11 * minute_ms); // not fresh: Open-Meteo first, then what MET gave
            QCOMPARE(ask().status, QStringLiteral("ok"));
            QCOMPARE(met->forecasts(), 1);
        }
        QCOMPARE(forecast_host->forecasts(), 3);
        advance(11 * minute_ms); // 33 minutes: past Expires
        const S6_Reply now = ask();
        const S6_Reply forecast = ask(s6::forecast_path);
        QCOMPARE(met->forecasts(), 2);
        QCOMPARE(met->received.last().header("If-Modified-Since"), last_modified);
        QCOMPARE(met->not_modified, 1);
        QCOMPARE(now.status, QStringLiteral("ok"));
        QCOMPARE(now.update_loc, QStringLiteral("2027-01-04 10:00")); // the step in force at 10:33
        verify_days(forecast, "Asia/Shanghai", *wall_ms);
    }

    // Both down: the weather remembered, up to 6 hours old, on the right
    // days. A MET that refuses (429, 403) is asked nothing during its spell;
    // one that fails is asked again once the 30 s after a failure are over.
    void both_down_data()
    {
        QTest::addColumn<Fake_Met_Norway::Mode>("met_mode");
        QTest::addColumn<bool>("refuses");
        QTest::newRow("MET answers 429") << Fake_Met_Norway::Mode::Too_Many << true;
        QTest::newRow("MET answers 403") << Fake_Met_Norway::Mode::Forbidden << true;
        QTest::newRow("MET answers 500") << Fake_Met_Norway::Mode::Failing << false;
    }
    void both_down()
    {
        QFETCH(Fake_Met_Norway::Mode, met_mode);
        QFETCH(bool, refuses);
        const S6_Reply first = ask();
        QCOMPARE(first.status, QStringLiteral("ok"));
        forecast_host->forecast_mode = Mode::Failing;
        met->mode = met_mode;
        advance(11 * minute_ms);
        const S6_Reply kept = ask();
        QCOMPARE(kept.status, QStringLiteral("ok"));
        QCOMPARE(kept.update_loc, first.update_loc);
        QCOMPARE(kept.body, first.body);
        QCOMPARE(met->forecasts(), 1);
        advance(31 * second_ms);
        QCOMPARE(ask().body, first.body);
        QCOMPARE(forecast_host->forecasts(), 3);
        QCOMPARE(met->forecasts(), refuses ? 1 : 2);
        verify_days(ask(s6::forecast_path), "Asia/Shanghai", *wall_ms);
        advance(6 * hour_ms);
        QCOMPARE(ask().http_status, 503);
        QCOMPARE(sources_said(), QStringList{"open-meteo"});
    }

    // MET's weather is kept across a restart with its source, and read back
    // by MET's reader: with both down after it, that weather is served, on
    // the place's days.
    void met_s_weather_across_a_restart()
    {
        QTemporaryDir state;
        QVERIFY(state.isValid());
        start_gateway(QString::fromLatin1(met_default_contact), state.path());
        forecast_host->forecast_mode = Mode::Failing;
        const S6_Reply first = ask();
        QCOMPARE(now_text(first, "tmp"), QStringLiteral("30"));
        QVERIFY(!gateway->flush_memory());

        start_gateway(QString::fromLatin1(met_default_contact), state.path());
        met->mode = Fake_Met_Norway::Mode::Failing;
        advance(11 * minute_ms);
        const S6_Reply again = ask();
        QCOMPARE(again.status, QStringLiteral("ok"));
        QCOMPARE(again.update_loc, first.update_loc);
        QCOMPARE(now_text(again, "tmp"), QStringLiteral("30"));
        verify_days(ask(s6::forecast_path), "Asia/Shanghai", *wall_ms);
        QCOMPARE(met->forecasts(), 2);
    }

    // Without a User-Agent to send, MET is never asked: the contact that
    // makes none leaves the gateway with Open-Meteo alone.
    void no_user_agent_no_request()
    {
        start_gateway(QString());
        forecast_host->forecast_mode = Mode::Unavailable;
        QCOMPARE(ask().http_status, 503);
        advance(31 * second_ms);
        QCOMPARE(ask(s6::forecast_path).http_status, 503);
        settle(200);
        QCOMPARE(met->forecasts(), 0);
        QCOMPARE(forecast_host->forecasts(), 2);
    }

    // The service program under libfaketime, Open-Meteo's forecast down from
    // 23:50 in Shanghai: MET's weather is served before the midnight and
    // after it on the new date's days, from the same MET reply while its
    // Expires holds; the log says once that MET serves, and once that
    // Open-Meteo does again.
    void across_midnight_through_the_service()
    {
        QVERIFY2(!faketime_library().isEmpty(), "libfaketime is not installed (scripts/deps.sh test)");
        Moved_Clock clock;
        clock.move_to(next_local("Asia/Shanghai", QStringLiteral("23:50"), clock.wall()));
        const auto wall = [&clock] { return clock.wall(); };
        forecast_host->wall_clock = wall;
        forecast_host->forecast_mode = Mode::Unavailable;
        met = std::make_unique<Fake_Met_Norway>(Fake_Met_Norway::upstream_files(), wall);
        QTemporaryDir state;
        // The service's CA made now: one made on the moved clock would not
        // be valid yet for this side.
        Tls_Files files;
        const Local_Ca_Outcome ca = ensure_local_ca(ca_folder(state.path()), &files);
        QVERIFY2(ca.ready, qPrintable(ca.line));
        Service_Process service;
        QString origin;
        QVERIFY(start_live(service, nam, state.path(), forecast_origin, &origin, QString(), clock.env(),
                           {QStringLiteral("--met-base"), met->origin()}));
        const S6_Reply before = ask_s6(nam, origin, QStringLiteral("beijing"));
        QCOMPARE(before.status, QStringLiteral("ok"));
        QCOMPARE(now_text(before, "cond_txt"), QStringLiteral("小雨"));
        verify_utc(before, "Asia/Shanghai");
        verify_days(ask_s6(nam, origin, QStringLiteral("beijing"), s6::forecast_path), "Asia/Shanghai",
                    clock.wall());
        QCOMPARE(met->forecasts(), 1);

        clock.move_by(15 * minute_ms); // 00:05
        const S6_Reply after = ask_s6(nam, origin, QStringLiteral("beijing"));
        QCOMPARE(after.status, QStringLiteral("ok"));
        QVERIFY2(after.update_loc.endsWith(QLatin1String(" 00:00")), qPrintable(after.update_loc));
        verify_days(ask_s6(nam, origin, QStringLiteral("beijing"), s6::forecast_path), "Asia/Shanghai",
                    clock.wall());
        QCOMPARE(met->forecasts(), 1);

        forecast_host->forecast_mode = Mode::Healthy;
        clock.move_by(11 * minute_ms);
        QCOMPARE(ask_s6(nam, origin, QStringLiteral("beijing")).status, QStringLiteral("ok"));
        QCOMPARE(met->forecasts(), 1);
        service.process().terminate();
        QVERIFY(wait_until([&] { return service.process().state() == QProcess::NotRunning; }, 10000));
        const QByteArray err = service.process().readAllStandardError();
        QCOMPARE(err.count("weather from MET Norway (Open-Meteo: HTTP status 503)"), 1);
        QCOMPARE(err.count("weather from "), 2);
        QVERIFY2(err.indexOf("weather from MET Norway") < err.indexOf("weather from Open-Meteo"),
                 err.constData());
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Met)
#include "test_gateway_met.moc"
