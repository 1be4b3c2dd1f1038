// SPDX-License-Identifier: MIT
// How much the live source keeps, in memory and across runs: the only place
// these bounds are written. The caches hold at most this many; the memory's
// SQL keeps the newest this many rows and refuses bodies beyond the limit.
#pragma once

#include <QtGlobal>

namespace store_bounds {
constexpr int max_places = 1024;    // found places; names with no match apart, as many
constexpr int max_forecasts = 1024; // the last forecast of each place
constexpr int max_body_bytes = 512 * 1024; // one forecast body as received
constexpr int max_text_chars = 256;        // a name, place key or place field
// No database within the bounds above comes near this: a file beyond it at
// the database's name (a sparse file, say) is not one the service wrote.
constexpr qint64 max_database_bytes = qint64(max_forecasts) * (max_body_bytes + 64 * 1024) + 64 * 1024 * 1024;
} // namespace store_bounds
