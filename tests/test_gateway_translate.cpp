// The gateway's translation of the live source into s6: the three tables,
// the small conversions, and whole replies read back with the program's own
// readers.
#include "gateway_translate.h"
#include "weather_logic.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

QByteArray gateway_fixture(const char *name)
{
    QFile file(QStringLiteral(GATEWAY_FIXTURES_DIR "/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    return file.readAll();
}

const double not_a_number = std::numeric_limits<double>::quiet_NaN();

Gateway_Place shanghai()
{
    Gateway_Place place;
    read_place(gateway_fixture("search_shanghai.json"), &place);
    return place;
}

// The rainy forecast fixture with one value replaced ("current/time",
// "daily/weather_code/2"), or a member removed when value is undefined.
QByteArray forecast_with(const QString &path, const QJsonValue &value)
{
    QJsonObject reply = QJsonDocument::fromJson(gateway_fixture("forecast_shanghai.json")).object();
    const QStringList parts = path.split(QLatin1Char('/'));
    if (parts.size() == 1) {
        if (value.isUndefined())
            reply.remove(parts[0]);
        else
            reply[parts[0]] = value;
    } else {
        QJsonObject group = reply[parts[0]].toObject();
        if (parts.size() == 2) {
            if (value.isUndefined())
                group.remove(parts[1]);
            else
                group[parts[1]] = value;
        } else {
            QJsonArray column = group[parts[1]].toArray();
            column[parts[2].toInt()] = value;
            group[parts[1]] = column;
        }
        reply[parts[0]] = group;
    }
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

} // namespace

class Test_Gateway_Translate : public QObject
{
    Q_OBJECT

private slots:
    void wmo_codes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        const struct
        {
            int code;
            const char *text;
        } rows[] = {
            {0, "晴"},     {1, "晴"},     {2, "多云"},   {3, "阴"},     {45, "雾"},
            {48, "雾"},    {51, "小雨"},  {53, "小雨"},  {55, "小雨"},  {61, "小雨"},
            {63, "中雨"},  {65, "大雨"},  {56, "冻雨"},  {57, "冻雨"},  {66, "冻雨"},
            {67, "冻雨"},  {71, "小雪"},  {77, "小雪"},  {73, "中雪"},  {75, "大雪"},
            {80, "阵雨"},  {81, "阵雨"},  {82, "暴雨"},  {85, "阵雪"},  {86, "阵雪"},
            {95, "雷阵雨"}, {96, "雷阵雨"}, {99, "雷阵雨"},
            // Codes the table does not name, including ones next to named ones.
            {4, "未知"},   {44, "未知"},  {50, "未知"},  {52, "未知"},  {62, "未知"},
            {94, "未知"},  {100, "未知"}, {-1, "未知"},
        };
        for (const auto &row : rows)
            QTest::addRow("%d", row.code) << row.code << QString::fromUtf8(row.text);
    }
    void wmo_codes()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(condition_text(code), text);
    }

    void beaufort_data()
    {
        QTest::addColumn<double>("km_per_hour");
        QTest::addColumn<int>("force");
        QTest::newRow("negative") << -3.0 << 0;
        QTest::newRow("calm") << 0.0 << 0;
        QTest::newRow("just below 1") << 0.99 << 0;
        // Each upper bound belongs to its force; a tenth above it is the next.
        const double bounds[] = {1, 5, 11, 19, 28, 38, 49, 61, 74, 88, 102, 117};
        for (int force = 1; force <= 11; ++force) {
            QTest::addRow("%g", bounds[force - 1] + (force == 1 ? 0.0 : 0.1))
                << bounds[force - 1] + (force == 1 ? 0.0 : 0.1) << force;
            QTest::addRow("%g", bounds[force]) << bounds[force] << force;
        }
        QTest::newRow("117.1") << 117.1 << 12;
        QTest::newRow("hurricane") << 300.0 << 12;
        QTest::newRow("NaN") << not_a_number << -1;
    }
    void beaufort()
    {
        QFETCH(double, km_per_hour);
        QFETCH(int, force);
        QCOMPARE(beaufort_force(km_per_hour), force);
    }

    void wind_sectors_data()
    {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<QString>("sector");
        const struct
        {
            double degrees;
            const char *sector;
        } rows[] = {
            {0, "北风"},      {22.4, "北风"},    {22.5, "东北风"}, {45, "东北风"},
            {67.4, "东北风"}, {67.5, "东风"},    {90, "东风"},     {112.5, "东南风"},
            {135, "东南风"},  {157.5, "南风"},   {180, "南风"},    {202.5, "西南风"},
            {225, "西南风"},  {247.5, "西风"},   {270, "西风"},    {292.5, "西北风"},
            {315, "西北风"},  {337.4, "西北风"}, {337.5, "北风"},  {359.9, "北风"},
            {360, "北风"},    {-45, "西北风"},   {810, "东风"},
        };
        for (const auto &row : rows)
            QTest::addRow("%g", row.degrees) << row.degrees << QString::fromUtf8(row.sector);
        QTest::newRow("NaN") << not_a_number << QString();
    }
    void wind_sectors()
    {
        QFETCH(double, degrees);
        QFETCH(QString, sector);
        QCOMPARE(wind_sector(degrees), sector);
    }

    void conversions_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output"); // "-" for none
        QTest::newRow("warm") << "degrees" << "7.6" << "8";
        QTest::newRow("frost") << "degrees" << "-2.4" << "-2";
        QTest::newRow("half up") << "degrees" << "2.5" << "3";
        QTest::newRow("half down") << "degrees" << "-2.5" << "-3";
        QTest::newRow("no minus zero") << "degrees" << "-0.4" << "0";
        QTest::newRow("absurd") << "degrees" << "1e30" << "-";
        QTest::newRow("minutes") << "time" << "2026-12-15T12:15" << "2026-12-15 12:15";
        QTest::newRow("seconds") << "time" << "2026-12-15T07:05:59" << "2026-12-15 07:05";
        QTest::newRow("space") << "time" << "2026-12-15 12:15" << "-";
        QTest::newRow("no date") << "time" << "2026-02-30T12:15" << "-";
        QTest::newRow("no time") << "time" << "2026-12-15T25:00" << "-";
        QTest::newRow("empty") << "time" << "" << "-";
    }
    void conversions()
    {
        QFETCH(QString, kind);
        QFETCH(QString, input);
        QFETCH(QString, output);
        const auto got = kind == QLatin1String("degrees") ? whole_degrees(input.toDouble())
                                                          : s6_local_time(input);
        QCOMPARE(got.value_or(QStringLiteral("-")), output);
    }

    void places_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("lookup");
        QTest::addColumn<QString>("name");
        const int found = int(Place_Lookup::Found);
        const int none = int(Place_Lookup::No_Match);
        const int bad = int(Place_Lookup::Bad_Reply);
        QTest::newRow("found") << gateway_fixture("search_shanghai.json") << found << "上海";
        QTest::newRow("no results member") << gateway_fixture("search_none.json") << none << "";
        QTest::newRow("empty results") << QByteArray(R"({"results":[]})") << none << "";
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << bad << "";
        QTest::newRow("error reply")
            << QByteArray(R"({"error":true,"reason":"Parameter count must be between 1 and 100."})")
            << bad << "";
        QTest::newRow("results not a list") << QByteArray(R"({"results":{}})") << bad << "";
        QTest::newRow("place not an object") << QByteArray(R"({"results":[1]})") << bad << "";
        QTest::newRow("no latitude")
            << QByteArray(R"({"results":[{"name":"x","longitude":1}]})") << bad << "";
        QTest::newRow("latitude as text")
            << QByteArray(R"({"results":[{"name":"x","latitude":"1","longitude":1}]})") << bad << "";
        QTest::newRow("latitude beyond the pole")
            << QByteArray(R"({"results":[{"name":"x","latitude":91,"longitude":1}]})") << bad << "";
        QTest::newRow("blank name")
            << QByteArray(R"({"results":[{"name":" ","latitude":1,"longitude":1}]})") << bad << "";
    }
    void places()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, lookup);
        QFETCH(QString, name);
        Gateway_Place place;
        QCOMPARE(int(read_place(body, &place)), lookup);
        if (lookup == int(Place_Lookup::Found)) {
            QCOMPARE(place.name, name);
            QCOMPARE(place.latitude, 31.22222);
            QCOMPARE(place.longitude, 121.45806);
            QCOMPARE(place.country, QStringLiteral("中国"));
        }
    }

    // The translated replies pass the program's own readers, giving the lines
    // the window will show.
    void replies_read_by_the_program_data()
    {
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<QByteArray>("forecast");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("now_line");
        QTest::addColumn<QString>("tomorrow");
        QTest::addColumn<QString>("day_after");
        QTest::newRow("rainy") << gateway_fixture("search_shanghai.json")
                               << gateway_fixture("forecast_shanghai.json") << "上海"
                               << "小雨  8度  东风  3级" << "中雨  7 ~ 11度  东南风 4级"
                               << "雷阵雨  5 ~ 12度  南风 6级";
        QTest::newRow("dry") << gateway_fixture("search_beijing.json")
                             << gateway_fixture("forecast_beijing.json") << "北京"
                             << "晴  -2度  北风  1级" << "多云  -9 ~ 1度  西北风 2级"
                             << "阴  -6 ~ 0度  东北风 0级";
    }
    void replies_read_by_the_program()
    {
        QFETCH(QByteArray, search);
        QFETCH(QByteArray, forecast);
        QFETCH(QString, city);
        QFETCH(QString, now_line);
        QFETCH(QString, tomorrow);
        QFETCH(QString, day_after);
        Gateway_Place place;
        QCOMPARE(read_place(search, &place), Place_Lookup::Found);
        const auto bodies = translate_weather(place, forecast);
        QVERIFY(bodies);

        const auto now_element = reply_element(bodies->now);
        QVERIFY(now_element);
        const auto now = read_now(*now_element);
        QVERIFY(now);
        QCOMPARE(now->city, city);
        QCOMPARE(now->time, QStringLiteral("2026-12-15 12:15"));
        QCOMPARE(now->line, now_line);

        const auto forecast_element = reply_element(bodies->forecast);
        QVERIFY(forecast_element);
        QCOMPARE(forecast_element->value(QLatin1String("daily_forecast")).toArray().size(), 3);
        const auto day1 = read_forecast_day(*forecast_element, 1);
        const auto day2 = read_forecast_day(*forecast_element, 2);
        QVERIFY(day1 && day2);
        QCOMPARE(day1->date, QStringLiteral("2026-12-16"));
        QCOMPARE(day1->line, tomorrow);
        QCOMPARE(day2->date, QStringLiteral("2026-12-17"));
        QCOMPARE(day2->line, day_after);
        // Today is there too, first, though the program skips it.
        QVERIFY(read_forecast_day(*forecast_element, 0));
    }

    // A forecast the program could not show in full is no reply at all.
    void broken_forecasts_data()
    {
        QTest::addColumn<QByteArray>("body");
        const QJsonValue gone(QJsonValue::Undefined);
        QTest::newRow("not JSON") << QByteArray("{\"current\":");
        QTest::newRow("no current") << forecast_with(QStringLiteral("current"), gone);
        QTest::newRow("no daily") << forecast_with(QStringLiteral("daily"), gone);
        QTest::newRow("current not an object")
            << forecast_with(QStringLiteral("current"), QStringLiteral("x"));
        QTest::newRow("null temperature")
            << forecast_with(QStringLiteral("current/temperature_2m"), QJsonValue::Null);
        QTest::newRow("temperature as text")
            << forecast_with(QStringLiteral("current/temperature_2m"), QStringLiteral("7"));
        QTest::newRow("fractional code")
            << forecast_with(QStringLiteral("current/weather_code"), 61.5);
        QTest::newRow("bad time")
            << forecast_with(QStringLiteral("current/time"), QStringLiteral("noon"));
        QTest::newRow("no wind direction")
            << forecast_with(QStringLiteral("current/wind_direction_10m"), gone);
        QTest::newRow("two days")
            << forecast_with(QStringLiteral("daily/weather_code"), QJsonArray{61, 63});
        QTest::newRow("null in a day")
            << forecast_with(QStringLiteral("daily/temperature_2m_min/2"), QJsonValue::Null);
        QTest::newRow("bad date")
            << forecast_with(QStringLiteral("daily/time/1"), QStringLiteral("2026-13-01"));
        QTest::newRow("negative wind")
            << forecast_with(QStringLiteral("daily/wind_speed_10m_max/1"), -4);
    }
    void broken_forecasts()
    {
        QFETCH(QByteArray, body);
        QVERIFY(!translate_weather(shanghai(), body));
    }
};

QTEST_GUILESS_MAIN(Test_Gateway_Translate)
#include "test_gateway_translate.moc"
