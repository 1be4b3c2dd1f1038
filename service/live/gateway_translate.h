// SPDX-License-Identifier: MIT
// Turning the live source's forecast replies into what it keeps
// (Weather_Record), and a kept record into the s6 replies the program reads
// for a given day (the place search is read in live/place_choice.h). Pure:
// no network; times are handed in.
#pragma once

#include "live/place.h"
#include "live/weather_record.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <optional>

// ---- The translation tables.

// One of the eight Chinese wind sectors of 45 degrees, north centred on 0;
// any angle is first brought into [0, 360). Empty for NaN or infinity.
QString wind_sector(double degrees);

// The Beaufort force for a wind speed in km/h, from the WMO bands in m/s: the
// speed is converted to m/s and rounded to 0.1 m/s (halves up), then 0 below
// 0.3, 1 up to 1.5, 2 up to 3.3, 3 up to 5.4, 4 up to 7.9, 5 up to 10.7, 6 up
// to 13.8, 7 up to 17.1, 8 up to 20.7, 9 up to 24.4, 10 up to 28.4, 11 up to
// 32.6 and 12 above. -1 for NaN.
int beaufort_force(double km_per_hour);

// The Chinese condition text for a WMO weather code; "未知" for a code the
// table does not know.
QString condition_text(int wmo_code);

// A temperature as whole degrees ("3", "-2"), halves rounded away from zero.
// Nothing for a value that is not finite or is beyond any real temperature.
std::optional<QString> whole_degrees(double celsius);

// "2026-12-15T12:15" (the place's local time) as "2026-12-15 12:15".
std::optional<QString> s6_local_time(const QString &iso_minutes);

// ---- The replies.

// An Open-Meteo forecast reply as the live source keeps it: the current
// conditions with their local and UTC times, and each daily entry under its
// own date. A value counts as missing when it is null, absent, not a finite
// number, or when the reply's unit for it is not the one asked for (°C,
// km/h, °, wmo code); missing values are left out, and a day without a
// readable date is dropped. Nothing when the reply is not a JSON object, or
// is Open-Meteo's error object.
std::optional<Weather_Record> read_open_meteo(const QByteArray &forecast_body);

// A reply kept across runs, read by the reader of the source it came from
// ("open-meteo", "met-norway": MET's for the place, as at the time it was
// fetched); nothing for a source this build does not know.
std::optional<Weather_Record> read_weather(const QString &source, const Gateway_Place &place,
                                          const QByteArray &body, qint64 fetched_wall_ms);

// The place's local date at wall_ms (ms since the epoch): in the place's
// IANA zone when it has a valid one, else in the one the reply named (a
// place given as coordinates has none), else at the offset the record's own
// two times show. Invalid when none is known.
QDate local_date_at(const Gateway_Place &place, const Weather_Record &record, qint64 wall_ms);

// The two s6 bodies for the place's local date today: daily_forecast[0],
// [1] and [2] are today, tomorrow and the day after, by date, whatever
// position the upstream gave them. "now" needs the current time,
// temperature, condition, wind speed and direction; "forecast" needs
// tomorrow and the day after with all their values (today goes out with
// what there is, as the program skips it).
S6_Bodies s6_bodies(const Gateway_Place &place, const Weather_Record &record, const QDate &today);
