// SPDX-License-Identifier: MIT
// MET Norway's Locationforecast 2.0 (the compact JSON) read into the same
// record as Open-Meteo's forecast, so the same s6 bodies and the same days
// by date follow. Pure: no network, no clock. The rules for a day's values
// are in docs/gateway-upstream.md, "The two sources and when each serves".
#pragma once

#include "live/place.h"
#include "live/weather_record.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The sources a forecast record comes from, as the memory names them.
constexpr char source_open_meteo[] = "open-meteo";
constexpr char source_met_norway[] = "met-norway";

// Whether MET's reply can be read for this place: it names no zone, so the
// place must have a valid one of its own.
bool met_can_read(const Gateway_Place &place);

// The Chinese condition words for a MET symbol_code, the same words the WMO
// codes become; "_day", "_night" and "_polartwilight" are read past. "未知"
// for a code the table does not know.
QString met_condition_text(const QString &symbol_code);

// The compact forecast for a place: latitude and longitude with 4 decimals,
// as MET's terms ask, under the API root's origin.
QUrl met_forecast_url(const QUrl &met_base, const Gateway_Place &place);

// The reply for place, read at wall_ms (ms since the epoch). It names
// neither place nor zone, so the place's IANA zone gives the local days.
// Now: the instant values and next hour's symbol of the step in force at
// wall_ms, the last one not after it (the first step when the reply is read
// as it arrives; a later one when a reply MET still vouches for, by its
// Expires or a 304, is read again later). Days: each local date the series runs past, its
// minimum and maximum from the instant temperatures within it (and the
// 6-hour extremes of periods wholly within it), its condition from the
// 6-hour period starting nearest 12:00, its wind from the strongest instant
// wind and that step's direction. A value in another unit than MET's
// (celsius, m/s, degrees) counts as missing. Nothing when the body is not a
// forecast or the place's zone is unknown.
std::optional<Weather_Record> read_met_forecast(const Gateway_Place &place, const QByteArray &body,
                                               qint64 wall_ms);
