// SPDX-License-Identifier: MIT
// libFuzzer target: the gateway's memory files as another program (or a
// damaged disk) may leave them, read as bytes, with no disk. What comes
// before the first "\n==forecasts==\n" is places.json, what follows is
// forecasts.json; without that line both get all of it. Whatever is read
// must pass validation; a refused file must give nothing; and what is read,
// built again within the bounds, must read back whole, the same entries.
#include "live/store_format.h"
#include "live/store_policy.h"

#include <cstddef>
#include <cstdint>

namespace {

template <class Entry>
QByteArray build_within_bounds(const QHash<QString, Entry> &entries, const char *format, File_Bounds bounds,
                               QHash<QString, Entry> *kept)
{
    QVector<Sized_Entry> sized;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        sized.append({it.key(), time_of(it.value()), store_format::member(it.key(), it.value()).size()});
    QVector<QByteArray> members;
    for (const Sized_Entry &entry : newest_that_fit(sized, bounds, store_format::frame_bytes(format))) {
        members.append(store_format::member(entry.key, entries.value(entry.key)));
        kept->insert(entry.key, entries.value(entry.key));
    }
    return format == store_format::places_format ? store_format::places_file(members)
                                                 : store_format::forecasts_file(members);
}

bool same(const Stored_Place &a, const Stored_Place &b)
{
    return a.found == b.found && a.answered_at == b.answered_at && a.place.name == b.place.name
        && a.place.latitude == b.place.latitude && a.place.longitude == b.place.longitude
        && a.place.timezone == b.place.timezone && a.place.country == b.place.country
        && a.place.admin1 == b.place.admin1;
}

bool same(const Stored_Forecast &a, const Stored_Forecast &b)
{
    return a.fetched_at == b.fetched_at && a.body == b.body;
}

template <class Entry, class Parse, class Valid>
void check(const QByteArray &bytes, Parse parse, Valid valid, const char *format, File_Bounds bounds)
{
    const Parsed_File<Entry> parsed = parse(bytes);
    if (parsed.refusal != Refusal::None && (!parsed.entries.isEmpty() || parsed.dropped))
        __builtin_trap();
    for (auto it = parsed.entries.constBegin(); it != parsed.entries.constEnd(); ++it) {
        if (!valid(it.key(), it.value()))
            __builtin_trap();
    }
    QHash<QString, Entry> kept;
    const QByteArray built = build_within_bounds(parsed.entries, format, bounds, &kept);
    if (built.size() > bounds.max_bytes || kept.size() > bounds.max_count)
        __builtin_trap();
    const Parsed_File<Entry> again = parse(built);
    if (again.refusal != Refusal::None || again.dropped || again.entries.size() != kept.size())
        __builtin_trap();
    for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
        const auto back = again.entries.constFind(it.key());
        if (back == again.entries.constEnd() || !same(back.value(), it.value()))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16 * 1024 * 1024)
        return 0;
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QByteArray separator = "\n==forecasts==\n";
    const int split = input.indexOf(separator);
    const QByteArray places = split < 0 ? input : input.left(split);
    const QByteArray forecasts = split < 0 ? input : input.mid(split + separator.size());
    check<Stored_Place>(places, store_format::parse_places, store_format::valid_place,
                        store_format::places_format, places_bounds);
    check<Stored_Forecast>(forecasts, store_format::parse_forecasts, store_format::valid_forecast,
                           store_format::forecasts_format, forecasts_bounds);
    return 0;
}
