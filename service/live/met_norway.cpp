// SPDX-License-Identifier: MIT
#include "live/met_norway.h"

#include "core/json_guard.h"
#include "live/gateway_translate.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimeZone>

#include <cmath>

// Reads MET Norway's forecast into the weather record, and builds the URL it is asked from. The
// JSON series becomes a list of steps in the place's local time, with values in unexpected units
// left out. The step in force at the given time fills the current conditions; the steps are then
// grouped by local date and each group is reduced to one day's entry. Symbol codes become Chinese
// condition words through a table on both paths. The steps are taken in the order of the series,
// and the choice of the current step and of the last date depends on that order.
QString met_condition_text(const QString &symbol_code)
{
    // Onto the WMO table's words (condition_text), so the window's rain test
    // reads both sources alike; every thunderstorm is 雷阵雨, as WMO 95 is.
    // Sleet has no WMO code; it keeps the retired service's word for it.
    struct Entry
    {
        const char *code;
        const char *text;
    };
    static const Entry table[] = {
        {"clearsky", "晴"},
        {"fair", "晴"},
        {"partlycloudy", "多云"},
        {"cloudy", "阴"},
        {"fog", "雾"},
        {"lightrain", "小雨"},
        {"rain", "中雨"},
        {"heavyrain", "大雨"},
        {"lightrainshowers", "阵雨"},
        {"rainshowers", "阵雨"},
        {"heavyrainshowers", "强阵雨"},
        {"lightsleet", "雨夹雪"},
        {"sleet", "雨夹雪"},
        {"heavysleet", "雨夹雪"},
        {"lightsleetshowers", "雨夹雪"},
        {"sleetshowers", "雨夹雪"},
        {"heavysleetshowers", "雨夹雪"},
        {"lightsnow", "小雪"},
        {"snow", "中雪"},
        {"heavysnow", "大雪"},
        {"lightsnowshowers", "阵雪"},
        {"snowshowers", "阵雪"},
        {"heavysnowshowers", "阵雪"},
    };
    QString code = symbol_code;
    // The variant stands at the very end, so it must go before the thunder suffix can be seen:
    // "rainshowersandthunder_day" becomes "rainshowersandthunder", then "rainshowers".
    for (const char *variant : {"_day", "_night", "_polartwilight"}) {
        if (code.endsWith(QLatin1String(variant))) {
            code.chop(int(qstrlen(variant)));
            break;
        }
    }
    const QLatin1String thunder("andthunder");
    const bool with_thunder = code.endsWith(thunder);
    if (with_thunder) {
        // Removing the character at index 5 turns "lightssleetshowers" into "lightsleetshowers",
        // which the table holds; left as it is, the code would match no entry and come out as
        // unknown.
        code.chop(thunder.size());
        // MET spells two of its codes so: "lightssleetshowersandthunder".
        if (code == QLatin1String("lightssleetshowers") || code == QLatin1String("lightssnowshowers"))
            code.remove(5, 1);
    }
    for (const Entry &entry : table) {
        // The whole code must match, so "rain" is not taken for "lightrain" and the order of the
        // entries does not matter.
        if (code != QLatin1String(entry.code))
            continue;
        // Thunder comes only with rain, sleet or snow.
        const bool precipitation = code.contains(QLatin1String("rain"))
            || code.contains(QLatin1String("sleet")) || code.contains(QLatin1String("snow"));
        if (with_thunder)
            return precipitation ? QStringLiteral("雷阵雨") : QStringLiteral("未知");
        return QString::fromUtf8(entry.text);
    }
    return QStringLiteral("未知");
}

QUrl met_forecast_url(const QUrl &met_base, const Gateway_Place &place)
{
    const QByteArray origin = met_base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery
                                                 | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    // Four decimals make 116.39723 into 116.3972. Met_Upstream keys its kept replies by this URL,
    // so places that agree to four decimals share one reply.
    return QUrl::fromEncoded(origin + "/weatherapi/locationforecast/2.0/compact?lat="
                                 + QByteArray::number(place.latitude, 'f', 4)
                                 + "&lon=" + QByteArray::number(place.longitude, 'f', 4),
                             QUrl::StrictMode);
}

namespace {

// One time step as the reader needs it; a value is there only if it is a
// finite number in MET's unit for it.
struct Step
{
    // Carries the place's zone, so date() and time() on it are the place's own, while comparisons
    // with wall_ms still go by the absolute moment.
    QDateTime local;
    std::optional<double> temperature;
    std::optional<double> wind_speed; // m/s
    std::optional<double> wind_from;  // degrees
    QString symbol_1h;
    QString symbol_6h;
    std::optional<double> max_6h;
    std::optional<double> min_6h;
    bool period_6h_within_day = false; // the 6-hour period ends by the local midnight
};

// Checks each value against the unit the reply states for it. A name without a stated unit reads
// as an empty string, matches no expected unit, and so its value counts as missing.
class Units
{
public:
    explicit Units(const QJsonObject &units) : units(units) {}

    std::optional<double> number(const QJsonObject &details, const char *name, const char *unit) const
    {
        const QJsonValue value = details.value(QLatin1String(name));
        if (units.value(QLatin1String(name)).toString() != QLatin1String(unit) || !value.isDouble()
            || !std::isfinite(value.toDouble()))
            return std::nullopt;
        return value.toDouble();
    }

private:
    QJsonObject units;
};

// A missing member, or one that is not an object, gives an empty object, so nested lookups can be
// chained without a check at each level; the value at the end is then simply absent.
QJsonObject member(const QJsonObject &object, const char *name)
{
    return object.value(QLatin1String(name)).toObject();
}

QString symbol_of(const QJsonObject &period)
{
    return member(period, "summary").value(QLatin1String("symbol_code")).toString();
}

// "2027-01-04T06:00:00Z" as a moment; a time without its offset would be
// read in this machine's zone, so it is refused.
std::optional<QDateTime> moment(const QString &text)
{
    // The date's own hyphens are at positions 4 and 7, so a hyphen after position 10 can only
    // belong to an offset, as in "2027-01-04T06:00:00-05:00".
    const bool zoned = text.endsWith(QLatin1Char('Z')) || text.contains(QLatin1Char('+'))
        || text.lastIndexOf(QLatin1Char('-')) > 10;
    const QDateTime at = QDateTime::fromString(text, Qt::ISODate);
    if (!zoned || !at.isValid())
        return std::nullopt;
    return at;
}

std::optional<Step> read_step(const QJsonValue &value, const Units &units, const QTimeZone &zone)
{
    const QJsonObject step = value.toObject();
    const auto at = moment(step.value(QLatin1String("time")).toString());
    if (!at)
        return std::nullopt;
    const QJsonObject data = member(step, "data");
    const QJsonObject instant = member(member(data, "instant"), "details");
    const QJsonObject six = member(data, "next_6_hours");
    const QJsonObject six_details = member(six, "details");
    Step read;
    read.local = at->toTimeZone(zone);
    read.temperature = units.number(instant, "air_temperature", "celsius");
    read.wind_speed = units.number(instant, "wind_speed", "m/s");
    read.wind_from = units.number(instant, "wind_from_direction", "degrees");
    read.symbol_1h = symbol_of(member(data, "next_1_hours"));
    read.symbol_6h = symbol_of(six);
    read.max_6h = units.number(six_details, "air_temperature_max", "celsius");
    read.min_6h = units.number(six_details, "air_temperature_min", "celsius");
    // One second is taken off so that a period ending exactly at midnight still belongs to its
    // day. From 18:00 local it ends at 23:59:59 and counts; from 19:00 it ends at 00:59:59 on the
    // next date and does not.
    read.period_6h_within_day
        = at->addSecs(6 * 3600 - 1).toTimeZone(zone).date() == read.local.date();
    return read;
}

// Leaves the member out altogether when there is no value, so a missing reading stays distinct
// from an empty one in the record.
void put(QJsonObject *element, const char *member, const std::optional<QString> &value)
{
    if (value && !value->isEmpty())
        element->insert(QLatin1String(member), *value);
}

std::optional<QString> degrees_of(std::optional<double> celsius)
{
    return celsius ? whole_degrees(*celsius) : std::nullopt;
}

// Wind as s6 gives it: direction in whole degrees and its sector, force on
// the same Beaufort bands as Open-Meteo's km/h, speed in whole km/h.
void put_wind(QJsonObject *element, std::optional<double> metres_per_second,
              std::optional<double> from_degrees)
{
    if (from_degrees) {
        // Rounding comes before the wrap, so 359.6 becomes 360 and then 0, not 360. A negative
        // angle is lifted into range: -10 becomes 350.
        double whole = std::fmod(std::round(*from_degrees), 360.0);
        if (whole < 0)
            whole += 360.0;
        element->insert(QStringLiteral("wind_deg"), QString::number(int(whole)));
        // The sector is taken from the unrounded angle, so rounding to whole degrees cannot push a
        // wind across a sector's edge.
        element->insert(QStringLiteral("wind_dir"), wind_sector(*from_degrees));
    }
    if (metres_per_second && *metres_per_second >= 0 && *metres_per_second < 300) {
        // beaufort_force takes km/h, hence the conversion first: 5 m/s is 18 km/h, which is force
        // 3 and a speed of "18".
        const double km_per_hour = *metres_per_second * 3.6;
        element->insert(QStringLiteral("wind_sc"), QString::number(beaufort_force(km_per_hour)));
        element->insert(QStringLiteral("wind_spd"), QString::number(std::lround(km_per_hour)));
    }
}

std::optional<QString> condition_of(const QString &symbol)
{
    return symbol.isEmpty() ? std::nullopt : std::optional<QString>(met_condition_text(symbol));
}

// Minutes from local noon, for the step whose period is the day's condition.
int from_noon(const QDateTime &local)
{
    // Counted both ways from 720 minutes: 14:00 gives 120 and 11:30 gives 30.
    return std::abs(local.time().msecsSinceStartOfDay() / 60000 - 12 * 60);
}

QJsonObject day_element(const QDate &date, const QVector<Step> &steps)
{
    std::optional<double> low, high;
    // The range starts empty and takes its first bound from the first value present, so a day
    // without any temperature keeps both ends missing instead of showing a made-up zero.
    const auto widen = [&low, &high](std::optional<double> min, std::optional<double> max) {
        if (min)
            low = low ? std::min(*low, *min) : *min;
        if (max)
            high = high ? std::max(*high, *max) : *max;
    };
    const Step *strongest = nullptr;
    const Step *noon_6h = nullptr;
    const Step *noon_1h = nullptr;
    for (const Step &step : steps) {
        widen(step.temperature, step.temperature);
        // A period that runs past midnight could carry the next day's extreme into this one, so
        // its minimum and maximum are left out; the step's instant temperature still counts.
        if (step.period_6h_within_day)
            widen(step.min_6h, step.max_6h);
        // The whole step is remembered, not just its speed, so that the direction comes from the
        // same moment. On equal speeds the earlier step stays.
        if (step.wind_speed && (!strongest || *step.wind_speed > *strongest->wind_speed))
            strongest = &step;
        // The comparison is strict, so of steps equally far from noon, such as 09:00 and 15:00,
        // the first in the series wins.
        if (!step.symbol_6h.isEmpty() && (!noon_6h || from_noon(step.local) < from_noon(noon_6h->local)))
            noon_6h = &step;
        if (!step.symbol_1h.isEmpty() && (!noon_1h || from_noon(step.local) < from_noon(noon_1h->local)))
            noon_1h = &step;
    }
    QJsonObject element{{QStringLiteral("date"), date.toString(Qt::ISODate)}};
    // A 6-hour symbol is preferred even when a 1-hour one starts nearer noon; the 1-hour symbol
    // serves only a day without any 6-hour one.
    put(&element, "cond_txt_d",
        condition_of(noon_6h ? noon_6h->symbol_6h : noon_1h ? noon_1h->symbol_1h : QString()));
    put(&element, "tmp_max", degrees_of(high));
    put(&element, "tmp_min", degrees_of(low));
    if (strongest)
        put_wind(&element, strongest->wind_speed, strongest->wind_from);
    return element;
}

} // namespace

bool met_can_read(const Gateway_Place &place)
{
    return !place.timezone.isEmpty() && QTimeZone(place.timezone.toUtf8()).isValid();
}

std::optional<Weather_Record> read_met_forecast(const Gateway_Place &place, const QByteArray &body,
                                               qint64 wall_ms)
{
    if (!met_can_read(place))
        return std::nullopt;
    const QTimeZone zone(place.timezone.toUtf8());
    const std::optional<QJsonDocument> doc = parse_guarded(body);
    if (!doc || !doc->isObject())
        return std::nullopt;
    const QJsonObject properties = member(doc->object(), "properties");
    const Units units(member(member(properties, "meta"), "units"));
    QVector<Step> steps;
    for (const QJsonValue &value : properties.value(QLatin1String("timeseries")).toArray()) {
        // A step whose time cannot be read is dropped by itself and the rest of the series is
        // still used.
        if (const auto step = read_step(value, units, zone))
            steps.append(*step);
    }
    if (steps.isEmpty())
        return std::nullopt;

    Weather_Record record;
    // Begins at the first step, so a series that starts after wall_ms still yields current
    // conditions. With steps at 06:00, 07:00 and 08:00 and a time of 07:40, the loop ends on
    // 07:00.
    const Step *current = &steps.constFirst();
    for (const Step &step : steps) {
        if (step.local.toMSecsSinceEpoch() <= wall_ms)
            current = &step;
    }
    const Step &first = *current;
    // Only the next hour's symbol is used here, so a step without one leaves the condition out of
    // "now".
    put(&record.now, "cond_txt", condition_of(first.symbol_1h));
    put(&record.now, "tmp", degrees_of(first.temperature));
    put_wind(&record.now, first.wind_speed, first.wind_from);
    const QString minutes = QStringLiteral("yyyy-MM-dd HH:mm");
    record.local_time = first.local.toString(minutes);
    record.utc_time = first.local.toUTC().toString(minutes);
    record.local_date = first.local.date();

    // A date counts once the series reaches its last hour: MET's last date
    // often holds a step or two, a part of a day that would show as the whole.
    QMap<QDate, QVector<Step>> by_date;
    for (const Step &step : steps)
        by_date[step.local.date()].append(step);
    const QDateTime &end = steps.constLast().local;
    for (auto it = by_date.constBegin(); it != by_date.constEnd(); ++it) {
        // If the last step is at 20:00 on the 14th, the 14th is dropped and earlier dates stay; if
        // it is at 23:00, the 14th is kept too. Only the end of the series is tested, so the first
        // date may hold just the hours from its first step on.
        if (it.key() < end.date() || end.time().hour() == 23)
            record.days.insert(it.key(), day_element(it.key(), it.value()));
    }
    return record;
}
