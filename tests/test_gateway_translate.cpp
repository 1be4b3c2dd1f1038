// SPDX-License-Identifier: MIT
// The gateway's translation of the live source into s6: the three tables,
// the small conversions, whole replies read back with the program's own
// readers, and the days chosen by date: around a place's midnight, in
// half-hour zones as Open-Meteo dates them, and for a forecast kept across
// a midnight or a sleep.
#include "core/reply_readers.h"
#include "live/gateway_caches.h"
#include "live/gateway_translate.h"
#include "mock/fake_open_meteo.h"
#include "live/place_choice.h"
#include "util/json_edit.h"
#include "util/test_data.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

// Stands for a speed or direction that is no number. The tables below expect the force -1 and an
// empty sector for it.
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

Gateway_Place shanghai()
{
    return read_search(open_meteo_fixture("search_shanghai.json")).candidates.value(0).place;
}

// The rainy forecast fixture with one value replaced ("current.time",
// "daily.weather_code.2"), or a member removed when value is undefined.
QByteArray forecast_with(const char *path, const QJsonValue &value)
{
    // Starts from the fixture's own bytes on each call, so the edit of one row never carries over
    // into the next. The path is a Latin-1 string; text beyond that, such as the degree sign, goes
    // in through value.
    return testsupport::edit_json(open_meteo_fixture("forecast_shanghai.json"), QLatin1String(path), value);
}

// Both s6 bodies of a forecast reply for its own date, as when it was
// fetched.
S6_Bodies translate(const Gateway_Place &place, const QByteArray &forecast_body)
{
    const std::optional<Weather_Record> record = read_open_meteo(forecast_body);
    return record ? s6_bodies(place, *record, record->local_date) : S6_Bodies{};
}

// The WMO table as the README gives it to users: code -> word, and the
// word of any other code under -1.
QHash<int, QString> documented_wmo_words()
{
    const QString readme = QString::fromUtf8(testsupport::test_data(QStringLiteral("../../README.md")));
    const int start = readme.indexOf(QStringLiteral("| WMO code | shown as |"));
    QHash<int, QString> words;
    if (start < 0)
        return words;
    static const QRegularExpression row(QStringLiteral(R"(^\| ([^|]+) \| (\S+) \|$)"));
    for (const QString &line : readme.mid(start).split(QLatin1Char('\n')).mid(2)) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch())
            break;
        const QString codes = match.captured(1);
        if (codes == QLatin1String("any other"))
            words.insert(-1, match.captured(2));
        for (const QString &code : codes.split(QStringLiteral(", ")))
            if (codes != QLatin1String("any other"))
                words.insert(code.toInt(), match.captured(2));
    }
    return words;
}

// A place's local wall time ("2027-01-04 00:30" in Asia/Kathmandu) as ms
// since the epoch.
qint64 wall_at(const QByteArray &zone, const QString &local)
{
    const QDate date = QDate::fromString(local.left(10), Qt::ISODate);
    const QTime time = QTime::fromString(local.mid(11), QStringLiteral("HH:mm"));
    return QDateTime(date, time, QTimeZone(zone)).toMSecsSinceEpoch();
}

Gateway_Place place_in(const QByteArray &zone)
{
    Gateway_Place place;
    place.name = QString::fromLatin1(zone);
    place.timezone = QString::fromLatin1(zone);
    return place;
}

// The two small conversions, each from text.
enum class Conversion { Whole_Degrees, Local_Time };

} // namespace

// QTest keeps column values in its own typed table, so addColumn and QFETCH need these enums known
// to the meta-type system. The macro has to stand outside any namespace and after the enum is
// defined, which is why it follows the closing brace above.
Q_DECLARE_METATYPE(Place_Lookup)
Q_DECLARE_METATYPE(Conversion)

class Test_Gateway_Translate : public QObject
{
    Q_OBJECT

private slots:
    // The words the retired service used, which the window's rain test
    // knows, as the README's table promises them: every code from -1 to 100.
    void wmo_codes_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        const QHash<int, QString> documented = documented_wmo_words();
        QVERIFY2(documented.size() > 20 && documented.contains(-1), "the README's WMO table is not found");
        for (int code = -1; code <= 100; ++code)
            QTest::addRow("%d", code) << code << documented.value(code, documented.value(-1));
    }
    void wmo_codes()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(condition_text(code), text);
    }

    // Both sides of every WMO band edge, as Open-Meteo sends speeds: km/h with
    // one decimal. Some sit exactly on a half tenth of m/s (0.9, 38.7, 74.7).
    void beaufort_data()
    {
        QTest::addColumn<double>("km_per_hour");
        QTest::addColumn<int>("force");
        // The comments give the speeds in m/s rounded to one decimal, since the bands are told
        // apart by tenths: 5.5 km/h is 1.53 m/s, taken as 1.5 and still force 1, while 5.6 is
        // 1.56, taken as 1.6 and so force 2. Values such as 38.7 and 3.6 have no exact binary
        // form, so a plain division may land a hair to either side of 10.75; these rows hold the
        // result to the upper side.
        const struct
        {
            double below; // the last speed of the lower force
            double above; // the first speed of the higher force
            int force;    // the higher force
        } edges[] = {
            {0.8, 0.9, 1},     // 0.2 | 0.3 m/s (0.25 rounds up)
            {5.5, 5.6, 2},     // 1.5 | 1.6
            {12.0, 12.1, 3},   // 3.3 | 3.4
            {19.6, 19.7, 4},   // 5.4 | 5.5
            {28.6, 28.7, 5},   // 7.9 | 8.0
            {38.6, 38.7, 6},   // 10.7 | 10.8 (10.75 rounds up)
            {49.8, 49.9, 7},   // 13.8 | 13.9
            {61.7, 61.8, 8},   // 17.1 | 17.2
            {74.6, 74.7, 9},   // 20.7 | 20.8 (20.75 rounds up)
            {88.0, 88.1, 10},  // 24.4 | 24.5
            {102.4, 102.5, 11}, // 28.4 | 28.5
            {117.5, 117.6, 12}, // 32.6 | 32.7
        };
        // Each edge gives two rows. {12.0, 12.1, 3} becomes 12 with force 2 and 12.1 with force 3,
        // so a band moved by a single tenth of km/h at either side fails a row.
        for (const auto &edge : edges) {
            QTest::addRow("%g", edge.below) << edge.below << edge.force - 1;
            QTest::addRow("%g", edge.above) << edge.above << edge.force;
        }
        // Speeds once given one force too many.
        QTest::newRow("5.4") << 5.4 << 1;
        // 11.4 km/h is 3.17 m/s, taken as 3.2, which is under the 3.4 where force 3 begins.
        QTest::newRow("11.4") << 11.4 << 2;
        QTest::newRow("117.4") << 117.4 << 11;
        QTest::newRow("calm") << 0.0 << 0;
        // The conversion itself answers 0 below zero. A negative speed in a forecast is refused
        // all the same, as the row "day after's wind negative" in missing_values_data() shows, so
        // this 0 is not what gets sent.
        QTest::newRow("negative") << -3.0 << 0;
        // The scale stops at 12, however high the speed.
        QTest::newRow("hurricane") << 300.0 << 12;
        // -1 lies outside the scale from 0 to 12, so a speed that is no number can't be mistaken
        // for calm.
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
        // Eight sectors of 45 degrees, each centred on its compass point and owning its lower
        // edge: 22.4 is still north, 22.5 already north-east. North spans the zero, from 337.5 up
        // to 22.5. Angles outside one turn are wrapped first: -45 counts as 315, north-west, and
        // 810 is two turns plus 90, east.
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
        // QString compares a null and an empty string as equal, so this row accepts either one.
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
        QTest::addColumn<Conversion>("conversion");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output"); // "-" for none
        const auto degrees = Conversion::Whole_Degrees;
        const auto time = Conversion::Local_Time;
        // Degrees are rounded to the nearest whole number, not cut off: 7.6 gives 8, where
        // dropping the decimals would give 7.
        QTest::newRow("warm") << degrees << "7.6" << "8";
        QTest::newRow("frost") << degrees << "-2.4" << "-2";
        QTest::newRow("half up") << degrees << "2.5" << "3";
        // Halves go away from zero on both sides, so 2.5 gives 3 and -2.5 gives -3. Rounding by
        // adding 0.5 and taking the floor would give -2 here.
        QTest::newRow("half down") << degrees << "-2.5" << "-3";
        // Rounding -0.4 as a double gives a negative zero, which can print as "-0"; the text has
        // to be a plain "0".
        QTest::newRow("no minus zero") << degrees << "-0.4" << "0";
        // 1e30 is far beyond what even a 64-bit integer holds, so there must be no result rather
        // than an overflowed number.
        QTest::newRow("absurd") << degrees << "1e30" << "-";
        QTest::newRow("minutes") << time << "2026-12-15T12:15" << "2026-12-15 12:15";
        // Seconds are cut, not rounded: 07:05:59 stays 07:05.
        QTest::newRow("seconds") << time << "2026-12-15T07:05:59" << "2026-12-15 07:05";
        // Only the form with a T between date and time is accepted, even though the output itself
        // uses a space.
        QTest::newRow("space") << time << "2026-12-15 12:15" << "-";
        // The right shape is not enough. February has no 30th and, in the next row, a day has no
        // hour 25, so both give no result.
        QTest::newRow("no date") << time << "2026-02-30T12:15" << "-";
        QTest::newRow("no time") << time << "2026-12-15T25:00" << "-";
        QTest::newRow("empty") << time << "" << "-";
    }
    void conversions()
    {
        QFETCH(Conversion, conversion);
        QFETCH(QString, input);
        QFETCH(QString, output);
        // Stays empty when the conversion refuses its input, and the comparison below then turns
        // it into the dash of the table.
        std::optional<QString> got;
        switch (conversion) {
        case Conversion::Whole_Degrees: got = whole_degrees(input.toDouble()); break;
        case Conversion::Local_Time: got = s6_local_time(input); break;
        }
        QCOMPARE(got.value_or(QStringLiteral("-")), output);
    }

    void places_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Place_Lookup>("lookup");
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("latitude");
        QTest::addColumn<QString>("country"); // empty when the place has none
        QTest::addColumn<QString>("admin1");
        QTest::addColumn<QString>("timezone");
        const auto found = Place_Lookup::Found;
        const auto none = Place_Lookup::No_Match;
        const auto bad = Place_Lookup::Bad_Reply;
        QTest::newRow("found") << open_meteo_fixture("search_shanghai.json") << found << "上海"
                               << 31.22222 << "中国" << "上海" << "Asia/Shanghai";
        QTest::newRow("pretty, escaped, without country, admin1 and timezone")
            << open_meteo_fixture("search_pretty_minimal.json") << found << "黄岩" << 28.64 << ""
            << "" << "";
        QTest::newRow("no results member") << open_meteo_fixture("search_none.json") << none;
        QTest::newRow("empty results") << QByteArray(R"({"results":[]})") << none;
        QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << bad;
        QTest::newRow("a member repeated")
            << QByteArray(R"({"results":[],"results":[{"name":"x","latitude":1,"longitude":1}]})") << bad;
        QTest::newRow("error reply") << open_meteo_fixture("error_400.json") << bad;
        QTest::newRow("results not a list") << QByteArray(R"({"results":{}})") << bad;
        QTest::newRow("place not an object") << QByteArray(R"({"results":[1]})") << bad;
        QTest::newRow("no latitude")
            << QByteArray(R"({"results":[{"name":"x","longitude":1}]})") << bad;
        QTest::newRow("null latitude")
            << QByteArray(R"({"results":[{"name":"x","latitude":null,"longitude":1}]})") << bad;
        QTest::newRow("latitude as text")
            << QByteArray(R"({"results":[{"name":"x","latitude":"1","longitude":1}]})") << bad;
        QTest::newRow("latitude beyond the pole")
            << QByteArray(R"({"results":[{"name":"x","latitude":91,"longitude":1}]})") << bad;
        QTest::newRow("blank name")
            << QByteArray(R"({"results":[{"name":" ","latitude":1,"longitude":1}]})") << bad;
    }
    void places()
    {
        QFETCH(QByteArray, body);
        QFETCH(Place_Lookup, lookup);
        const Search_Reply reply = read_search(body);
        QCOMPARE(reply.lookup, lookup);
        if (lookup != Place_Lookup::Found)
            return;
        const Gateway_Place place = reply.candidates.value(0).place;
        QFETCH(QString, name);
        QFETCH(double, latitude);
        QFETCH(QString, country);
        QFETCH(QString, admin1);
        QFETCH(QString, timezone);
        QCOMPARE(place.name, name);
        QCOMPARE(place.latitude, latitude);
        QCOMPARE(place.country, country);
        QCOMPARE(place.admin1, admin1);
        QCOMPARE(place.timezone, timezone);
        // What a place lacks is left out of the s6 replies, not sent empty.
        const auto bodies = translate(place, open_meteo_fixture("forecast_shanghai.json"));
        QVERIFY(bodies.now);
        const QJsonObject basic
            = reply_element(*bodies.now)->value(QLatin1String("basic")).toObject();
        QCOMPARE(basic.contains(QLatin1String("cnty")), !country.isEmpty());
        QCOMPARE(basic.contains(QLatin1String("admin_area")), !admin1.isEmpty());
        QCOMPARE(basic.contains(QLatin1String("tz")), !timezone.isEmpty());
        QVERIFY(!bodies.now->contains("\"\""));
    }

    // The translated replies pass the program's own readers, giving the lines
    // the window will show, and carry the time in the place's zone and in UTC.
    void replies_read_by_the_program_data()
    {
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<QByteArray>("forecast");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("now_line");
        QTest::addColumn<QString>("tomorrow");
        QTest::addColumn<QString>("day_after");
        const Shown_Weather rainy = shown_for_shanghai();
        const Shown_Weather dry = shown_for_beijing();
        QTest::newRow("rainy") << open_meteo_fixture("search_shanghai.json")
                               << open_meteo_fixture("forecast_shanghai.json") << rainy.city
                               << rainy.now << rainy.tomorrow << rainy.day_after;
        QTest::newRow("dry") << open_meteo_fixture("search_beijing.json")
                             << open_meteo_fixture("forecast_beijing.json") << dry.city << dry.now
                             << dry.tomorrow << dry.day_after;
        // Pretty-printed with \u escapes, extra variables and their units,
        // nulls among them and in today's values; speeds on band edges.
        QTest::newRow("pretty, extra variables, nulls today")
            << open_meteo_fixture("search_shanghai.json") << open_meteo_fixture("forecast_pretty_extra.json")
            << "上海" << "毛毛雨/细雨  5度  东北风  1级" << "强阵雨  -1 ~ 10度  西风 2级"
            << "雷阵雨伴有冰雹  7 ~ 13度  南风 11级";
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
        QCOMPARE(find_place(read_place_request(city), search, &place), Place_Lookup::Found);
        const auto bodies = translate(place, forecast);
        QVERIFY(bodies.now && bodies.forecast);

        const auto now_element = reply_element(*bodies.now);
        QVERIFY(now_element);
        const auto now = read_now(*now_element);
        QVERIFY(now);
        QCOMPARE(now->city, city);
        QCOMPARE(now->time, QStringLiteral("2026-12-15 12:15"));
        QCOMPARE(now->line, now_line);

        const auto forecast_element = reply_element(*bodies.forecast);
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
        QCOMPARE(forecast_element->value(QLatin1String("daily_forecast"))
                     .toArray().at(0).toObject().value(QLatin1String("date")).toString(),
                 QStringLiteral("2026-12-15"));
        // Both bodies say when, as the retired service did: the place's
        // time and UTC (+8 hours in Shanghai).
        for (const auto &element : {*now_element, *forecast_element}) {
            const QJsonObject update = element.value(QLatin1String("update")).toObject();
            QCOMPARE(update.value(QLatin1String("loc")).toString(), QStringLiteral("2026-12-15 12:15"));
            QCOMPARE(update.value(QLatin1String("utc")).toString(), QStringLiteral("2026-12-15 04:15"));
        }
    }

    // Open-Meteo dates its first daily entry at the zone's offset cut to
    // whole hours, so in a half-hour zone it is yesterday or tomorrow for
    // part of each day; the days shown follow the reply's own current time.
    // The reply is made as the stand-in makes it, with seven days.
    void days_by_date_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("local");      // the place's wall time when asked
        QTest::addColumn<QString>("first_day");  // Open-Meteo's daily.time[0]
        QTest::addColumn<QString>("tomorrow");
        QTest::newRow("Kathmandu 00:30, first day yesterday")
            << QByteArray("Asia/Kathmandu") << "2027-01-04 00:30" << "2027-01-03" << "2027-01-05";
        QTest::newRow("Kathmandu 00:45") << QByteArray("Asia/Kathmandu") << "2027-01-04 00:45"
                                         << "2027-01-04" << "2027-01-05";
        QTest::newRow("St. John's 23:40, first day tomorrow")
            << QByteArray("America/St_Johns") << "2027-01-04 23:40" << "2027-01-05" << "2027-01-05";
        QTest::newRow("St. John's 23:20") << QByteArray("America/St_Johns") << "2027-01-04 23:20"
                                          << "2027-01-04" << "2027-01-05";
        QTest::newRow("Kolkata 00:15") << QByteArray("Asia/Kolkata") << "2027-01-04 00:15"
                                       << "2027-01-03" << "2027-01-05";
        QTest::newRow("Tehran 00:10") << QByteArray("Asia/Tehran") << "2027-01-04 00:10"
                                      << "2027-01-03" << "2027-01-05";
        QTest::newRow("Shanghai 00:05") << QByteArray("Asia/Shanghai") << "2027-01-04 00:05"
                                        << "2027-01-04" << "2027-01-05";
        QTest::newRow("Shanghai 23:59") << QByteArray("Asia/Shanghai") << "2027-01-04 23:59"
                                        << "2027-01-04" << "2027-01-05";
    }
    void days_by_date()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, local);
        QFETCH(QString, first_day);
        QFETCH(QString, tomorrow);
        const QByteArray reply
            = open_meteo_forecast_at(open_meteo_fixture("forecast_beijing.json"), wall_at(zone, local), zone, 7);
        const QJsonArray reply_days = QJsonDocument::fromJson(reply).object()
                                          .value(QLatin1String("daily")).toObject()
                                          .value(QLatin1String("time")).toArray();
        QCOMPARE(reply_days.at(0).toString(), first_day);

        const auto bodies = translate(place_in(zone), reply);
        QVERIFY(bodies.now && bodies.forecast);
        const auto element = reply_element(*bodies.forecast);
        QVERIFY(element);
        QCOMPARE(element->value(QLatin1String("daily_forecast")).toArray().at(0).toObject()
                     .value(QLatin1String("date")).toString(), local.left(10));
        // Each row carries its own date's values: the fixture's three days
        // in turn from Open-Meteo's first day.
        const Shown_Weather dry = shown_for_beijing();
        const QStringList lines = {QStringLiteral("晴  -8 ~ 3度  西北风 3级"), dry.tomorrow, dry.day_after};
        const QDate first = QDate::fromString(first_day, Qt::ISODate);
        for (int row = 1; row <= 2; ++row) {
            const QDate date = QDate::fromString(tomorrow, Qt::ISODate).addDays(row - 1);
            const auto day = read_forecast_day(*element, row);
            QVERIFY(day);
            QCOMPARE(day->date, date.toString(Qt::ISODate));
            QCOMPARE(day->line, lines.at(int(first.daysTo(date) % 3)));
        }
    }

    // The date a kept forecast is served for: the reply's own, moved on by
    // each of the place's midnights since it was fetched, counted by the
    // longer of the two clocks. A forecast whose days run out is not served.
    void date_served_data()
    {
        QTest::addColumn<QByteArray>("zone");   // the place's, as the reply gives it too
        QTest::addColumn<QString>("zone_from"); // where the date is read: "place", "reply" or "offset"
        QTest::addColumn<QString>("fetched");   // the place's wall time at the fetch
        QTest::addColumn<qint64>("steady_ms");  // then each clock moved by
        QTest::addColumn<qint64>("wall_ms");
        QTest::addColumn<QString>("served");    // the date served for; "-" none
        const qint64 minute = 60 * 1000;
        const qint64 hour = 60 * minute;
        const QByteArray shanghai("Asia/Shanghai");
        const QByteArray kathmandu("Asia/Kathmandu");
        QTest::newRow("8 minutes, before midnight")
            << shanghai << "place" << "2027-01-04 23:50" << 8 * minute << 8 * minute << "2027-01-04";
        QTest::newRow("8 minutes, across midnight")
            << shanghai << "place" << "2027-01-04 23:55" << 8 * minute << 8 * minute << "2027-01-05";
        QTest::newRow("across midnight, wall clock set back an hour")
            << shanghai << "place" << "2027-01-04 23:55" << 8 * minute << -hour << "2027-01-05";
        QTest::newRow("a 9-hour sleep the steady clock missed")
            << shanghai << "place" << "2027-01-04 22:50" << qint64(0) << 9 * hour << "2027-01-05";
        QTest::newRow("6 hours from 20:00, one midnight")
            << shanghai << "place" << "2027-01-04 20:00" << 6 * hour << 6 * hour << "2027-01-05";
        // A place given as coordinates has no zone: the reply's, or its offset.
        QTest::newRow("the reply's zone, +5:45, across midnight")
            << kathmandu << "reply" << "2027-01-04 23:50" << 11 * minute << 11 * minute << "2027-01-05";
        QTest::newRow("the reply's zone, +5:45, before midnight")
            << kathmandu << "reply" << "2027-01-04 23:40" << 11 * minute << 11 * minute << "2027-01-04";
        QTest::newRow("the reply's offset, +5:45, across midnight")
            << kathmandu << "offset" << "2027-01-04 23:50" << 11 * minute << 11 * minute << "2027-01-05";
        QTest::newRow("the reply's offset, +5:45, before midnight")
            << kathmandu << "offset" << "2027-01-04 23:40" << 11 * minute << 11 * minute << "2027-01-04";
        QTest::newRow("days run out: not served")
            << shanghai << "place" << "2027-01-04 12:00" << 6 * 24 * hour << 6 * 24 * hour << "-";
    }
    void date_served()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, zone_from);
        QFETCH(QString, fetched);
        QFETCH(qint64, steady_ms);
        QFETCH(qint64, wall_ms);
        QFETCH(QString, served);
        const qint64 wall = wall_at(zone, fetched);
        QByteArray reply = open_meteo_forecast_at(open_meteo_fixture("forecast_beijing.json"), wall, zone, 7);
        if (zone_from == QLatin1String("offset"))
            reply = testsupport::edit_json(reply, QLatin1String("timezone"), QJsonValue::Undefined);
        const auto record = read_open_meteo(reply);
        QVERIFY(record);
        const Gateway_Place place = place_in(zone_from == QLatin1String("place") ? zone : QByteArray());
        const Instant then{1000, wall};
        const Instant now{1000 + steady_ms, wall + wall_ms};
        const QDate date = served_date(place, *record, then, now);
        const auto forecast = s6_bodies(place, *record, date).forecast;
        if (served == QLatin1String("-")) {
            QVERIFY(!forecast);
            return;
        }
        QCOMPARE(date.toString(Qt::ISODate), served);
        QVERIFY(forecast);
        const auto day = read_forecast_day(*reply_element(*forecast), 1);
        QVERIFY(day);
        QCOMPARE(day->date, date.addDays(1).toString(Qt::ISODate));
    }

    // Where a missing value sits decides which body can still be sent: now
    // needs only the current values, the forecast only days 1 and 2. Whatever
    // is sent leaves the missing value out rather than writing it.
    void missing_values_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("now");
        QTest::addColumn<bool>("forecast");
        QTest::addColumn<QString>("today_lacks"); // a member left out of element 0
        const QJsonValue null(QJsonValue::Null);
        const QJsonValue gone(QJsonValue::Undefined);
        const auto with = forecast_with;
        QTest::newRow("current temperature null") << with("current.temperature_2m", null) << false << true << "";
        QTest::newRow("current weather code null") << with("current.weather_code", null) << false << true << "";
        QTest::newRow("current wind speed null") << with("current.wind_speed_10m", null) << false << true << "";
        QTest::newRow("current wind direction null") << with("current.wind_direction_10m", null) << false << true << "";
        // Without the reply's own time nothing says which of its days is today.
        QTest::newRow("current time null") << with("current.time", null) << false << false << "";
        QTest::newRow("no current block") << with("current", gone) << false << false << "";
        QTest::newRow("current block null") << with("current", null) << false << false << "";
        QTest::newRow("current temperature as text") << with("current.temperature_2m", QStringLiteral("7")) << false << true << "";
        QTest::newRow("fractional weather code") << with("current.weather_code", 61.5) << false << true << "";
        QTest::newRow("current wind in mph") << with("current_units.wind_speed_10m", QStringLiteral("mph")) << false << true << "";
        QTest::newRow("current temperature in °F") << with("current_units.temperature_2m", QStringLiteral("°F")) << false << true << "";
        QTest::newRow("no current units") << with("current_units", gone) << false << true << "";
        QTest::newRow("no UTC offset") << with("utc_offset_seconds", gone) << true << true << "";
        QTest::newRow("today's weather code null") << with("daily.weather_code.0", null) << true << true << "cond_txt_d";
        QTest::newRow("today's maximum null") << with("daily.temperature_2m_max.0", null) << true << true << "tmp_max";
        QTest::newRow("today's wind speed null") << with("daily.wind_speed_10m_max.0", null) << true << true << "wind_sc";
        QTest::newRow("today's date null") << with("daily.time.0", null) << true << true << "cond_txt_d";
        QTest::newRow("tomorrow's minimum null") << with("daily.temperature_2m_min.1", null) << true << false << "";
        QTest::newRow("tomorrow's date null") << with("daily.time.1", null) << true << false << "";
        QTest::newRow("day after's weather code null") << with("daily.weather_code.2", null) << true << false << "";
        QTest::newRow("day after's wind direction null") << with("daily.wind_direction_10m_dominant.2", null) << true << false << "";
        QTest::newRow("day after's wind negative") << with("daily.wind_speed_10m_max.2", -4) << true << false << "";
        QTest::newRow("two days only") << with("daily.weather_code", QJsonArray{61, 63}) << true << false << "";
        QTest::newRow("no daily block") << with("daily", gone) << true << false << "";
        QTest::newRow("daily maximum in °F") << with("daily_units.temperature_2m_max", QStringLiteral("°F")) << true << false << "";
        QTest::newRow("value nobody reads null") << with("current.interval", null) << true << true << "";
        QTest::newRow("error reply") << open_meteo_fixture("error_400.json") << false << false << "";
        QTest::newRow("not JSON") << QByteArray("{\"current\":") << false << false << "";
        QTest::newRow("a member repeated")
            << "{\"daily\":{}," + open_meteo_fixture("forecast_shanghai.json").mid(1) << false << false << "";
    }
    void missing_values()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, now);
        QFETCH(bool, forecast);
        QFETCH(QString, today_lacks);
        const auto bodies = translate(shanghai(), body);
        QCOMPARE(bodies.now.has_value(), now);
        QCOMPARE(bodies.forecast.has_value(), forecast);
        for (const auto &sent : {bodies.now, bodies.forecast}) {
            if (!sent)
                continue;
            for (const char *never : {"null", "nan", "NaN", "\"\""})
                QVERIFY2(!sent->contains(never), sent->constData());
        }
        if (now) {
            const auto element = reply_element(*bodies.now);
            QVERIFY(element && read_now(*element));
        }
        if (forecast) {
            const auto element = reply_element(*bodies.forecast);
            QVERIFY(element && read_forecast_day(*element, 1) && read_forecast_day(*element, 2));
            const QJsonObject today
                = element->value(QLatin1String("daily_forecast")).toArray().at(0).toObject();
            QVERIFY(!today.isEmpty());
            if (!today_lacks.isEmpty())
                QVERIFY(!today.contains(today_lacks));
        }
    }
};

// Builds a main() around a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(Test_Gateway_Translate)
#include "test_gateway_translate.moc"
