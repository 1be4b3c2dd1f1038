// SPDX-License-Identifier: MIT
// MET Norway's compact forecast read into the live source's record (the
// symbol words, the days by the place's own date whatever its offset, the
// day's rules), and MET's terms as a rule: Expires, If-Modified-Since, the
// rate and the User-Agent. Pure: no network, clocks handed in.
#include "live/met_norway.h"
#include "live/met_upstream.h"
#include "mock/fake_met_norway.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

#include <functional>

namespace {

Gateway_Place place_in(const char *zone)
{
    Gateway_Place place;
    place.name = QStringLiteral("某地");
    place.latitude = 39.9075;
    place.longitude = 116.3972;
    place.timezone = QLatin1String(zone);
    return place;
}

QDateTime utc(const char *iso)
{
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODate).toUTC();
}

// Hourly steps from first, each made by weather from its time.
QVector<Met_Step> hourly(const QDateTime &first, int hours,
                         const std::function<void(Met_Step *)> &weather = {})
{
    QVector<Met_Step> steps;
    for (int i = 0; i < hours; ++i) {
        Met_Step step;
        step.time = first.addSecs(3600 * i);
        step.temperature = 1;
        step.wind_speed = 2;
        step.wind_from = 90;
        step.symbol_1h = QStringLiteral("cloudy");
        step.symbol_6h = QStringLiteral("cloudy");
        if (weather)
            weather(&step);
        steps.append(step);
    }
    return steps;
}

std::optional<Weather_Record> read(const char *zone, const QVector<Met_Step> &steps)
{
    return read_met_forecast(place_in(zone), met_compact_body(steps, steps.value(0).time),
                             steps.value(0).time.toMSecsSinceEpoch());
}

QString text(const QJsonObject &element, const char *member)
{
    return element.value(QLatin1String(member)).toString();
}

// A reply MET would send, with the server's Date and Expires.
Https_Get::Result reply(int status, qint64 date, qint64 expires, const QByteArray &modified,
                        const QByteArray &body = "{}")
{
    Https_Get::Result result;
    result.outcome = Https_Get::Outcome::Complete;
    result.http_status = status;
    result.body = status == 200 ? body : QByteArray();
    result.headers = {{"Date", http_date(date)}, {"Expires", http_date(expires)}};
    if (!modified.isEmpty())
        result.headers.append({"Last-Modified", modified});
    return result;
}

constexpr qint64 minute = 60 * 1000;
const qint64 t0_wall = utc("2027-01-04T09:00:00Z").toMSecsSinceEpoch();

Instant at(qint64 steady, qint64 wall_offset = 0)
{
    return Instant{steady, t0_wall + steady + wall_offset};
}

} // namespace

class Test_Met_Norway : public QObject
{
    Q_OBJECT

private slots:
    // The same words as the WMO codes; the variants of day, night and
    // polar twilight read past; sleet in the retired service's word.
    void symbols_data()
    {
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("words");
        const struct
        {
            const char *symbol;
            const char *words;
        } rows[] = {
            {"clearsky_day", "晴"},
            {"clearsky_night", "晴"},
            {"fair_polartwilight", "晴"},
            {"partlycloudy_day", "多云"},
            {"cloudy", "阴"},
            {"fog", "雾"},
            {"lightrain", "小雨"},
            {"rain", "中雨"},
            {"heavyrain", "大雨"},
            {"lightrainshowers_day", "阵雨"},
            {"rainshowers_night", "阵雨"},
            {"heavyrainshowers_polartwilight", "强阵雨"},
            {"lightrainandthunder", "雷阵雨"},
            {"heavyrainshowersandthunder_day", "雷阵雨"},
            {"snowandthunder", "雷阵雨"},
            {"lightssleetshowersandthunder_night", "雷阵雨"},
            {"sleet", "雨夹雪"},
            {"lightsleetshowers_day", "雨夹雪"},
            {"lightsnow", "小雪"},
            {"snow", "中雪"},
            {"heavysnow", "大雪"},
            {"snowshowers_night", "阵雪"},
            {"heavysnowshowers_day", "阵雪"},
            // Not MET's codes, or not whole ones.
            {"", "未知"},
            {"Rain", "未知"},
            {"rain_dusk", "未知"},
            {"rain_day_night", "未知"},
            {"andthunder", "未知"},
            {"fogandthunder", "未知"},
            {"_day", "未知"},
        };
        for (const auto &row : rows)
            QTest::newRow(*row.symbol ? row.symbol : "(empty)")
                << QString::fromLatin1(row.symbol) << QString::fromUtf8(row.words);
    }
    void symbols()
    {
        QFETCH(QString, symbol);
        QFETCH(QString, words);
        QCOMPARE(met_condition_text(symbol), words);
    }

    // Each local date's minimum and maximum, for places whose offset is not
    // whole hours too. Every date has its own extremes in its first and
    // last local hour, so days taken by UTC date, or by an offset rounded to
    // whole hours, mix two dates' values.
    void days_by_the_place_s_date_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("first");
        QTest::addColumn<QString>("local_time");
        QTest::addColumn<QString>("utc_time");
        QTest::newRow("Shanghai, 23:00") << "Asia/Shanghai" << utc("2027-01-04T15:00:00Z")
                                         << "2027-01-04 23:00" << "2027-01-04 15:00";
        QTest::newRow("Kathmandu, +5:45") << "Asia/Kathmandu" << utc("2027-01-04T18:00:00Z")
                                          << "2027-01-04 23:45" << "2027-01-04 18:00";
        QTest::newRow("Kathmandu, just after midnight") << "Asia/Kathmandu" << utc("2027-01-04T19:00:00Z")
                                                        << "2027-01-05 00:45" << "2027-01-04 19:00";
        QTest::newRow("St. John's, -3:30") << "America/St_Johns" << utc("2027-01-05T02:00:00Z")
                                           << "2027-01-04 22:30" << "2027-01-05 02:00";
        QTest::newRow("Kolkata, +5:30") << "Asia/Kolkata" << utc("2027-01-04T18:00:00Z")
                                        << "2027-01-04 23:30" << "2027-01-04 18:00";
        QTest::newRow("Kiritimati, +14") << "Pacific/Kiritimati" << utc("2027-01-04T10:00:00Z")
                                         << "2027-01-05 00:00" << "2027-01-04 10:00";
        QTest::newRow("Honolulu, -10") << "Pacific/Honolulu" << utc("2027-01-05T09:00:00Z")
                                       << "2027-01-04 23:00" << "2027-01-05 09:00";
    }
    void days_by_the_place_s_date()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, first);
        QFETCH(QString, local_time);
        QFETCH(QString, utc_time);
        const QTimeZone tz(zone.toUtf8());
        const QDate first_date = first.toTimeZone(tz).date();
        const auto record = read(zone.toUtf8().constData(), hourly(first, 72, [&](Met_Step *step) {
            const QDateTime local = step->time.toTimeZone(tz);
            const int index = int(first_date.daysTo(local.date()));
            if (local.time().hour() == 23)
                step->temperature = 10 + index;
            else if (local.time().hour() == 0)
                step->temperature = -10 - index;
        }));
        QVERIFY(record);
        QCOMPARE(record->local_time, local_time);
        QCOMPARE(record->utc_time, utc_time);
        QCOMPARE(record->local_date, first_date);
        // A last date the 72 hours do not reach the last hour of is left out.
        const QDateTime last = first.addSecs(71 * 3600).toTimeZone(tz);
        QCOMPARE(record->days.lastKey(), last.time().hour() == 23 ? last.date() : last.date().addDays(-1));
        QCOMPARE(record->days.firstKey(), first_date);
        for (int index = 1; index <= 2; ++index) {
            const QJsonObject day = record->days.value(first_date.addDays(index));
            QCOMPARE(text(day, "date"), first_date.addDays(index).toString(Qt::ISODate));
            QCOMPARE(text(day, "tmp_max"), QString::number(10 + index));
            QCOMPARE(text(day, "tmp_min"), QString::number(-10 - index));
        }
    }

    // The first step's values, wind on the same Beaufort bands as
    // Open-Meteo's (in m/s, both sides of each edge) and the same sectors.
    void now_from_the_first_step_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("force");
        QTest::addColumn<QString>("km_per_hour");
        const struct
        {
            double speed;
            int force;
            int km_per_hour;
        } rows[] = {
            {0.0, 0, 0},    {0.2, 0, 1},    {0.3, 1, 1},    {1.5, 1, 5},    {1.6, 2, 6},
            {3.3, 2, 12},   {3.4, 3, 12},   {5.4, 3, 19},   {5.5, 4, 20},   {7.9, 4, 28},
            {8.0, 5, 29},   {10.7, 5, 39},  {10.8, 6, 39},  {13.8, 6, 50},  {13.9, 7, 50},
            {17.1, 7, 62},  {17.2, 8, 62},  {20.7, 8, 75},  {20.8, 9, 75},  {24.4, 9, 88},
            {24.5, 10, 88}, {28.4, 10, 102}, {28.5, 11, 103}, {32.6, 11, 117}, {32.7, 12, 118},
        };
        for (const auto &row : rows)
            QTest::addRow("%.1f m/s", row.speed)
                << row.speed << QString::number(row.force) << QString::number(row.km_per_hour);
    }
    void now_from_the_first_step()
    {
        QFETCH(double, speed);
        QFETCH(QString, force);
        QFETCH(QString, km_per_hour);
        const auto record = read("Asia/Shanghai", hourly(utc("2027-01-04T06:00:00Z"), 30, [&](Met_Step *step) {
            const bool first = step->time == utc("2027-01-04T06:00:00Z");
            step->wind_speed = first ? speed : 40;
            step->wind_from = first ? 337.6 : 90;
            step->temperature = first ? -2.5 : 5;
            step->symbol_1h = first ? QStringLiteral("rainshowers_day") : QStringLiteral("fog");
        }));
        QVERIFY(record);
        const QJsonObject expected{{"cond_txt", "阵雨"}, {"tmp", "-3"},      {"wind_deg", "338"},
                                   {"wind_dir", "北风"}, {"wind_sc", force}, {"wind_spd", km_per_hour}};
        QCOMPARE(record->now, expected);
    }

    // The day's condition is the 6-hour period starting nearest 12:00
    // local (11:45 in Kathmandu's 6-hourly part), its wind the strongest
    // instant wind with that step's direction, and 6-hour extremes count
    // for periods wholly within the day.
    void the_day_s_rules()
    {
        const QTimeZone kathmandu("Asia/Kathmandu");
        // The 6-hourly part: 00, 06, 12 and 18 UTC, 05:45, 11:45, 17:45 and
        // 23:45 local.
        QVector<Met_Step> steps;
        for (int i = 0; i < 12; ++i) {
            Met_Step step;
            step.time = utc("2027-01-04T18:00:00Z").addSecs(6 * 3600 * i);
            const int hour = step.time.toTimeZone(kathmandu).time().hour();
            step.temperature = 5;
            step.symbol_6h = hour == 11 ? QStringLiteral("heavyrain_day") : QStringLiteral("clearsky_day");
            step.wind_speed = hour == 17 ? 9.0 : 3.0;
            step.wind_from = hour == 17 ? 135 : 270;
            // 17:45 to 23:45 ends within the day; 23:45 to 05:45 does not.
            step.max_6h = hour == 17 ? 12.4 : hour == 23 ? 30.0 : 6.0;
            step.min_6h = hour == 23 ? -30.0 : 2.0;
            steps.append(step);
        }
        const auto record = read("Asia/Kathmandu", steps);
        QVERIFY(record);
        const QJsonObject day = record->days.value(QDate(2027, 1, 6));
        const QJsonObject expected{{"date", "2027-01-06"}, {"cond_txt_d", "大雨"}, {"tmp_max", "12"},
                                   {"tmp_min", "2"},       {"wind_deg", "135"},   {"wind_dir", "东南风"},
                                   {"wind_sc", "5"},       {"wind_spd", "32"}};
        QCOMPARE(day, expected);
        // No next hour in the first step: its condition is missing, the rest is there.
        QVERIFY(!record->now.contains(QLatin1String("cond_txt")));
        QCOMPARE(text(record->now, "tmp"), QStringLiteral("5"));
    }

    // What is not a forecast, or not one this place can be read in, gives
    // nothing; a value in another unit is missing, never mistranslated.
    void what_is_refused_or_missing()
    {
        const QVector<Met_Step> steps = hourly(utc("2027-01-04T06:00:00Z"), 30);
        const QByteArray good = met_compact_body(steps, steps.first().time);
        const qint64 at = steps.first().time.toMSecsSinceEpoch();
        const auto read_at = [at](const char *zone, const QByteArray &body) {
            return read_met_forecast(place_in(zone), body, at);
        };
        QVERIFY(read_at("Asia/Shanghai", good));
        for (const QByteArray &body : {QByteArray("<html>502</html>"), QByteArray("[]"),
                                       QByteArray(R"({"properties":{}})"),
                                       QByteArray(R"({"properties":{"timeseries":[]}})"),
                                       QByteArray(R"({"a":{},"a":{}})")})
            QVERIFY2(!read_at("Asia/Shanghai", body), body.constData());
        QVERIFY(!read_at("", good));
        QVERIFY(!read_at("Mars/Olympus_Mons", good));

        QJsonObject reply = QJsonDocument::fromJson(good).object();
        QJsonObject properties = reply.value("properties").toObject();
        QJsonObject meta = properties.value("meta").toObject();
        QJsonObject units = meta.value("units").toObject();
        units.insert("wind_speed", "km/h");
        units.insert("air_temperature", "fahrenheit");
        meta.insert("units", units);
        properties.insert("meta", meta);
        reply.insert("properties", properties);
        const auto record = read_at("Asia/Shanghai", QJsonDocument(reply).toJson(QJsonDocument::Compact));
        QVERIFY(record);
        QCOMPARE(record->now, (QJsonObject{{"cond_txt", "阴"}, {"wind_deg", "90"}, {"wind_dir", "东风"}}));

        // A time without its offset would be read in this machine's zone.
        QByteArray unzoned = good;
        unzoned.replace("2027-01-04T06:00:00Z", "2027-01-04T06:00:00");
        QCOMPARE(read_met_forecast(place_in("Asia/Shanghai"), unzoned, at + 3600 * 1000)->utc_time,
                 QStringLiteral("2027-01-04 07:00"));
    }

    // A reply MET still vouches for (its Expires, a 304), read again later:
    // now is the step in force then, and its date the place's date then.
    void read_again_later_data()
    {
        QTest::addColumn<QDateTime>("read_at");
        QTest::addColumn<QString>("local_time");
        QTest::addColumn<QString>("cond_txt");
        QTest::newRow("before the first step") << utc("2027-01-04T14:00:00Z") << "2027-01-04 23:00" << "阴";
        QTest::newRow("as it arrives") << utc("2027-01-04T15:00:00Z") << "2027-01-04 23:00" << "阴";
        QTest::newRow("within the hour") << utc("2027-01-04T15:59:59Z") << "2027-01-04 23:00" << "阴";
        QTest::newRow("past the place's midnight") << utc("2027-01-04T16:20:00Z") << "2027-01-05 00:00"
                                                   << "小雨";
        QTest::newRow("past the last step") << utc("2027-01-09T00:00:00Z") << "2027-01-06 22:00" << "小雨";
    }
    void read_again_later()
    {
        QFETCH(QDateTime, read_at);
        QFETCH(QString, local_time);
        QFETCH(QString, cond_txt);
        const QVector<Met_Step> steps = hourly(utc("2027-01-04T15:00:00Z"), 48, [](Met_Step *step) {
            if (step->time.time().hour() != 15)
                step->symbol_1h = QStringLiteral("lightrain");
        });
        const auto record = read_met_forecast(place_in("Asia/Shanghai"), met_compact_body(steps, steps.first().time),
                                              read_at.toMSecsSinceEpoch());
        QVERIFY(record);
        QCOMPARE(record->local_time, local_time);
        QCOMPARE(record->local_date, QDate::fromString(local_time.left(10), Qt::ISODate));
        QCOMPARE(text(record->now, "cond_txt"), cond_txt);
    }

    // ---- MET's terms

    // No request before Expires, reckoned from MET's own Date so that a
    // clock of ours off from MET's changes nothing; after it, the reply's
    // Last-Modified as If-Modified-Since; a 304 keeps the body and renews
    // its Expires; a sleep (the wall clock moved, the steady one stood)
    // counts.
    void expires_and_if_modified_since()
    {
        Met_Terms terms;
        const QString key = QStringLiteral("p");
        const QByteArray modified = "Mon, 04 Jan 2027 08:00:00 GMT";
        QVERIFY(!terms.holds(key, at(0)));
        QVERIFY(terms.if_modified_since(key).isEmpty());
        // MET's clock two hours behind ours: 30 minutes all the same.
        const qint64 met_date = t0_wall - 120 * minute;
        terms.answered(key, reply(200, met_date, met_date + 30 * minute, modified, "body 1"), at(0));
        QVERIFY(terms.holds(key, at(30 * minute - 1)));
        QVERIFY(!terms.holds(key, at(30 * minute)));
        QCOMPARE(terms.if_modified_since(key), modified);
        QCOMPARE(terms.kept(key), QByteArray("body 1"));

        const qint64 later = 31 * minute;
        terms.answered(key, reply(304, t0_wall + later, t0_wall + later + 20 * minute, {}), at(later));
        QVERIFY(terms.holds(key, at(later + 20 * minute - 1)));
        QVERIFY(!terms.holds(key, at(later + 20 * minute)));
        QCOMPARE(terms.kept(key), QByteArray("body 1"));
        QCOMPARE(terms.if_modified_since(key), modified);

        // Asleep for 25 minutes: the steady clock stood, the wall clock moved.
        QVERIFY(!terms.holds(key, Instant{later + 1, t0_wall + later + 25 * minute}));

        // What fails changes nothing kept; a new 200 replaces it.
        Https_Get::Result failed = reply(500, t0_wall, t0_wall + 60 * minute, {});
        terms.answered(key, failed, at(later + 1));
        QVERIFY(!terms.holds(key, at(later + 20 * minute)));
        QCOMPARE(terms.kept(key), QByteArray("body 1"));
        terms.answered(key, reply(200, t0_wall, t0_wall + 10 * minute, "Mon, 04 Jan 2027 09:00:00 GMT",
                                  "body 2"),
                       at(later + 2));
        QCOMPARE(terms.kept(key), QByteArray("body 2"));
        QCOMPARE(terms.if_modified_since(key), QByteArray("Mon, 04 Jan 2027 09:00:00 GMT"));
    }

    void expires_missing_or_absurd()
    {
        Met_Terms terms;
        Https_Get::Result none = reply(200, t0_wall, t0_wall, {});
        none.headers.clear();
        terms.answered(QStringLiteral("none"), none, at(0));
        QVERIFY(!terms.holds(QStringLiteral("none"), at(0)));
        terms.answered(QStringLiteral("far"), reply(200, t0_wall, t0_wall + 400LL * 24 * 60 * minute, {}), at(0));
        QVERIFY(terms.holds(QStringLiteral("far"), at(Met_Terms::max_expiry_ms - 1)));
        QVERIFY(!terms.holds(QStringLiteral("far"), at(Met_Terms::max_expiry_ms)));
    }

    // At most 20 requests in any second, overall.
    void twenty_a_second()
    {
        Met_Terms terms;
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(terms.rate_wait_ms(at(i * 10)), qint64(0));
            terms.sent(at(i * 10));
        }
        QCOMPARE(terms.rate_wait_ms(at(200)), qint64(800));
        QCOMPARE(terms.rate_wait_ms(at(1000)), qint64(0));
        terms.sent(at(1000));
        QCOMPARE(terms.rate_wait_ms(at(1000)), qint64(10));
    }

    void user_agent_data()
    {
        QTest::addColumn<QString>("contact");
        QTest::addColumn<QByteArray>("user_agent"); // empty: none, nothing is sent
        QTest::newRow("the project's address")
            << QString::fromLatin1(met_default_contact)
            << QByteArray("zorvane-weather/1.0.0 (maintainers@zorvane.invalid)");
        QTest::newRow("a page") << "https://example.invalid/contact"
                                << QByteArray("zorvane-weather/1.0.0 (https://example.invalid/contact)");
        QTest::newRow("blanks around") << "  me@example.invalid "
                                       << QByteArray("zorvane-weather/1.0.0 (me@example.invalid)");
        QTest::newRow("empty") << "" << QByteArray();
        QTest::newRow("blank") << "   " << QByteArray();
        QTest::newRow("a second header") << "me@example.invalid\r\nX-Evil: 1" << QByteArray();
        QTest::newRow("a parenthesis") << "me (really)" << QByteArray();
        QTest::newRow("a backslash") << "me\\you" << QByteArray();
        QTest::newRow("beyond ASCII") << "我@example.invalid" << QByteArray();
        QTest::newRow("over 200 characters") << QString(201, QLatin1Char('a')) << QByteArray();
    }
    void user_agent()
    {
        QFETCH(QString, contact);
        QFETCH(QByteArray, user_agent);
        QCOMPARE(met_user_agent(contact).value_or(QByteArray()), user_agent);
    }
};

QTEST_GUILESS_MAIN(Test_Met_Norway)
#include "test_met_norway.moc"
