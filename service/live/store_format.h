// SPDX-License-Identifier: MIT
// The live source's memory files as bytes: each file's entries from its
// bytes and back, and what an entry must be to be kept. Pure: no disk, no
// clock. The layout: docs/gateway-memory.md, "Format".
#pragma once

#include "live/gateway_translate.h"
#include "live/store_status.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

struct Stored_Place
{
    bool found = false;     // false: the search answered "no match"
    Gateway_Place place;    // meaningful only when found
    qint64 answered_at = 0; // wall clock, ms since the epoch
};

struct Stored_Forecast
{
    QByteArray body;       // Open-Meteo's forecast reply as received (JSON text)
    qint64 fetched_at = 0; // wall clock, ms since the epoch
};

using Stored_Places = QHash<QString, Stored_Place>;       // by folded name
using Stored_Forecasts = QHash<QString, Stored_Forecast>; // by place key (coordinates)

inline qint64 time_of(const Stored_Place &entry) { return entry.answered_at; }
inline qint64 time_of(const Stored_Forecast &entry) { return entry.fetched_at; }

// A file read: its valid entries, how many were not, and when the whole file
// was refused, why (then entries is empty).
template <class Entry>
struct Parsed_File
{
    QHash<QString, Entry> entries;
    Refusal refusal = Refusal::None;
    int dropped = 0;
};

namespace store_format {

constexpr int version = 1;
constexpr const char *places_format = "zorvane-open-meteo-places";
constexpr const char *forecasts_format = "zorvane-open-meteo-forecasts";

// What any entry, read or put, must be. Times may be in the future (another
// service's clock ahead, or ours gone back): kept, for the reader to judge.
bool valid_place(const QString &key, const Stored_Place &entry);
bool valid_forecast(const QString &key, const Stored_Forecast &entry);

Parsed_File<Stored_Place> parse_places(const QByteArray &bytes);
Parsed_File<Stored_Forecast> parse_forecasts(const QByteArray &bytes);

// One entry as it stands in its file ("key":{...}), and a file around such
// members, in the order given.
QByteArray member(const QString &key, const Stored_Place &entry);
QByteArray member(const QString &key, const Stored_Forecast &entry);
QByteArray places_file(const QVector<QByteArray> &members);
QByteArray forecasts_file(const QVector<QByteArray> &members);
// The bytes a file has around its members (for the size bound).
qint64 frame_bytes(const char *format);

// Whole files, newest first, with no bound applied.
QByteArray build_places(const Stored_Places &entries);
QByteArray build_forecasts(const Stored_Forecasts &entries);

} // namespace store_format
