// SPDX-License-Identifier: MIT
#include "core/reply_readers.h"

#include "core/json_guard.h"
#include "core/s6_interface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace {

void say(QString *why, const QString &reason)
{
    if (why)
        *why = reason;
}

// The member at a dotted path ("basic.location") when it is a string.
std::optional<QString> string_at(const QJsonObject &object, const QString &path, QString *why)
{
    // The object is wrapped as a value so that every step, the first included, is handled alike.
    // For "basic.location" the loop enters basic, then takes location.
    const QStringList steps = path.split(QLatin1Char('.'));
    QJsonValue value(object);
    for (const QString &step : steps) {
        // contains() separates a missing member from a null one: null passes here and is reported
        // below as not a string. A step into something that is not an object counts as missing,
        // and the reason gives the whole path.
        if (!value.isObject() || !value.toObject().contains(step)) {
            say(why, QStringLiteral("reply has no ") + path);
            return std::nullopt;
        }
        value = value.toObject().value(step);
    }
    if (!value.isString()) {
        say(why, path + QStringLiteral(" is not a string"));
        return std::nullopt;
    }
    return value.toString();
}

// Why an element with no weather has none: a known status word names the
// service's reason; any other text is not repeated.
QString status_reason(const QJsonObject &element, const QString &fallback)
{
    const QJsonValue status = element.value(QLatin1String("status"));
    // With no usable status, or with "ok", the status explains nothing, so the caller's own reason
    // stands.
    if (!status.isString() || status.toString() == QLatin1String(s6::status_word(s6::Status::Ok)))
        return fallback;
    // The word is looked up and then printed from the s6 table, which keeps the reply's own text
    // out of the reason.
    const auto known = s6::status_from_word(status.toString());
    return known ? QStringLiteral("service status \"%1\"").arg(QLatin1String(s6::status_word(*known)))
                 : QStringLiteral("service status is not ok");
}

} // namespace

std::optional<QJsonObject> reply_element(const QByteArray &body, QString *why)
{
    // The guard is called directly rather than through parse_guarded() because that returns
    // nothing for either flaw, and here each gets its own reason.
    switch (json_flaw(body)) {
    case Json_Flaw::None:
        break;
    case Json_Flaw::Repeated_Member:
        say(why, QStringLiteral("reply repeats a member name"));
        return std::nullopt;
    case Json_Flaw::Control_Character:
        say(why, QStringLiteral("reply has a control character in a string"));
        return std::nullopt;
    }
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !doc.isObject()) {
        say(why, QStringLiteral("reply is not a JSON object"));
        return std::nullopt;
    }
    const QJsonValue list = doc.object().value(s6::envelope_member);
    // The emptiness check comes before at(0), so an empty list is reported as having no element.
    // Elements after the first are ignored.
    if (!list.isArray() || list.toArray().isEmpty()) {
        say(why, QStringLiteral("reply has no HeWeather6 element"));
        return std::nullopt;
    }
    const QJsonValue first = list.toArray().at(0);
    if (!first.isObject()) {
        say(why, QStringLiteral("HeWeather6 element is not an object"));
        return std::nullopt;
    }
    return first.toObject();
}

std::optional<Now_Record> read_now(const QJsonObject &element, QString *why)
{
    // The location is read first because its absence marks an answer without weather. Only then is
    // the status consulted; the fields after it report their own path when missing.
    const auto city = string_at(element, QStringLiteral("basic.location"), why);
    if (!city) {
        // string_at() has just filled *why, which now serves as the fallback. An element
        // {"status":"invalid key"} ends with: service status "invalid key".
        if (why)
            *why = status_reason(element, *why);
        return std::nullopt;
    }
    const auto time = string_at(element, QStringLiteral("update.loc"), why);
    // Each field is read only if the one before it was found. This keeps *why on the first
    // failure, and a value in wind_sc means that all the others hold one too, so they can be
    // dereferenced below.
    const auto cond = time ? string_at(element, QStringLiteral("now.cond_txt"), why) : std::nullopt;
    const auto tmp = cond ? string_at(element, QStringLiteral("now.tmp"), why) : std::nullopt;
    const auto wind_dir = tmp ? string_at(element, QStringLiteral("now.wind_dir"), why) : std::nullopt;
    const auto wind_sc = wind_dir ? string_at(element, QStringLiteral("now.wind_sc"), why) : std::nullopt;
    if (!wind_sc)
        return std::nullopt;
    Now_Record record;
    record.city = *city;
    record.time = *time;
    record.condition = *cond;
    // For 晴, 25, 北风 and 3 the line reads "晴  25度  北风  3级".
    record.line = *cond + QStringLiteral("  ") + *tmp + QStringLiteral("度  ") + *wind_dir
        + QStringLiteral("  ") + *wind_sc + QStringLiteral("级");
    return record;
}

// index counts from 0. A missing list is explained by the status where possible, since an answer
// without weather has no days either.
std::optional<Day_Record> read_forecast_day(const QJsonObject &element, int index, QString *why)
{
    const QJsonValue days = element.value(QLatin1String("daily_forecast"));
    if (!days.isArray()) {
        say(why, status_reason(element, QStringLiteral("reply has no daily_forecast list")));
        return std::nullopt;
    }
    // Checked before at(), which would give an undefined value and the misleading reason that the
    // day is not an object. With 3 days, index 2 is the last accepted.
    if (index < 0 || index >= days.toArray().size()) {
        say(why, QStringLiteral("daily_forecast has no day %1").arg(index));
        return std::nullopt;
    }
    const QJsonValue day_value = days.toArray().at(index);
    const QString name = QStringLiteral("daily_forecast[%1]").arg(index);
    if (!day_value.isObject()) {
        say(why, name + QStringLiteral(" is not an object"));
        return std::nullopt;
    }
    // Wrapped so that the reasons read "daily_forecast[2].tmp_min".
    const QJsonObject day{{name, day_value}};
    // name contains no dot, so string_at() splits "daily_forecast[2].tmp_min" into just two steps,
    // the wrapper's member and the field.
    const auto field = [&](const char *member) {
        return string_at(day, name + QLatin1Char('.') + QLatin1String(member), why);
    };
    // The same chain as in read_now(): the first missing field stops the reading and keeps its
    // reason.
    const auto date = field("date");
    const auto cond = date ? field("cond_txt_d") : std::nullopt;
    const auto tmp_min = cond ? field("tmp_min") : std::nullopt;
    const auto tmp_max = tmp_min ? field("tmp_max") : std::nullopt;
    const auto wind_dir = tmp_max ? field("wind_dir") : std::nullopt;
    const auto wind_sc = wind_dir ? field("wind_sc") : std::nullopt;
    if (!wind_sc)
        return std::nullopt;
    Day_Record record;
    record.date = *date;
    record.condition = *cond;
    // For 小雨, 18, 25, 南风 and 3 the line reads "小雨  18 ~ 25度  南风 3级", with one space before the
    // wind force where read_now() puts two.
    record.line = *cond + QStringLiteral("  ") + *tmp_min + QStringLiteral(" ~ ") + *tmp_max
        + QStringLiteral("度  ") + *wind_dir + QStringLiteral(" ") + *wind_sc
        + QStringLiteral("级");
    return record;
}

// Nothing is trimmed or searched within the text: "小雨" matches, while "小雨 " with a trailing space
// does not. A new rain text must be added to the list in full.
bool is_rain_condition(const QString &condition)
{
    static const QStringList rain = {
        QStringLiteral("小雨"),     QStringLiteral("中雨"),     QStringLiteral("大雨"),
        QStringLiteral("阵雨"),     QStringLiteral("雷阵雨"),   QStringLiteral("暴雨"),
        QStringLiteral("大暴雨"),   QStringLiteral("特大暴雨"), QStringLiteral("小到中雨"),
        QStringLiteral("中到大雨"), QStringLiteral("大到暴雨"), QStringLiteral("暴雨到大暴雨"),
        QStringLiteral("雨"),
    };
    return rain.contains(condition);
}
