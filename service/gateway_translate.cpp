#include "gateway_translate.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>

#include <cmath>

// ------------------------------------------------------------------ tables

QString wind_sector(double degrees)
{
    if (!std::isfinite(degrees))
        return QString();
    static const QString sectors[8] = {
        QStringLiteral("北风"), QStringLiteral("东北风"), QStringLiteral("东风"),
        QStringLiteral("东南风"), QStringLiteral("南风"), QStringLiteral("西南风"),
        QStringLiteral("西风"), QStringLiteral("西北风"),
    };
    double angle = std::fmod(degrees, 360.0);
    if (angle < 0)
        angle += 360.0;
    // Each sector reaches 22.5 degrees either side of its centre; a bound
    // belongs to the sector clockwise of it.
    const int index = static_cast<int>(std::floor((angle + 22.5) / 45.0)) % 8;
    return sectors[index];
}

int beaufort_force(double km_per_hour)
{
    if (std::isnan(km_per_hour))
        return -1;
    if (km_per_hour < 1.0)
        return 0;
    static const double upper_bounds[] = {5, 11, 19, 28, 38, 49, 61, 74, 88, 102, 117};
    int force = 1;
    for (double bound : upper_bounds) {
        if (km_per_hour <= bound)
            return force;
        ++force;
    }
    return 12;
}

QString condition_text(int wmo_code)
{
    struct Entry
    {
        int code;
        QString text;
    };
    static const Entry table[] = {
        {0, QStringLiteral("晴")},     {1, QStringLiteral("晴")},
        {2, QStringLiteral("多云")},   {3, QStringLiteral("阴")},
        {45, QStringLiteral("雾")},    {48, QStringLiteral("雾")},
        {51, QStringLiteral("小雨")},  {53, QStringLiteral("小雨")},
        {55, QStringLiteral("小雨")},  {61, QStringLiteral("小雨")},
        {63, QStringLiteral("中雨")},  {65, QStringLiteral("大雨")},
        {56, QStringLiteral("冻雨")},  {57, QStringLiteral("冻雨")},
        {66, QStringLiteral("冻雨")},  {67, QStringLiteral("冻雨")},
        {71, QStringLiteral("小雪")},  {77, QStringLiteral("小雪")},
        {73, QStringLiteral("中雪")},  {75, QStringLiteral("大雪")},
        {80, QStringLiteral("阵雨")},  {81, QStringLiteral("阵雨")},
        {82, QStringLiteral("暴雨")},  {85, QStringLiteral("阵雪")},
        {86, QStringLiteral("阵雪")},  {95, QStringLiteral("雷阵雨")},
        {96, QStringLiteral("雷阵雨")}, {99, QStringLiteral("雷阵雨")},
    };
    for (const Entry &entry : table) {
        if (entry.code == wmo_code)
            return entry.text;
    }
    return QStringLiteral("未知");
}

std::optional<QString> whole_degrees(double celsius)
{
    if (!std::isfinite(celsius) || std::fabs(celsius) > 200.0)
        return std::nullopt;
    return QString::number(std::lround(celsius));
}

std::optional<QString> s6_local_time(const QString &iso_minutes)
{
    // "yyyy-MM-ddTHH:mm", seconds tolerated. Date and time are read apart so
    // that no time zone of this machine (and none of its DST gaps) is involved.
    if ((iso_minutes.size() != 16 && iso_minutes.size() != 19)
        || iso_minutes.at(10) != QLatin1Char('T'))
        return std::nullopt;
    const QDate date = QDate::fromString(iso_minutes.left(10), Qt::ISODate);
    const QTime time = QTime::fromString(iso_minutes.mid(11), Qt::ISODate);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return date.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ')
        + time.toString(QStringLiteral("HH:mm"));
}

// ----------------------------------------------------------------- replies

namespace {

std::optional<QJsonObject> parse_object(const QByteArray &body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<double> number_at(const QJsonObject &object, const char *member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

std::optional<int> code_of(double value)
{
    if (value != std::floor(value) || std::fabs(value) > 1000.0)
        return std::nullopt;
    return static_cast<int>(value);
}

// The readings of one moment or one day, already in s6 words.
struct Reading
{
    QString condition;
    QString wind_dir;
    QString wind_sc;
    QString wind_deg;
    QString wind_spd;
};

std::optional<Reading> reading_of(double code, double wind_kmh, double wind_degrees)
{
    const auto wmo = code_of(code);
    const int force = beaufort_force(wind_kmh);
    const QString sector = wind_sector(wind_degrees);
    if (!wmo || force < 0 || sector.isEmpty() || wind_kmh < 0 || wind_kmh > 1000)
        return std::nullopt;
    double degrees = std::fmod(std::round(wind_degrees), 360.0);
    if (degrees < 0)
        degrees += 360.0;
    Reading reading;
    reading.condition = condition_text(*wmo);
    reading.wind_dir = sector;
    reading.wind_sc = QString::number(force);
    reading.wind_deg = QString::number(static_cast<int>(degrees));
    reading.wind_spd = QString::number(std::lround(wind_kmh));
    return reading;
}

QString coordinate(double value)
{
    return QString::number(value, 'f', 4);
}

QByteArray s6_body(const QJsonObject &element)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("HeWeather6"), QJsonArray{element}}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

Place_Lookup read_place(const QByteArray &search_body, Gateway_Place *place)
{
    const auto reply = parse_object(search_body);
    if (!reply || reply->value(QLatin1String("error")).toBool())
        return Place_Lookup::Bad_Reply;
    const QJsonValue results = reply->value(QLatin1String("results"));
    if (results.isUndefined())
        return Place_Lookup::No_Match;
    if (!results.isArray())
        return Place_Lookup::Bad_Reply;
    if (results.toArray().isEmpty())
        return Place_Lookup::No_Match;
    const QJsonValue first = results.toArray().at(0);
    if (!first.isObject())
        return Place_Lookup::Bad_Reply;
    const QJsonObject found = first.toObject();
    const QJsonValue name = found.value(QLatin1String("name"));
    const auto latitude = number_at(found, "latitude");
    const auto longitude = number_at(found, "longitude");
    if (!name.isString() || name.toString().trimmed().isEmpty() || !latitude || !longitude
        || std::fabs(*latitude) > 90.0 || std::fabs(*longitude) > 180.0)
        return Place_Lookup::Bad_Reply;
    place->name = name.toString();
    place->latitude = *latitude;
    place->longitude = *longitude;
    place->timezone = found.value(QLatin1String("timezone")).toString();
    place->country = found.value(QLatin1String("country")).toString();
    place->admin1 = found.value(QLatin1String("admin1")).toString();
    return Place_Lookup::Found;
}

std::optional<S6_Bodies> translate_weather(const Gateway_Place &place,
                                           const QByteArray &forecast_body)
{
    const auto reply = parse_object(forecast_body);
    if (!reply)
        return std::nullopt;
    const QJsonValue current_value = reply->value(QLatin1String("current"));
    const QJsonValue daily_value = reply->value(QLatin1String("daily"));
    if (!current_value.isObject() || !daily_value.isObject())
        return std::nullopt;
    const QJsonObject current = current_value.toObject();
    const QJsonObject daily = daily_value.toObject();

    // Now.
    const auto time = s6_local_time(current.value(QLatin1String("time")).toString());
    const auto temperature = number_at(current, "temperature_2m");
    const auto code = number_at(current, "weather_code");
    const auto wind_speed = number_at(current, "wind_speed_10m");
    const auto wind_direction = number_at(current, "wind_direction_10m");
    if (!time || !temperature || !code || !wind_speed || !wind_direction)
        return std::nullopt;
    const auto tmp = whole_degrees(*temperature);
    const auto now_reading = reading_of(*code, *wind_speed, *wind_direction);
    if (!tmp || !now_reading)
        return std::nullopt;

    // Three days, today first: the program shows elements 1 and 2.
    const char *const columns[] = {
        "time", "weather_code", "temperature_2m_max", "temperature_2m_min",
        "wind_speed_10m_max", "wind_direction_10m_dominant",
    };
    QJsonArray column_values[6];
    for (int c = 0; c < 6; ++c) {
        const QJsonValue column = daily.value(QLatin1String(columns[c]));
        if (!column.isArray() || column.toArray().size() < 3)
            return std::nullopt;
        column_values[c] = column.toArray();
    }
    QJsonArray days;
    for (int i = 0; i < 3; ++i) {
        const QJsonValue date_value = column_values[0].at(i);
        const QDate date = QDate::fromString(date_value.toString(), Qt::ISODate);
        if (!date_value.isString() || !date.isValid())
            return std::nullopt;
        double numbers[5];
        for (int c = 1; c < 6; ++c) {
            const QJsonValue value = column_values[c].at(i);
            if (!value.isDouble() || !std::isfinite(value.toDouble()))
                return std::nullopt;
            numbers[c - 1] = value.toDouble();
        }
        const auto tmp_max = whole_degrees(numbers[1]);
        const auto tmp_min = whole_degrees(numbers[2]);
        const auto reading = reading_of(numbers[0], numbers[3], numbers[4]);
        if (!tmp_max || !tmp_min || !reading)
            return std::nullopt;
        days.append(QJsonObject{
            {QStringLiteral("date"), date.toString(Qt::ISODate)},
            {QStringLiteral("cond_txt_d"), reading->condition},
            {QStringLiteral("tmp_max"), *tmp_max},
            {QStringLiteral("tmp_min"), *tmp_min},
            {QStringLiteral("wind_deg"), reading->wind_deg},
            {QStringLiteral("wind_dir"), reading->wind_dir},
            {QStringLiteral("wind_sc"), reading->wind_sc},
            {QStringLiteral("wind_spd"), reading->wind_spd},
        });
    }

    const QJsonObject basic{
        {QStringLiteral("location"), place.name},
        {QStringLiteral("admin_area"), place.admin1},
        {QStringLiteral("cnty"), place.country},
        {QStringLiteral("lat"), coordinate(place.latitude)},
        {QStringLiteral("lon"), coordinate(place.longitude)},
        {QStringLiteral("tz"), place.timezone},
    };
    const QJsonObject update{{QStringLiteral("loc"), *time}};
    const QJsonObject now{
        {QStringLiteral("cond_txt"), now_reading->condition},
        {QStringLiteral("tmp"), *tmp},
        {QStringLiteral("wind_deg"), now_reading->wind_deg},
        {QStringLiteral("wind_dir"), now_reading->wind_dir},
        {QStringLiteral("wind_sc"), now_reading->wind_sc},
        {QStringLiteral("wind_spd"), now_reading->wind_spd},
    };
    const QString ok = QStringLiteral("ok");
    S6_Bodies bodies;
    bodies.now = s6_body(QJsonObject{{QStringLiteral("basic"), basic},
                                     {QStringLiteral("update"), update},
                                     {QStringLiteral("status"), ok},
                                     {QStringLiteral("now"), now}});
    bodies.forecast = s6_body(QJsonObject{{QStringLiteral("basic"), basic},
                                          {QStringLiteral("update"), update},
                                          {QStringLiteral("status"), ok},
                                          {QStringLiteral("daily_forecast"), days}});
    return bodies;
}
