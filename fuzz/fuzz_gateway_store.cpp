// SPDX-License-Identifier: MIT
// libFuzzer target: the gateway's memory files as another program (or a
// damaged disk) may leave them. The input becomes the two files of a state
// folder: what comes before the first "\n==forecasts==\n" is places.json,
// what follows is forecasts.json; without that line both get all of it.
// Then the store loads, and what it returns must be valid; a put after it
// must leave a file that loads back without complaint.
#include "core/json_guard.h"
#include "live/gateway_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

constexpr qint64 now = 1'800'000'000'000;

// On tmpfs when there is one, where the store's fsync costs nothing.
const QTemporaryDir &state_dir()
{
    static const QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                       ? QStringLiteral("/dev/shm/fuzz_gateway_store-XXXXXX")
                                       : QDir::tempPath() + QStringLiteral("/fuzz_gateway_store-XXXXXX"));
    return dir;
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        __builtin_trap(); // the harness itself failed
}

bool valid_time(qint64 ms)
{
    return ms >= 0 && ms <= now + Gateway_Store::max_clock_skew_ms;
}

void check(const Gateway_Store::Contents &contents)
{
    if (contents.places.size() > Gateway_Store::max_places
        || contents.forecasts.size() > Gateway_Store::max_forecasts
        || contents.problem.contains(QLatin1Char('\n')))
        __builtin_trap();
    for (auto it = contents.places.constBegin(); it != contents.places.constEnd(); ++it) {
        const Gateway_Store::Place &entry = it.value();
        const Gateway_Place &place = entry.place;
        if (it.key().isEmpty() || it.key().size() > Gateway_Store::max_text_chars
            || !valid_time(entry.answered_at))
            __builtin_trap();
        if (entry.found
            && (place.name.isEmpty() || !std::isfinite(place.latitude) || !std::isfinite(place.longitude)
                || std::abs(place.latitude) > 90 || std::abs(place.longitude) > 180
                || place.name.size() > Gateway_Store::max_text_chars))
            __builtin_trap();
    }
    for (auto it = contents.forecasts.constBegin(); it != contents.forecasts.constEnd(); ++it) {
        const Gateway_Store::Forecast &entry = it.value();
        if (it.key().isEmpty() || it.key().size() > Gateway_Store::max_text_chars
            || !valid_time(entry.fetched_at) || entry.body.size() > Gateway_Store::max_body_bytes
            || !parse_guarded(entry.body))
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

    const QString state = state_dir().path();
    const QString folder = QDir(state).filePath(QLatin1String(Gateway_Store::folder));
    QDir().mkpath(folder);
    write_file(QDir(folder).filePath(QStringLiteral("places.json")), places);
    write_file(QDir(folder).filePath(QStringLiteral("forecasts.json")), forecasts);

    const auto clock = [] { return now; };
    Gateway_Store store(state, clock);
    const Gateway_Store::Contents contents = store.load();
    check(contents);

    // Whatever was there, a put leaves files that load back in full.
    Gateway_Store::Place place;
    place.answered_at = now;
    const QString key = QStringLiteral("fuzz-name");
    const QString place_key = QStringLiteral("1.0000,2.0000");
    if (!store.put_place(key, place) || !store.put_forecast(place_key, {"{\"a\":1}", now}))
        __builtin_trap();
    const Gateway_Store::Contents again = Gateway_Store(state, clock).load();
    check(again);
    if (!again.problem.isEmpty() || !again.places.contains(key) || !again.forecasts.contains(place_key)
        || again.forecasts.value(place_key).body != "{\"a\":1}")
        __builtin_trap();
    // Every valid entry that was read survives the rewrite (the bounds
    // already hold, and the put is newer than any of them).
    // (A file near its size bound may lose its oldest to the put.)
    const bool room = places.size() < Gateway_Store::max_places_file_bytes / 2
        && contents.places.size() < Gateway_Store::max_places;
    for (auto it = contents.places.constBegin(); it != contents.places.constEnd(); ++it) {
        if (room && it.key() != key && !again.places.contains(it.key()))
            __builtin_trap();
    }
    return 0;
}
