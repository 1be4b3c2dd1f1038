// SPDX-License-Identifier: MIT
#include "live/store_policy.h"

#include <algorithm>

// Keeps a prefix of the entries, newest first with ties by key: the first one over a bound ends
// the scan, even if an older, smaller one would fit.
QVector<Sized_Entry> newest_that_fit(QVector<Sized_Entry> entries, File_Bounds bounds,
                                     qint64 frame_bytes)
{
    std::sort(entries.begin(), entries.end(), [](const Sized_Entry &a, const Sized_Entry &b) {
        return a.time != b.time ? a.time > b.time : a.key < b.key;
    });
    qint64 size = frame_bytes;
    int kept = 0;
    for (const Sized_Entry &entry : qAsConst(entries)) {
        // Each entry after the first costs a separator byte: 10 and 20 add 31.
        const qint64 next = size + (kept ? 1 : 0) + entry.bytes;
        if (kept == bounds.max_count || next > bounds.max_bytes)
            break;
        size = next;
        ++kept;
    }
    entries.resize(kept);
    return entries;
}
