// SPDX-License-Identifier: MIT
// What the live source's memory keeps, apart from how it is written: its
// bounds (the only place they are declared; the gateway's caches use them
// too), the merge of two versions of a file, and which entries a file keeps
// when they do not all fit. Pure. Why these rules: docs/gateway-memory.md.
#pragma once

#include <QHash>
#include <QString>
#include <QVector>

namespace store_bounds {
constexpr int max_places = 1024;
constexpr int max_forecasts = 1024;
constexpr qint64 max_places_file_bytes = 1024 * 1024;        // 1 MiB
constexpr qint64 max_forecasts_file_bytes = 8 * 1024 * 1024; // 8 MiB
constexpr int max_body_bytes = 512 * 1024; // one forecast body
constexpr int max_text_chars = 256;        // a name, place key or place field
} // namespace store_bounds

struct File_Bounds
{
    int max_count = 0;
    qint64 max_bytes = 0;
};
constexpr File_Bounds places_bounds{store_bounds::max_places, store_bounds::max_places_file_bytes};
constexpr File_Bounds forecasts_bounds{store_bounds::max_forecasts, store_bounds::max_forecasts_file_bytes};

// One entry as the trimming sees it: its time and what it adds to the file.
struct Sized_Entry
{
    QString key;
    qint64 time = 0;
    qint64 bytes = 0;
};

// The entries a file keeps, newest first (equal times by key, so a file is
// the same whatever order they came in): the longest run of the newest whose
// count fits and whose bytes, with frame_bytes for the file around them and
// a separator between two, fit the bound. An entry that does not fit ends
// the run, so what a file holds is always the newest N.
QVector<Sized_Entry> newest_that_fit(QVector<Sized_Entry> entries, File_Bounds bounds,
                                     qint64 frame_bytes);

// The newer time wins per key; on a tie what into holds stays. True when
// into changed.
template <class Entry, class Time>
bool merge_newer(QHash<QString, Entry> *into, const QHash<QString, Entry> &from, Time time)
{
    bool changed = false;
    for (auto it = from.constBegin(); it != from.constEnd(); ++it) {
        const auto have = into->constFind(it.key());
        if (have == into->constEnd() || time(it.value()) > time(have.value())) {
            into->insert(it.key(), it.value());
            changed = true;
        }
    }
    return changed;
}
