// SPDX-License-Identifier: MIT
// The line to MET Norway as MET meets it, through the real Upstream against
// the stand-in (Fake_Met_Norway) on 127.0.0.1, on the test's own clocks: no
// request before Expires and If-Modified-Since after it, 304 keeping what
// was kept, the User-Agent on every request or no request at all, 429 and
// 403 as refusals, at most 20 requests a second.
#include "live/met_norway.h"
#include "live/met_upstream.h"
#include "live/upstream.h"
#include "mock/fake_met_norway.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

using testsupport::settle;
using testsupport::wait_until;

namespace {

constexpr qint64 minute_ms = 60 * 1000;
constexpr qint64 wall_start_ms = 1799314800000; // Thu, 07 Jan 2027 09:40:00 GMT

Gateway_Place place(int index = 0)
{
    Gateway_Place p;
    p.name = QStringLiteral("北京");
    p.latitude = 39.907496 + index / 100.0; // more decimals than MET takes
    p.longitude = 116.397228;
    p.timezone = QStringLiteral("Asia/Shanghai");
    return p;
}

} // namespace

Q_DECLARE_METATYPE(Fake_Met_Norway::Mode)

class Test_Met_Upstream : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<qint64> steady_ms = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> wall_ms = std::make_shared<qint64>(0);
    std::unique_ptr<Fake_Met_Norway> met;
    std::unique_ptr<Upstream> upstream;
    std::unique_ptr<Met_Upstream> line;

    Clocks clocks() const
    {
        return Clocks{[s = steady_ms] { return *s; }, [w = wall_ms] { return *w; }};
    }

    void start(const QString &contact = QString::fromLatin1(met_default_contact))
    {
        line.reset();
        upstream = std::make_unique<Upstream>(
            Upstream_Settings{upstream_trust(), Fetch_Limits{}, clocks()});
        line = std::make_unique<Met_Upstream>(
            *upstream, Met_Settings{QUrl(met->origin()), contact, clocks()});
    }

    std::optional<Met_Upstream::Answer> fetch(const Gateway_Place &p = place())
    {
        std::optional<Met_Upstream::Answer> answer;
        line->fetch(p, [&answer](const Met_Upstream::Answer &given) { answer = given; });
        if (!wait_until([&] { return answer.has_value(); }, 20000))
            return std::nullopt;
        return answer;
    }

    void advance(qint64 ms)
    {
        *steady_ms += ms;
        *wall_ms += ms;
    }

private slots:
    void init()
    {
        test_pki();
        *steady_ms = 1000000;
        *wall_ms = wall_start_ms;
        met = std::make_unique<Fake_Met_Norway>(Fake_Met_Norway::upstream_files(),
                                                [w = wall_ms] { return *w; });
        QVERIFY(met->isListening());
        start();
    }
    void cleanup()
    {
        line.reset();
        upstream.reset();
        met.reset();
    }

    // One request per place per Expires; after it, If-Modified-Since with
    // the last Last-Modified, and a 304 gives back the body kept and a new
    // Expires.
    void one_request_per_expires()
    {
        met->expires_in_ms = 30 * minute_ms;
        met->modified_at = wall_start_ms - 40 * minute_ms;
        auto first = fetch();
        QVERIFY(first && first->asked && first->body);
        QCOMPARE(met->forecasts(), 1);
        const Http_Request asked = met->received.constFirst();
        QCOMPARE(asked.query, QByteArray("lat=39.9075&lon=116.3972"));
        QVERIFY(asked.header("If-Modified-Since").isEmpty());
        QVERIFY(read_met_forecast(place(), *first->body, *wall_ms));

        advance(30 * minute_ms - 1000);
        auto kept = fetch();
        QVERIFY(kept && !kept->asked);
        QCOMPARE(kept->body, first->body);
        QCOMPARE(met->forecasts(), 1);

        advance(1000);
        auto renewed = fetch();
        QVERIFY(renewed && renewed->asked);
        QCOMPARE(met->forecasts(), 2);
        QCOMPARE(met->received.last().header("If-Modified-Since"), http_date(wall_start_ms - 40 * minute_ms));
        QCOMPARE(met->not_modified, 1);
        QCOMPARE(renewed->body, first->body);

        advance(29 * minute_ms);
        QVERIFY(!fetch()->asked);
        QCOMPARE(met->forecasts(), 2);

        // MET has made a new forecast since: a 200, and it replaces what is kept.
        met->modified_at = *wall_ms;
        advance(minute_ms);
        auto fresh = fetch();
        QVERIFY(fresh && fresh->asked && fresh->body);
        QCOMPARE(met->not_modified, 1);
        QVERIFY(*fresh->body != *first->body);
    }

    // Every request names the program, its version and the contact; with a
    // contact that makes no User-Agent, nothing is ever sent.
    void the_user_agent_or_no_request()
    {
        start(QStringLiteral("ops@example.invalid"));
        QVERIFY(fetch()->body);
        QCOMPARE(met->received.constFirst().header("User-Agent"),
                 QByteArray("zorvane-weather/1.0.0 (ops@example.invalid)"));

        for (const QString &contact : {QString(), QStringLiteral("a\r\nUser-Agent: x")}) {
            start(contact);
            QVERIFY(!line->usable());
            const auto answer = fetch(place(1));
            QVERIFY(answer && !answer->asked && !answer->body);
        }
        settle(200);
        QCOMPARE(met->forecasts(), 1);
    }

    // 429 and 403 start a refusal spell, as Open-Meteo's refusals do: MET
    // is asked nothing for the place or any other until it ends; any other
    // failure does not.
    void refusals_data()
    {
        QTest::addColumn<Fake_Met_Norway::Mode>("mode");
        QTest::addColumn<bool>("refuses");
        QTest::newRow("429") << Fake_Met_Norway::Mode::Too_Many << true;
        QTest::newRow("403") << Fake_Met_Norway::Mode::Forbidden << true;
        QTest::newRow("500") << Fake_Met_Norway::Mode::Failing << false;
    }
    void refusals()
    {
        QFETCH(Fake_Met_Norway::Mode, mode);
        QFETCH(bool, refuses);
        met->mode = mode;
        const auto answer = fetch();
        QVERIFY(answer && answer->asked && !answer->body);
        QCOMPARE(upstream->refusing(QUrl(met->origin())), refuses);
        met->mode = Fake_Met_Norway::Mode::Healthy;
        const auto next = fetch(place(1));
        QVERIFY(next);
        QCOMPARE(next->asked, !refuses);
        QCOMPARE(met->forecasts(), refuses ? 1 : 2);
        if (refuses) {
            advance(Upstream::refusal_first_wait_ms);
            QVERIFY(fetch(place(1))->body);
        }
    }

    // A 203 still carries the forecast; that the version will end is said
    // once, however often MET says it.
    void deprecation_said_once()
    {
        met->mode = Fake_Met_Norway::Mode::Deprecated;
        QSignalSpy deprecated(line.get(), &Met_Upstream::deprecated);
        for (int i = 0; i < 2; ++i) {
            const auto answer = fetch(place(i));
            QVERIFY(answer && answer->asked && answer->body);
            QVERIFY(read_met_forecast(place(i), *answer->body, *wall_ms));
        }
        QCOMPARE(deprecated.count(), 1);
    }

    // 25 places at once: 20 go, the rest wait for the second to be over
    // (on the line's own steady clock, held still here).
    void twenty_a_second()
    {
        int answered = 0;
        for (int i = 0; i < 25; ++i)
            line->fetch(place(i), [&answered](const Met_Upstream::Answer &) { ++answered; });
        QVERIFY(wait_until([&] { return answered == 20; }));
        settle(1500);
        QCOMPARE(met->forecasts(), 20);
        QCOMPARE(answered, 20);
        advance(1000);
        QVERIFY(wait_until([&] { return answered == 25; }));
        QCOMPARE(met->forecasts(), 25);
    }
};

QTEST_GUILESS_MAIN(Test_Met_Upstream)
#include "test_met_upstream.moc"
