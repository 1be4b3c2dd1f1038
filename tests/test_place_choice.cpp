// SPDX-License-Identifier: MIT
// Which place a location typed means: the rule alone, on search replies
// shaped as Open-Meteo sends them (tests/data/open-meteo/search_*.json), and
// the real service program choosing the same way against the stand-in, as
// the forecast it then asks for shows.
#include "child/live_runs.h"
#include "child/service_child.h"
#include "core/reply_readers.h"
#include "live/place_choice.h"
#include "mock/fake_open_meteo.h"
#include "util/test_data.h"

#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

#include <memory>

namespace {

// What a location typed comes to: a place, or the s6 status word the
// gateway answers instead ("unknown location").
struct Outcome
{
    QString status;
    Gateway_Place place;
};

Outcome outcome_of(const QString &typed, const QByteArray &search_body)
{
    const Place_Request request = read_place_request(typed);
    if (request.kind == Place_Request::Kind::Coordinates)
        return {QStringLiteral("ok"), request.place};
    Gateway_Place place;
    if (request.kind == Place_Request::Kind::Name
        && find_place(request, search_body, &place) == Place_Lookup::Found)
        return {QStringLiteral("ok"), place};
    return {QStringLiteral("unknown location"), {}};
}

} // namespace

class Test_Place_Choice : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Fake_Open_Meteo> upstream;
    std::unique_ptr<Service_Child> service;
    QNetworkAccessManager nam;

    bool start_service()
    {
        // Refusals at once: "unknown location" is among the answers here.
        return service->start({QStringLiteral("--source"), QStringLiteral("open-meteo"),
                               QStringLiteral("--geocoding-base"), upstream->origin(),
                               QStringLiteral("--forecast-base"), upstream->origin(),
                               QStringLiteral("--upstream-ca"), test_pki().upstream_ca,
                               QStringLiteral("--refusal-delay"), QStringLiteral("0")})
            && service->trust_its_ca(nam);
    }

    // basic.lat and basic.lon of an s6 reply, as "lat,lon".
    static QString coordinates_in(const QByteArray &body)
    {
        const QJsonObject basic
            = reply_element(body).value_or(QJsonObject()).value(QLatin1String("basic")).toObject();
        return basic.value(QLatin1String("lat")).toString() + QLatin1Char(',')
            + basic.value(QLatin1String("lon")).toString();
    }

private slots:
    void initTestCase()
    {
        upstream = std::make_unique<Fake_Open_Meteo>();
        QVERIFY(upstream->isListening());
        // Any place's forecast: the service test is about where it is asked for.
        upstream->forecast_override = open_meteo_fixture("forecast_beijing.json");
        service = std::make_unique<Service_Child>();
        QVERIFY(start_service());
    }
    void cleanupTestCase()
    {
        service.reset();
        upstream.reset();
    }

    // The rule on whole replies. Latitude and longitude are those of the
    // place chosen; the hamlets, towns and namesakes each row passes over
    // come before it in the reply.
    void chooses_the_place_meant_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("latitude");
        QTest::addColumn<double>("longitude");
        const QString ok = QStringLiteral("ok");
        const QString unknown = QStringLiteral("unknown location");
        const QByteArray beijing = open_meteo_fixture("search_beijing.json");
        const QByteArray paris = open_meteo_fixture("search_paris.json");
        const QByteArray springfield = open_meteo_fixture("search_springfield_en.json");

        QTest::newRow("北京: the capital, after two hamlets of that name")
            << "北京" << beijing << ok << "北京" << 39.9075 << 116.39723;
        QTest::newRow("beijing: pinyin against Chinese names, the capital")
            << "beijing" << beijing << ok << "北京" << 39.9075 << 116.39723;
        QTest::newRow("jining: 济宁, not 集宁 nor a hamlet spelled Jining")
            << "jining" << open_meteo_fixture("search_jining.json") << ok << "济宁" << 35.405
            << 116.58139;
        QTest::newRow("xian: 西安, not a hamlet Xian nor the towns beginning with Xian")
            << "xian" << open_meteo_fixture("search_xian.json") << ok << "西安" << 34.25833
            << 108.92861;
        QTest::newRow("香港: the city, not 香港仔 nor a village 香港")
            << "香港" << open_meteo_fixture("search_hong_kong.json") << ok << "香港" << 22.27832
            << 114.17469;
        QTest::newRow("hong kong: the city, not a village spelled Hong Kong")
            << "Hong Kong" << open_meteo_fixture("search_hong_kong_latin.json") << ok << "香港"
            << 22.27832 << 114.17469;
        QTest::newRow("北京, 北京市: the municipality by its full name")
            << "北京, 北京市" << beijing << ok << "北京" << 39.9075 << 116.39723;
        QTest::newRow("北京，四川: a full-width comma, and the hamlet asked for")
            << "北京，四川" << beijing << ok << "北京" << 30.86472 << 105.53694;
        QTest::newRow("springfield, illinois: the capital of Illinois, not the larger ones")
            << "springfield, Illinois" << springfield << ok << "Springfield" << 39.80172
            << -89.64371;
        QTest::newRow("paris, us: the largest seat in the United States")
            << "paris, us" << paris << ok << "帕里斯" << 33.66094 << -95.55551;
        QTest::newRow("paris, 法国") << "paris, 法国" << paris << ok << "巴黎" << 48.85341 << 2.3488;
        QTest::newRow("a qualifier nothing matches") << "北京, 上海" << beijing << unknown;
        QTest::newRow("a state nothing matches") << "springfield, texas" << springfield << unknown;
        QTest::newRow("a qualifier without a name") << ", 北京" << beijing << unknown;
        QTest::newRow("an unusable result passed over")
            << "北京"
            << QByteArray(R"({"results":[{"id":1,"name":"北京","longitude":107.7},)"
                          R"({"id":1816670,"name":"北京","latitude":39.9075,"longitude":116.39723,)"
                          R"("feature_code":"PPLC","country_code":"CN","population":18960744}]})")
            << ok << "北京" << 39.9075 << 116.39723;

        // Coordinates: longitude first; the reply is never read.
        QTest::newRow("coordinates") << "116.40,39.90" << QByteArray() << ok << "116.40,39.90"
                                     << 39.90 << 116.40;
        QTest::newRow("coordinates, signed, spaced, full-width comma")
            << " -122.42 ， +37.77 " << QByteArray() << ok << "-122.42 ， +37.77" << 37.77 << -122.42;
        QTest::newRow("coordinates on the bounds")
            << "-180,90" << QByteArray() << ok << "-180,90" << 90.0 << -180.0;
        QTest::newRow("longitude beyond 180") << "180.01,39.90" << beijing << unknown;
        QTest::newRow("latitude beyond 90, the order mistaken") << "39.90,116.40" << beijing << unknown;
    }
    void chooses_the_place_meant()
    {
        QFETCH(QString, typed);
        QFETCH(QByteArray, reply);
        QFETCH(QString, status);
        const Outcome got = outcome_of(typed, reply);
        QCOMPARE(got.status, status);
        if (status != QLatin1String("ok"))
            return;
        QFETCH(QString, name);
        QFETCH(double, latitude);
        QFETCH(double, longitude);
        QCOMPARE(got.place.name, name);
        QCOMPARE(got.place.latitude, latitude);
        QCOMPARE(got.place.longitude, longitude);
    }

    // What the search is asked: the name part only, in Chinese unless a
    // qualifier is a Latin region or country name.
    void the_search_asked_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::newRow("a name") << " 北京 " << "北京" << "zh";
        QTest::newRow("a Chinese qualifier") << "北京，北京市" << "北京" << "zh";
        QTest::newRow("a country code") << "paris, US" << "paris" << "zh";
        QTest::newRow("a Latin state") << "springfield, illinois" << "springfield" << "en";
        QTest::newRow("two qualifiers") << "springfield, illinois, us" << "springfield" << "en";
        QTest::newRow("a trailing comma") << "北京," << "北京" << "zh";
    }
    void the_search_asked()
    {
        QFETCH(QString, typed);
        const Place_Request request = read_place_request(typed);
        QCOMPARE(request.kind, Place_Request::Kind::Name);
        QTEST(request.name, "name");
        QTEST(request.language, "language");
    }

    // The real service program: the forecast it asks for is that of the
    // place the rule chose; the place is searched once per text typed;
    // coordinates ask no search, and a qualifier no result matches no
    // forecast. Each row's place is one no earlier row fetched.
    void the_service_chooses_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("searches");
        QTest::addColumn<QString>("search"); // its query's name and language
        QTest::addColumn<QString>("forecast"); // its latitude,longitude
        QTest::addColumn<QString>("location"); // basic.location
        const QString ok = QStringLiteral("ok");
        QTest::newRow("北京, the hamlets first")
            << "北京" << ok << 1 << "北京 zh" << "39.9075,116.3972" << "北京";
        // Kept under the whole text: the capital found for 北京 is not this.
        QTest::newRow("北京，四川, after 北京")
            << "北京，四川" << ok << 1 << "北京 zh" << "30.8647,105.5369" << "北京";
        QTest::newRow("xian") << "xian" << ok << 1 << "xian zh" << "34.2583,108.9286" << "西安";
        QTest::newRow("jining") << "jining" << ok << 1 << "jining zh" << "35.4050,116.5814" << "济宁";
        QTest::newRow("香港") << "香港" << ok << 1 << "香港 zh" << "22.2783,114.1747" << "香港";
        QTest::newRow("a qualifier")
            << "springfield, illinois" << ok << 1 << "springfield en" << "39.8017,-89.6437"
            << "Springfield";
        QTest::newRow("coordinates") << "116.40,39.90" << ok << 0 << "" << "39.9000,116.4000"
                                     << "116.40,39.90";
        QTest::newRow("a qualifier with no match")
            << "北京, 上海" << "unknown location" << 1 << "北京 zh" << "" << "";
        QTest::newRow("coordinates out of range")
            << "116.40,91" << "unknown location" << 0 << "" << "" << "";
    }
    void the_service_chooses()
    {
        QFETCH(QString, typed);
        QFETCH(QString, status);
        QFETCH(int, searches);
        QFETCH(QString, search);
        QFETCH(QString, forecast);
        QFETCH(QString, location);
        upstream->clear_counts();
        const S6_Reply now = ask_s6(nam, service->origin, typed);
        QCOMPARE(now.status, status);
        // The forecast reply comes from what the first request found.
        QCOMPARE(ask_s6(nam, service->origin, typed, s6::forecast_path).status, status);
        QString searched;
        QString count;
        QString forecast_for;
        for (const Http_Request &request : upstream->received) {
            const QUrlQuery query(QString::fromUtf8(request.query));
            if (request.path == "/v1/search") {
                searched = request.query_value(QStringLiteral("name")) + QLatin1Char(' ')
                    + query.queryItemValue(QStringLiteral("language"));
                count = query.queryItemValue(QStringLiteral("count"));
            } else {
                forecast_for = query.queryItemValue(QStringLiteral("latitude")) + QLatin1Char(',')
                    + query.queryItemValue(QStringLiteral("longitude"));
            }
        }
        QCOMPARE(forecast_for, forecast);
        QCOMPARE(searched, search);
        QCOMPARE(count, searches ? QStringLiteral("10") : QString());
        QCOMPARE(upstream->searches(), searches);
        QCOMPARE(upstream->forecasts(), forecast.isEmpty() ? 0 : 1);
        if (status != QLatin1String("ok"))
            return;
        const auto element = reply_element(now.body);
        QVERIFY(element);
        QCOMPARE(element->value(QLatin1String("basic")).toObject().value(QLatin1String("location")).toString(),
                 location);
    }

    // After a restart each text typed still means the place chosen for it,
    // from the memory, without a search.
    void a_restart_keeps_each_choice()
    {
        service->service.stop();
        QVERIFY(start_service());
        upstream->clear_counts();
        const QPair<QString, QString> kept[] = {
            {QStringLiteral("北京"), QStringLiteral("39.9075,116.3972")},
            {QStringLiteral("北京，四川"), QStringLiteral("30.8647,105.5369")},
            {QStringLiteral("springfield, illinois"), QStringLiteral("39.8017,-89.6437")},
        };
        for (const auto &[typed, coordinates] : kept) {
            const S6_Reply now = ask_s6(nam, service->origin, typed);
            QCOMPARE(now.status, QStringLiteral("ok"));
            QCOMPARE(coordinates_in(now.body), coordinates);
        }
        QCOMPARE(upstream->searches(), 0);
    }
};

QTEST_GUILESS_MAIN(Test_Place_Choice)
#include "test_place_choice.moc"
