// SPDX-License-Identifier: MIT
// Open-Meteo's limits on free use, as the gateway meets them: a host that
// answers "too many requests" (HTTP 429, or 503 with Retry-After) is asked
// nothing until the time it states, or for a minute doubling up to an hour,
// while what is remembered is served; each spell is said once. Two stand-ins
// (Fake_Open_Meteo) on 127.0.0.1 are the two hosts; both of the gateway's
// clocks are the test's. The service program says each spell once on stderr.
#include "core/reply_readers.h"
#include "live/gateway.h"
#include "mock/fake_open_meteo.h"
#include "mock/fake_s6.h"
#include "child/service_child.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <iterator>
#include <memory>
#include <optional>

using testsupport::wait_until;

namespace {

constexpr qint64 minute_ms = 60 * 1000;
constexpr qint64 hour_ms = 60 * minute_ms;
constexpr qint64 wall_start_ms = 1800000000000; // Fri, 15 Jan 2027 08:00:00 GMT

using Mode = Fake_Open_Meteo::Mode;

} // namespace

class Test_Gateway_Limits : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<qint64> mono_ms = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> wall_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Fake_Open_Meteo> search_host;
    std::unique_ptr<Fake_Open_Meteo> forecast_host;
    std::unique_ptr<Gateway> gateway;
    std::unique_ptr<QSignalSpy> refused; // upstream_refused

    S6_Answer ask(const QString &city, s6::Query query = s6::Query::Now)
    {
        std::optional<S6_Answer> answer;
        gateway->answer(query, city, [&answer](const S6_Answer &given) { answer = given; });
        if (!wait_until([&] { return answer.has_value(); }, 20000))
            return S6_Answer::refusal(s6::Status::Unknown_Location); // fails any check below
        return *answer;
    }

    QDateTime refused_until(int index) const
    {
        return refused->at(index).at(2).toDateTime();
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QDateTime>();
        test_pki();
    }

    void init()
    {
        *mono_ms = 5000000;
        *wall_ms = wall_start_ms;
        const auto clock = [c = mono_ms] { return *c; };
        search_host = std::make_unique<Fake_Open_Meteo>(Fake_Open_Meteo::upstream_files(), clock);
        forecast_host = std::make_unique<Fake_Open_Meteo>(Fake_Open_Meteo::upstream_files(), clock);
        QVERIFY(search_host->isListening() && forecast_host->isListening());
        Gateway_Settings settings;
        settings.geocoding_base = QUrl(search_host->origin());
        settings.forecast_base = QUrl(forecast_host->origin());
        settings.upstream_ca = upstream_trust();
        settings.clocks.steady = clock;
        settings.clocks.wall = [c = wall_ms] { return *c; };
        gateway = std::make_unique<Gateway>(settings);
        refused = std::make_unique<QSignalSpy>(gateway.get(), &Gateway::upstream_refused);
    }

    void cleanup()
    {
        refused.reset();
        gateway.reset();
        search_host.reset();
        forecast_host.reset();
    }

    // The forecast host refuses once Shanghai's forecast is 11 minutes old:
    // the old one is served, and that host is asked nothing until the time
    // it stated (the search host still is), then asked again.
    void refusal_spell_data()
    {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QByteArray>("retry_after");
        QTest::addColumn<qint64>("wait_ms"); // 0: no spell, an ordinary failure
        QTest::newRow("429, seconds") << Mode::Too_Many << QByteArray("120") << 2 * minute_ms;
        QTest::newRow("429, IMF-fixdate") << Mode::Too_Many << QByteArray("Fri, 15 Jan 2027 08:05:00 GMT")
                                          << 5 * minute_ms;
        QTest::newRow("429, RFC 850 date") << Mode::Too_Many
                                           << QByteArray("Friday, 15-Jan-27 08:10:00 GMT") << 10 * minute_ms;
        QTest::newRow("429, asctime date") << Mode::Too_Many << QByteArray("Fri Jan 15 08:05:00 2027")
                                           << 5 * minute_ms;
        QTest::newRow("429, a date already past: a second")
            << Mode::Too_Many << QByteArray("Fri, 15 Jan 2027 07:59:00 GMT") << qint64(1000);
        QTest::newRow("429, zero seconds: a second") << Mode::Too_Many << QByteArray("0") << qint64(1000);
        QTest::newRow("429, a week: a day at most") << Mode::Too_Many << QByteArray("604800") << 24 * hour_ms;
        QTest::newRow("429, absurdly many seconds: a day")
            << Mode::Too_Many << QByteArray("99999999999999999999999") << 24 * hour_ms;
        QTest::newRow("429, unreadable: as none") << Mode::Too_Many << QByteArray("soon") << minute_ms;
        QTest::newRow("429, none: a minute") << Mode::Too_Many << QByteArray() << minute_ms;
        QTest::newRow("503 with Retry-After") << Mode::Unavailable << QByteArray("90") << 90 * qint64(1000);
        QTest::newRow("503 without: an ordinary failure") << Mode::Unavailable << QByteArray() << qint64(0);
        QTest::newRow("500 with Retry-After: an ordinary failure") << Mode::Failing << QByteArray("90")
                                                                   << qint64(0);
    }
    void refusal_spell()
    {
        QFETCH(Mode, mode);
        QFETCH(QByteArray, retry_after);
        QFETCH(qint64, wait_ms);
        const S6_Answer first = ask(QStringLiteral("shanghai"));
        QCOMPARE(first.status, s6::Status::Ok);
        *mono_ms += 11 * minute_ms;
        forecast_host->forecast_mode = mode;
        forecast_host->retry_after = retry_after;

        // Refused: the 11-minute-old weather will do.
        const S6_Answer stale = ask(QStringLiteral("shanghai"));
        QCOMPARE(stale.status, s6::Status::Ok);
        QCOMPARE(stale.body, first.body);
        QCOMPARE(forecast_host->forecasts(), 2);
        if (wait_ms == 0) {
            QCOMPARE(refused->count(), 0);
            // Another place is asked for at once.
            QCOMPARE(ask(QStringLiteral("beijing")).status, s6::Status::No_Data);
            QCOMPARE(forecast_host->forecasts(), 3);
            return;
        }
        QCOMPARE(refused->count(), 1);
        QCOMPARE(refused->at(0).at(0).toString(),
                 QStringLiteral("127.0.0.1:%1").arg(QUrl(forecast_host->origin()).port()));
        QCOMPARE(refused->at(0).at(1).toInt(), mode == Mode::Too_Many ? 429 : 503);
        QCOMPARE(refused_until(0).toMSecsSinceEpoch(), wall_start_ms + wait_ms);

        // The search host is another host: Beijing is searched, but its
        // forecast is not asked for.
        QCOMPARE(ask(QStringLiteral("beijing")).status, s6::Status::No_Data);
        QCOMPARE(search_host->searches(), 2);
        QCOMPARE(forecast_host->forecasts(), 2);

        // Until the stated time, nothing; what is remembered is served up to
        // 6 hours old.
        *mono_ms += wait_ms - 1;
        const S6_Answer during = ask(QStringLiteral("shanghai"), s6::Query::Forecast);
        QCOMPARE(forecast_host->forecasts(), 2);
        QCOMPARE(during.status, 11 * minute_ms + wait_ms - 1 < cache_ages::stale_limit_ms
                                    ? s6::Status::Ok
                                    : s6::Status::No_Data);
        QCOMPARE(refused->count(), 1);

        *mono_ms += 1;
        forecast_host->forecast_mode = Mode::Healthy;
        QCOMPARE(ask(QStringLiteral("beijing")).status, s6::Status::Ok);
        QCOMPARE(forecast_host->forecasts(), 3);
        QCOMPARE(refused->count(), 1);
    }

    // No time stated: a minute, doubling with each refusal in a row up to an
    // hour, each spell said once; an answer ends the row.
    void wait_doubles_without_a_stated_time()
    {
        search_host->search_mode = Mode::Too_Many;
        QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::No_Data);
        const qint64 waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
        int searches = 1;
        for (int spell = 0; spell < int(std::size(waits)); ++spell) {
            const qint64 wait_ms = waits[spell] * minute_ms;
            QCOMPARE(refused->count(), spell + 1);
            QCOMPARE(refused_until(spell).toMSecsSinceEpoch(), *wall_ms + wait_ms);
            *mono_ms += wait_ms - 1;
            *wall_ms += wait_ms - 1;
            QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::No_Data);
            QCOMPARE(ask(QStringLiteral("atlantis")).status, s6::Status::No_Data);
            QCOMPARE(search_host->searches(), searches);
            *mono_ms += 1;
            *wall_ms += 1;
            QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::No_Data); // refused again
            QCOMPARE(search_host->searches(), ++searches);
        }
        // The host answers: the next refusal starts again at a minute.
        QCOMPARE(refused->count(), 9);
        *mono_ms += hour_ms;
        search_host->search_mode = Mode::Healthy;
        QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::Ok);
        search_host->search_mode = Mode::Too_Many;
        QCOMPARE(ask(QStringLiteral("beijing")).status, s6::Status::No_Data);
        QCOMPARE(refused->count(), 10);
        QCOMPARE(refused_until(9).toMSecsSinceEpoch(), *wall_ms + minute_ms);
        // A place found stays found meanwhile.
        QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::Ok);
    }

    // Several requests in flight refused together are one spell, said once.
    void refusals_in_flight_are_one_spell()
    {
        search_host->search_mode = Mode::Too_Many;
        search_host->retry_after = "30";
        search_host->delay_ms = 100; // all three are out before the first refusal
        int answered = 0;
        for (const char *city : {"shanghai", "beijing", "atlantis"})
            gateway->answer(s6::Query::Now, QLatin1String(city), [&answered](const S6_Answer &answer) {
                QCOMPARE(answer.status, s6::Status::No_Data);
                ++answered;
            });
        QVERIFY(wait_until([&] { return answered == 3; }, 20000));
        QCOMPARE(search_host->searches(), 3);
        QCOMPARE(refused->count(), 1);
        *mono_ms += 30 * 1000;
        QCOMPARE(ask(QStringLiteral("shanghai")).status, s6::Status::No_Data);
        QCOMPARE(search_host->searches(), 4);
        QCOMPARE(refused->count(), 2);
    }

    // The service program says a spell once on stderr, whether or not it
    // logs requests, and asks that host nothing meanwhile.
    void service_says_so_once_per_spell()
    {
        search_host->search_mode = Mode::Too_Many;
        search_host->retry_after = "3600";
        Service_Child service;
        QVERIFY(service.start({QStringLiteral("--source"), QStringLiteral("open-meteo"),
                               QStringLiteral("--geocoding-base"), search_host->origin(),
                               QStringLiteral("--forecast-base"), forecast_host->origin(),
                               QStringLiteral("--upstream-ca"), test_pki().upstream_ca}));
        QNetworkAccessManager nam;
        QVERIFY(service.trust_its_ca(nam));
        for (const char *city : {"shanghai", "beijing", "shanghai"}) {
            const QUrl url = QUrl::fromEncoded(
                s6::request_url(service.origin, s6::now_path, QLatin1String(city), test_key())
                    .toUtf8(),
                QUrl::StrictMode);
            Https_Get get(nam, url);
            QCOMPARE(get.run().http_status, 503);
        }
        QCOMPARE(search_host->searches(), 1);
        service.process.terminate();
        QVERIFY(wait_until([&] { return service.process.state() == QProcess::NotRunning; }, 10000));
        const QByteArray err = service.process.readAllStandardError();
        const QByteArray host = "127.0.0.1:" + QByteArray::number(QUrl(search_host->origin()).port());
        QCOMPARE(err.count("refused with HTTP 429"), 1);
        QVERIFY2(err.contains("upstream " + host + " refused with HTTP 429: asked nothing until "),
                 err.constData());
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Limits)
#include "test_gateway_limits.moc"
