// SPDX-License-Identifier: MIT
#include "sample_source.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Answers weather queries from a constant table, with only the times and dates taken from the
// clock. Sample_Source::answer() reads the clock once and calls sample_body(), which looks up the
// city and has now_body() or forecast_body() build the part that differs. Both finish in
// weather_body(), which adds the city, the update time and the status. Local times and dates are
// worked out at UTC+8, whatever the machine's own time zone, and nothing is kept between calls.
struct Day
{
    const char *cond_code;
    const char *cond_txt;
    int tmp_min;
    int tmp_max;
    const char *wind_dir;
    // Text and not a number, since a forecast day may give a range such as 3-4.
    const char *wind_sc;
};

// One row of the table. The Chinese name, the condition texts and the wind directions are read as
// UTF-8; the other strings go through QLatin1String and must stay plain ASCII. Changing the order
// of the fields shifts the values in cities, which are given by position.
struct City
{
    // Must be lower case, because find_city() compares it with a lowered text.
    const char *latin;
    const char *chinese;
    const char *cid;
    // Coordinates are kept as text so that their digits reach the reply unchanged, with no
    // rounding.
    const char *lat;
    const char *lon;
    // Now.
    const char *cond_code;
    const char *cond_txt;
    int tmp;
    const char *wind_dir;
    const char *wind_sc;
    // Today, tomorrow, the day after.
    Day days[3];
};

// Shanghai is wet now, Beijing is dry throughout, Guangzhou turns to
// thundershowers the day after tomorrow.
const City cities[] = {
    {"beijing", "北京", "CN101010100", "39.90498734", "116.4052887", "100", "晴", -1, "西北风", "3",
     {{"100", "晴", -7, 2, "西北风", "3-4"},
      {"101", "多云", -6, 3, "北风", "1-2"},
      {"104", "阴", -5, 1, "东北风", "1-2"}}},
    {"shanghai", "上海", "CN101020100", "31.23170662", "121.47264099", "305", "小雨", 8, "东风", "2",
     {{"305", "小雨", 6, 10, "东风", "1-2"},
      {"306", "中雨", 7, 11, "东南风", "3-4"},
      {"101", "多云", 5, 12, "北风", "1-2"}}},
    {"guangzhou", "广州", "CN101280101", "23.12517738", "113.28063965", "101", "多云", 19, "南风", "2",
     {{"101", "多云", 15, 23, "南风", "1-2"},
      {"104", "阴", 16, 22, "东南风", "1-2"},
      {"302", "雷阵雨", 17, 24, "南风", "3-4"}}},
};

// The result points into the constant table, so it stays valid and is not to be freed; it is null
// for an unknown city.
const City *find_city(const QString &location)
{
    // Lowering leaves Chinese characters as they are, so one text serves both names. The ids are
    // stored with a capital CN, which is why they need the case-insensitive comparison:
    // "CN101010100" has become "cn101010100" here.
    const QString wanted = location.trimmed().toLower();
    for (const City &city : cities) {
        if (wanted == QLatin1String(city.latin) || wanted == QString::fromUtf8(city.chinese)
            || wanted.compare(QLatin1String(city.cid), Qt::CaseInsensitive) == 0)
            return &city;
    }
    return nullptr;
}

// The city's own name also fills parent_city and admin_area. The fixed tz of +8.00 has to agree
// with the 8 * 3600 seconds in update_of() and forecast_body(), so a city in another zone would
// need all three changed.
QJsonObject basic_of(const City &city)
{
    const QString name = QString::fromUtf8(city.chinese);
    return QJsonObject{
        {QStringLiteral("cid"), QLatin1String(city.cid)},
        {QStringLiteral("location"), name},
        {QStringLiteral("parent_city"), name},
        {QStringLiteral("admin_area"), name},
        {QStringLiteral("cnty"), QStringLiteral("中国")},
        {QStringLiteral("lat"), QLatin1String(city.lat)},
        {QStringLiteral("lon"), QLatin1String(city.lon)},
        {QStringLiteral("tz"), QStringLiteral("+8.00")},
    };
}

QJsonObject update_of(const QDateTime &now)
{
    // The shifted value is still marked as UTC, but its clock shows the local time, and the format
    // prints no zone. 20:30 UTC thus gives a loc of 04:30 on the next day.
    const QDateTime local = now.toUTC().addSecs(8 * 3600);
    const QString fmt = QStringLiteral("yyyy-MM-dd HH:mm");
    return QJsonObject{
        {QStringLiteral("loc"), local.toString(fmt)},
        {QStringLiteral("utc"), now.toUTC().toString(fmt)},
    };
}

// The replies carry their numbers as JSON strings, so -1 goes out as "-1".
QString num(int value)
{
    return QString::number(value);
}

// A whole s6 reply: the city, the update time, "ok" and the weather.
QByteArray weather_body(const City &city, const QDateTime &now, const QString &member,
                        const QJsonValue &weather)
{
    // The weather's key is chosen by the caller: "now" comes with an object, "daily_forecast" with
    // an array.
    return s6::envelope(QJsonObject{
        {QStringLiteral("basic"), basic_of(city)},
        {QStringLiteral("update"), update_of(now)},
        {QStringLiteral("status"), QLatin1String(s6::status_word(s6::Status::Ok))},
        {member, weather},
    });
}

QByteArray now_body(const City &city, const QDateTime &now)
{
    // The condition, the temperature and the wind's direction and scale come from the city; the
    // remaining values are shared by all rows. fl is derived as tmp minus 3, so Beijing's -1 gives
    // -4.
    const QJsonObject current{
        {QStringLiteral("cloud"), QStringLiteral("10")},
        {QStringLiteral("cond_code"), QLatin1String(city.cond_code)},
        {QStringLiteral("cond_txt"), QString::fromUtf8(city.cond_txt)},
        {QStringLiteral("fl"), num(city.tmp - 3)},
        {QStringLiteral("hum"), QStringLiteral("45")},
        {QStringLiteral("pcpn"), QStringLiteral("0.0")},
        {QStringLiteral("pres"), QStringLiteral("1024")},
        {QStringLiteral("tmp"), num(city.tmp)},
        {QStringLiteral("vis"), QStringLiteral("10")},
        {QStringLiteral("wind_deg"), QStringLiteral("315")},
        {QStringLiteral("wind_dir"), QString::fromUtf8(city.wind_dir)},
        {QStringLiteral("wind_sc"), QLatin1String(city.wind_sc)},
        {QStringLiteral("wind_spd"), QStringLiteral("14")},
    };
    return weather_body(city, now, QStringLiteral("now"), current);
}

QByteArray forecast_body(const City &city, const QDateTime &now)
{
    // The date is taken after the shift: at 17:00 UTC it is already 01:00 tomorrow in these
    // cities, and the first entry has to bear that date.
    const QDate today = now.toUTC().addSecs(8 * 3600).date();
    QJsonArray days;
    // The bound must match the size of City::days; i is both the index and the number of days
    // added to today.
    for (int i = 0; i < 3; ++i) {
        const Day &day = city.days[i];
        // A Day holds a single condition, so the day and night keys get the same code and text.
        days.append(QJsonObject{
            {QStringLiteral("cond_code_d"), QLatin1String(day.cond_code)},
            {QStringLiteral("cond_code_n"), QLatin1String(day.cond_code)},
            {QStringLiteral("cond_txt_d"), QString::fromUtf8(day.cond_txt)},
            {QStringLiteral("cond_txt_n"), QString::fromUtf8(day.cond_txt)},
            {QStringLiteral("date"), today.addDays(i).toString(Qt::ISODate)},
            {QStringLiteral("hum"), QStringLiteral("40")},
            {QStringLiteral("mr"), QStringLiteral("10:12")},
            {QStringLiteral("ms"), QStringLiteral("20:41")},
            {QStringLiteral("pcpn"), QStringLiteral("0.0")},
            {QStringLiteral("pop"), QStringLiteral("10")},
            {QStringLiteral("pres"), QStringLiteral("1025")},
            {QStringLiteral("sr"), QStringLiteral("07:31")},
            {QStringLiteral("ss"), QStringLiteral("16:51")},
            {QStringLiteral("tmp_max"), num(day.tmp_max)},
            {QStringLiteral("tmp_min"), num(day.tmp_min)},
            {QStringLiteral("uv_index"), QStringLiteral("2")},
            {QStringLiteral("vis"), QStringLiteral("20")},
            {QStringLiteral("wind_deg"), QStringLiteral("0")},
            {QStringLiteral("wind_dir"), QString::fromUtf8(day.wind_dir)},
            {QStringLiteral("wind_sc"), QLatin1String(day.wind_sc)},
            {QStringLiteral("wind_spd"), QStringLiteral("12")},
        });
    }
    return weather_body(city, now, QStringLiteral("daily_forecast"), days);
}

} // namespace

// The time is an argument, so the same query, location and time give the same body. An empty
// result means only that the city is unknown.
std::optional<QByteArray> sample_body(s6::Query query, const QString &location,
                                      const QDateTime &now)
{
    const City *city = find_city(location);
    if (!city)
        return std::nullopt;
    // Any query other than Now is answered with the forecast.
    return query == s6::Query::Now ? now_body(*city, now) : forecast_body(*city, now);
}

void Sample_Source::answer(s6::Query query, const QString &location, const Answer &answer)
{
    // One reading of the clock serves the whole body, so the update time and the first forecast
    // date cannot fall on different sides of midnight.
    const auto body = sample_body(query, location, QDateTime::currentDateTimeUtc());
    // The callback runs before this method returns, so a caller must be ready for its answer
    // during the call.
    answer(body ? S6_Answer::weather(*body) : S6_Answer::refusal(s6::Status::Unknown_Location));
}
