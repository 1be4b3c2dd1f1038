// SPDX-License-Identifier: MIT
#include "live/gateway_translate.h"

#include "core/json_guard.h"
#include "core/s6_interface.h"
#include "live/met_norway.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTime>
#include <QTimeZone>

#include <cmath>
#include <initializer_list>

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
    // Tenths of m/s, halves rounded up. Speeds come with one decimal in km/h,
    // and some of those (0.9, 2.7, 4.5 km/h...) sit exactly on a half tenth;
    // the tiny nudge keeps their binary form from rounding them down.
    const double tenths = std::floor(km_per_hour / 0.36 + 0.5 + 1e-9);
    // Upper bounds of forces 0 to 11, in tenths of m/s.
    static const double upper_bounds[] = {2, 15, 33, 54, 79, 107, 138, 171, 207, 244, 284, 326};
    int force = 0;
    for (double bound : upper_bounds) {
        if (tenths <= bound)
            return force;
        ++force;
    }
    return 12;
}

QString condition_text(int wmo_code)
{
    // The words the retired s6 service used for the same weather, so that
    // the window's rain test reads them as it read that service's.
    struct Entry
    {
        int code;
        const char *text;
    };
    static const Entry table[] = {
        {0, "晴"},          {1, "晴"},          {2, "多云"},        {3, "阴"},
        {45, "雾"},         {48, "雾"},         {51, "毛毛雨/细雨"}, {53, "毛毛雨/细雨"},
        {55, "毛毛雨/细雨"}, {56, "冻雨"},       {57, "冻雨"},       {61, "小雨"},
        {63, "中雨"},       {65, "大雨"},       {66, "冻雨"},       {67, "冻雨"},
        {71, "小雪"},       {73, "中雪"},       {75, "大雪"},       {77, "小雪"},
        {80, "阵雨"},       {81, "阵雨"},       {82, "强阵雨"},     {85, "阵雪"},
        {86, "阵雪"},       {95, "雷阵雨"},     {96, "雷阵雨伴有冰雹"}, {99, "雷阵雨伴有冰雹"},
    };
    for (const Entry &entry : table) {
        if (entry.code == wmo_code)
            return QString::fromUtf8(entry.text);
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
    // The service runs for days: a body that would make Qt's parser leak is
    // refused like any other that is not JSON.
    const std::optional<QJsonDocument> doc = parse_guarded(body);
    if (!doc || !doc->isObject())
        return std::nullopt;
    return doc->object();
}

std::optional<double> finite(const QJsonValue &value)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

std::optional<double> number_at(const QJsonObject &object, const char *member)
{
    return finite(object.value(QLatin1String(member)));
}

// The units the forecast request asks for.
enum class Unit { Celsius, Km_Per_Hour, Degrees, Wmo_Code };

QString unit_name(Unit unit)
{
    switch (unit) {
    case Unit::Celsius: return QStringLiteral("°C");
    case Unit::Km_Per_Hour: return QStringLiteral("km/h");
    case Unit::Degrees: return QStringLiteral("°");
    case Unit::Wmo_Code: return QStringLiteral("wmo code");
    }
    return QString();
}

// One block of the forecast reply ("current", or one day of "daily") with
// its units: a value is there only if it is a finite number in the unit
// asked for, so that a reply in other units is never mistranslated.
class Block
{
public:
    Block(const QJsonObject &reply, const char *block, const char *units, int day = -1)
        : values(reply.value(QLatin1String(block)).toObject())
        , unit_names(reply.value(QLatin1String(units)).toObject())
        , day(day)
    {
    }

    std::optional<double> number(const char *name, Unit unit) const
    {
        if (unit_names.value(QLatin1String(name)).toString() != unit_name(unit))
            return std::nullopt;
        return finite(raw(name));
    }

    QString text(const char *name) const { return raw(name).toString(); }

private:
    QJsonValue raw(const char *name) const
    {
        const QJsonValue value = values.value(QLatin1String(name));
        return day < 0 ? value : value.toArray().at(day);
    }

    QJsonObject values;
    QJsonObject unit_names;
    int day;
};

std::optional<QString> condition_of(std::optional<double> code)
{
    if (!code || *code != std::floor(*code) || std::fabs(*code) > 1000.0)
        return std::nullopt;
    return condition_text(static_cast<int>(*code));
}

std::optional<QString> temperature_of(std::optional<double> celsius)
{
    return celsius ? whole_degrees(*celsius) : std::nullopt;
}

// Wind speed as s6 gives it: the Beaufort force and whole km/h.
struct Speed
{
    QString force;
    QString km_per_hour;
};

std::optional<Speed> speed_of(std::optional<double> km_per_hour)
{
    if (!km_per_hour || *km_per_hour < 0 || *km_per_hour > 1000)
        return std::nullopt;
    return Speed{QString::number(beaufort_force(*km_per_hour)),
                 QString::number(std::lround(*km_per_hour))};
}

// Wind direction as s6 gives it: the sector and whole degrees in [0, 360).
struct Direction
{
    QString sector;
    QString degrees;
};

std::optional<Direction> direction_of(std::optional<double> degrees)
{
    if (!degrees)
        return std::nullopt;
    double whole = std::fmod(std::round(*degrees), 360.0);
    if (whole < 0)
        whole += 360.0;
    return Direction{wind_sector(*degrees), QString::number(static_cast<int>(whole))};
}

// Sets member only when there is a value: s6 elements leave out what is
// missing rather than carrying "null" or an empty text.
void put(QJsonObject *element, const char *member, const std::optional<QString> &value)
{
    if (value && !value->isEmpty())
        element->insert(QLatin1String(member), *value);
}

QString coordinate(double value)
{
    return QString::number(value, 'f', 4);
}

bool has_all(const QJsonObject &element, std::initializer_list<const char *> members)
{
    for (const char *member : members) {
        if (!element.contains(QLatin1String(member)))
            return false;
    }
    return true;
}

QJsonObject day_element(const QJsonObject &reply, int day)
{
    const Block daily(reply, "daily", "daily_units", day);
    QJsonObject element;
    put(&element, "cond_txt_d", condition_of(daily.number("weather_code", Unit::Wmo_Code)));
    put(&element, "tmp_max", temperature_of(daily.number("temperature_2m_max", Unit::Celsius)));
    put(&element, "tmp_min", temperature_of(daily.number("temperature_2m_min", Unit::Celsius)));
    if (const auto direction
        = direction_of(daily.number("wind_direction_10m_dominant", Unit::Degrees))) {
        element.insert(QStringLiteral("wind_deg"), direction->degrees);
        element.insert(QStringLiteral("wind_dir"), direction->sector);
    }
    if (const auto speed = speed_of(daily.number("wind_speed_10m_max", Unit::Km_Per_Hour))) {
        element.insert(QStringLiteral("wind_sc"), speed->force);
        element.insert(QStringLiteral("wind_spd"), speed->km_per_hour);
    }
    return element;
}

// "yyyy-MM-dd HH:mm" as a UTC date and time, whatever zone it was written in.
QDateTime s6_time_as_utc(const QString &text)
{
    // Read apart, as s6_local_time does: no zone of this machine involved.
    const QDate date = QDate::fromString(text.left(10), Qt::ISODate);
    const QTime time = QTime::fromString(text.mid(11), QStringLiteral("HH:mm"));
    if (text.size() != 16 || !date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, QTimeZone::utc());
}

} // namespace

std::optional<Weather_Record> read_open_meteo(const QByteArray &forecast_body)
{
    const auto reply = parse_object(forecast_body);
    if (!reply || reply->value(QLatin1String("error")).toBool())
        return std::nullopt;
    Weather_Record record;

    const Block current(*reply, "current", "current_units");
    if (const auto time = s6_local_time(current.text("time"))) {
        record.local_time = *time;
        record.local_date = QDate::fromString(time->left(10), Qt::ISODate);
        // The reply's times are the place's; its offset gives UTC.
        if (const auto offset = number_at(*reply, "utc_offset_seconds");
            offset && std::fabs(*offset) <= 18 * 3600 && *offset == std::floor(*offset)) {
            record.utc_time = s6_time_as_utc(*time)
                                  .addSecs(-static_cast<qint64>(*offset))
                                  .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        }
    }
    record.timezone = reply->value(QLatin1String("timezone")).toString();
    put(&record.now, "cond_txt", condition_of(current.number("weather_code", Unit::Wmo_Code)));
    put(&record.now, "tmp", temperature_of(current.number("temperature_2m", Unit::Celsius)));
    if (const auto direction = direction_of(current.number("wind_direction_10m", Unit::Degrees))) {
        record.now.insert(QStringLiteral("wind_deg"), direction->degrees);
        record.now.insert(QStringLiteral("wind_dir"), direction->sector);
    }
    if (const auto speed = speed_of(current.number("wind_speed_10m", Unit::Km_Per_Hour))) {
        record.now.insert(QStringLiteral("wind_sc"), speed->force);
        record.now.insert(QStringLiteral("wind_spd"), speed->km_per_hour);
    }

    // Each day under its own date: Open-Meteo's first entry is not always
    // the place's today (it rounds a half-hour zone's offset to the hour).
    const QJsonArray dates = reply->value(QLatin1String("daily")).toObject()
                                 .value(QLatin1String("time")).toArray();
    for (int day = 0; day < dates.size(); ++day) {
        const QDate date = QDate::fromString(dates.at(day).toString(), Qt::ISODate);
        if (!date.isValid() || record.days.contains(date))
            continue;
        QJsonObject element = day_element(*reply, day);
        element.insert(QStringLiteral("date"), date.toString(Qt::ISODate));
        record.days.insert(date, element);
    }
    return record;
}

std::optional<Weather_Record> read_weather(const QString &source, const Gateway_Place &place,
                                          const QByteArray &body, qint64 fetched_wall_ms)
{
    if (source == QLatin1String(source_open_meteo))
        return read_open_meteo(body);
    if (source == QLatin1String(source_met_norway))
        return read_met_forecast(place, body, fetched_wall_ms);
    return std::nullopt;
}

QDate local_date_at(const Gateway_Place &place, const Weather_Record &record, qint64 wall_ms)
{
    for (const QString &name : {place.timezone, record.timezone}) {
        const QTimeZone zone(name.toUtf8());
        if (!name.isEmpty() && zone.isValid())
            return QDateTime::fromMSecsSinceEpoch(wall_ms, zone).date();
    }
    const QDateTime local = s6_time_as_utc(record.local_time);
    const QDateTime utc = s6_time_as_utc(record.utc_time);
    if (!local.isValid() || !utc.isValid())
        return QDate();
    return QDateTime::fromMSecsSinceEpoch(wall_ms, QTimeZone(int(utc.secsTo(local)))).date();
}

S6_Bodies s6_bodies(const Gateway_Place &place, const Weather_Record &record, const QDate &today)
{
    QJsonObject basic{
        {QStringLiteral("location"), place.name},
        {QStringLiteral("lat"), coordinate(place.latitude)},
        {QStringLiteral("lon"), coordinate(place.longitude)},
    };
    put(&basic, "admin_area", place.admin1);
    put(&basic, "cnty", place.country);
    put(&basic, "tz", place.timezone);

    QJsonObject update;
    put(&update, "loc", record.local_time);
    put(&update, "utc", record.utc_time);

    S6_Bodies bodies;
    const QString ok = QLatin1String(s6::status_word(s6::Status::Ok));
    if (!record.local_time.isEmpty() && has_all(record.now, {"cond_txt", "tmp", "wind_dir", "wind_sc"})) {
        bodies.now = s6::envelope(QJsonObject{{QStringLiteral("basic"), basic},
                                              {QStringLiteral("update"), update},
                                              {QStringLiteral("status"), ok},
                                              {QStringLiteral("now"), record.now}});
    }

    if (!today.isValid())
        return bodies;
    // Three days, today first: the program shows elements 1 and 2 only, so
    // today goes out with whatever it has, its date at least.
    QJsonArray days;
    bool shown_days_whole = true;
    for (int day = 0; day < 3; ++day) {
        const QDate date = today.addDays(day);
        const QJsonObject element = record.days.value(
            date, QJsonObject{{QStringLiteral("date"), date.toString(Qt::ISODate)}});
        if (day > 0)
            shown_days_whole = shown_days_whole
                && has_all(element, {"cond_txt_d", "tmp_max", "tmp_min", "wind_dir", "wind_sc"});
        days.append(element);
    }
    if (shown_days_whole) {
        QJsonObject element{{QStringLiteral("basic"), basic},
                            {QStringLiteral("status"), ok},
                            {QStringLiteral("daily_forecast"), days}};
        if (!update.isEmpty())
            element.insert(QStringLiteral("update"), update);
        bodies.forecast = s6::envelope(element);
    }
    return bodies;
}
