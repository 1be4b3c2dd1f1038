// SPDX-License-Identifier: MIT
#include "live/store_format.h"

#include "core/json_guard.h"
#include "live/store_policy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace store_format {
namespace {

// Times are whole milliseconds in a JSON number: exact up to 2^53.
constexpr qint64 max_exact = qint64(1) << 53;

// Text is written as UTF-8: a lone surrogate (from a \ud800 escape) would
// not read back as itself.
bool valid_text(const QString &text)
{
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    return text.size() <= store_bounds::max_text_chars && text.isValidUtf16();
}

bool valid_key(const QString &key)
{
    return !key.isEmpty() && valid_text(key);
}

bool valid_time(qint64 ms)
{
    return ms >= 0 && ms <= max_exact;
}

// Reads back what to_json wrote as a number. A missing member, -1 and 1.5 all give nothing.
std::optional<qint64> time_in(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double ms = value.toDouble();
    // Checked before the cast, because converting a double outside qint64's range is undefined
    // behaviour.
    if (!std::isfinite(ms) || ms != std::floor(ms) || ms < 0 || ms > double(max_exact))
        return std::nullopt;
    return static_cast<qint64>(ms);
}

std::optional<QString> text_in(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// Checks that the members are there and of the right type; ranges and text lengths are left to
// valid_place, which parse calls next.
std::optional<Stored_Place> place_from(const QJsonValue &value)
{
    // A value that is not an object turns into an empty one, so the lookups can run before
    // isObject is tested.
    const QJsonObject o = value.toObject();
    const auto answered_at = time_in(o.value(QLatin1String("answered_at")));
    const QJsonValue found = o.value(QLatin1String("found"));
    if (!value.isObject() || !answered_at || !found.isBool())
        return std::nullopt;
    Stored_Place entry;
    entry.found = found.toBool();
    entry.answered_at = *answered_at;
    // A remembered "not found" has no place members, just as to_json writes none for it.
    if (!entry.found)
        return entry;
    const QJsonValue latitude = o.value(QLatin1String("latitude"));
    const QJsonValue longitude = o.value(QLatin1String("longitude"));
    const auto name = text_in(o.value(QLatin1String("name")));
    const auto timezone = text_in(o.value(QLatin1String("timezone")));
    const auto country = text_in(o.value(QLatin1String("country")));
    const auto admin1 = text_in(o.value(QLatin1String("admin1")));
    if (!latitude.isDouble() || !longitude.isDouble() || !name || !timezone || !country || !admin1)
        return std::nullopt;
    entry.place.name = *name;
    entry.place.latitude = latitude.toDouble();
    entry.place.longitude = longitude.toDouble();
    entry.place.timezone = *timezone;
    entry.place.country = *country;
    entry.place.admin1 = *admin1;
    return entry;
}

std::optional<Stored_Forecast> forecast_from(const QJsonValue &value)
{
    const QJsonObject o = value.toObject();
    const auto fetched_at = time_in(o.value(QLatin1String("fetched_at")));
    const auto body = text_in(o.value(QLatin1String("body")));
    // A string longer than the bound in characters is longer in bytes.
    if (!value.isObject() || !fetched_at || !body || body->size() > store_bounds::max_body_bytes)
        return std::nullopt;
    return Stored_Forecast{body->toUtf8(), *fetched_at};
}

// The time is cast to double because JSON numbers are doubles; valid_time's limit is what keeps
// that exact.
QJsonObject to_json(const Stored_Place &entry)
{
    QJsonObject o{{QLatin1String("found"), entry.found},
                  {QLatin1String("answered_at"), static_cast<double>(entry.answered_at)}};
    if (entry.found) {
        o.insert(QLatin1String("name"), entry.place.name);
        o.insert(QLatin1String("latitude"), entry.place.latitude);
        o.insert(QLatin1String("longitude"), entry.place.longitude);
        o.insert(QLatin1String("timezone"), entry.place.timezone);
        o.insert(QLatin1String("country"), entry.place.country);
        o.insert(QLatin1String("admin1"), entry.place.admin1);
    }
    return o;
}

QJsonObject to_json(const Stored_Forecast &entry)
{
    // Lossless only for bodies that pass valid_forecast, since fromUtf8 replaces malformed bytes.
    return {{QLatin1String("fetched_at"), static_cast<double>(entry.fetched_at)},
            {QLatin1String("body"), QString::fromUtf8(entry.body)}};
}

// Leaves all escaping to QJsonDocument. Key a with value {"b":1} is written as {"a":{"b":1}} and
// comes out as "a":{"b":1}, ready to be joined with commas.
QByteArray member_of(const QString &key, const QJsonObject &value)
{
    // A one-member object with its braces taken off.
    return QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
}

// Opens two objects, the file's and the one holding the entries, which tail closes. Both arguments
// go in unescaped, so they must be plain names.
QByteArray head(const char *format, const char *member)
{
    return "{\"format\":\"" + QByteArray(format) + "\",\"version\":" + QByteArray::number(version)
        + ",\"" + member + "\":{";
}

const QByteArray tail = "}}\n";

// Commas go between members only, so three members of 10 bytes add 32 bytes to the frame. No
// members gives an empty object, which parse accepts.
QByteArray file_of(const char *format, const char *member_name, const QVector<QByteArray> &members)
{
    QByteArray out = head(format, member_name);
    for (int i = 0; i < members.size(); ++i) {
        if (i)
            out += ',';
        out += members.at(i);
    }
    return out + tail;
}

// A fault in the frame refuses the whole file, and the first one found is reported. A bad entry
// costs only itself: it is counted in dropped and the others are kept. from checks an entry's
// shape, valid its contents and key.
template <class Entry, class From, class Valid>
Parsed_File<Entry> parse(const QByteArray &bytes, const char *format, const char *member_name,
                         From from, Valid valid)
{
    Parsed_File<Entry> parsed;
    if (bytes.isEmpty()) {
        parsed.refusal = Refusal::Empty;
        return parsed;
    }
    const auto document = parse_guarded(bytes);
    if (!document) {
        parsed.refusal = Refusal::Not_Json;
        return parsed;
    }
    const QJsonObject top = document->object();
    // Tested before the version, so another program's JSON is reported as Foreign and not as
    // lacking a version.
    if (!document->isObject() || top.value(QLatin1String("format")).toString() != QLatin1String(format)) {
        parsed.refusal = Refusal::Foreign;
        return parsed;
    }
    const QJsonValue version_value = top.value(QLatin1String("version"));
    // Versions 0, 1.5 and the string "1" are all refused here. A whole number up to the current
    // version goes on and is read by the same rules.
    const double v = version_value.toDouble(-1);
    if (!version_value.isDouble() || !(v >= 1) || v != std::floor(v)) {
        parsed.refusal = Refusal::No_Version;
        return parsed;
    }
    if (v > version) {
        parsed.refusal = Refusal::Newer_Version;
        return parsed;
    }
    const QJsonValue entries = top.value(QLatin1String(member_name));
    if (!entries.isObject()) {
        parsed.refusal = Refusal::No_Entries;
        return parsed;
    }
    const QJsonObject object = entries.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const auto entry = from(it.value());
        if (entry && valid(it.key(), *entry))
            parsed.entries.insert(it.key(), *entry);
        else
            ++parsed.dropped;
    }
    return parsed;
}

// QHash iterates in no fixed order, so equal times are settled by key and the same entries give
// the same bytes. Times 5 for b, 5 for a and 9 for c come out as c, a, b.
template <class Entry>
QVector<QByteArray> newest_first(const QHash<QString, Entry> &entries)
{
    std::vector<std::pair<qint64, QString>> order;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        order.emplace_back(time_of(it.value()), it.key());
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    QVector<QByteArray> members;
    for (const auto &item : order)
        members.append(member(item.second, entries.value(item.second)));
    return members;
}

} // namespace

// An entry for a name that was not found needs just a usable key and time; its place is not looked
// at.
bool valid_place(const QString &key, const Stored_Place &entry)
{
    if (!valid_key(key) || !valid_time(entry.answered_at))
        return false;
    if (!entry.found)
        return true;
    const Gateway_Place &p = entry.place;
    // The name must not be empty, while timezone, country and admin1 may be, as the search can
    // leave them out.
    return !p.name.isEmpty() && valid_text(p.name) && valid_text(p.timezone) && valid_text(p.country)
        && valid_text(p.admin1) && std::isfinite(p.latitude) && std::isfinite(p.longitude)
        && std::abs(p.latitude) <= 90 && std::abs(p.longitude) <= 180;
}

bool valid_forecast(const QString &key, const Stored_Forecast &entry)
{
    // Counted in bytes here, whereas forecast_from can compare only characters. It also spares an
    // oversized body the conversion and parse below.
    if (!valid_key(key) || !valid_time(entry.fetched_at) || entry.body.size() > store_bounds::max_body_bytes)
        return false;
    // Stored as a JSON string, so it must survive UTF-8 both ways; and it
    // must be what the gateway would accept from upstream.
    if (QString::fromUtf8(entry.body).toUtf8() != entry.body)
        return false;
    // The body is a JSON document inside a JSON string, so parsing the file has not checked it; it
    // needs a parse of its own.
    const auto document = parse_guarded(entry.body);
    return document && document->isObject();
}

Parsed_File<Stored_Place> parse_places(const QByteArray &bytes)
{
    return parse<Stored_Place>(bytes, places_format, "places", place_from, valid_place);
}

Parsed_File<Stored_Forecast> parse_forecasts(const QByteArray &bytes)
{
    return parse<Stored_Forecast>(bytes, forecasts_format, "forecasts", forecast_from, valid_forecast);
}

// The exact bytes the entry takes in the file, without a comma, so its size can be added up before
// the file is built.
QByteArray member(const QString &key, const Stored_Place &entry)
{
    return member_of(key, to_json(entry));
}

QByteArray member(const QString &key, const Stored_Forecast &entry)
{
    return member_of(key, to_json(entry));
}

// Joins the members as given, without checking or sorting them; each has to come from member().
QByteArray places_file(const QVector<QByteArray> &members)
{
    return file_of(places_format, "places", members);
}

QByteArray forecasts_file(const QVector<QByteArray> &members)
{
    return file_of(forecasts_format, "forecasts", members);
}

// The size of a file without entries. With n entries the file takes this plus their member sizes
// plus n - 1 commas. It is measured on the real head, so the version's digits are counted. A
// format other than places_format is measured as forecasts.
qint64 frame_bytes(const char *format)
{
    const bool places = QByteArray(format) == places_format;
    return head(format, places ? "places" : "forecasts").size() + tail.size();
}

// Entries are written without being validated, so one that breaks valid_place would be dropped on
// the next read. The order shows only in the file: parse returns a hash, which does not keep it.
QByteArray build_places(const Stored_Places &entries)
{
    return places_file(newest_first(entries));
}

QByteArray build_forecasts(const Stored_Forecasts &entries)
{
    return forecasts_file(newest_first(entries));
}

} // namespace store_format
