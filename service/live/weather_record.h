// SPDX-License-Identifier: MIT
// One forecast as the live source keeps it, whichever upstream it came
// from: the current conditions and each day under its date in the place's
// own zone, already in s6's words. The s6 bodies are made from it when a
// reply goes out, for the place's date at that moment, so a forecast kept
// across the place's midnight still shows the right tomorrow.
#pragma once

#include "live/place.h"

#include <QByteArray>
#include <QDate>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <optional>

struct Weather_Record
{
    // s6 "now" members (cond_txt, tmp, wind_deg, wind_dir, wind_sc,
    // wind_spd); those the reply lacked are left out.
    QJsonObject now;
    // When the current conditions hold, as "yyyy-MM-dd HH:mm": in the
    // place's zone (s6 update.loc) and in UTC (update.utc). Empty when
    // unknown.
    QString local_time;
    QString utc_time;
    // The place's local date of the current conditions; invalid when unknown.
    QDate local_date;
    // The IANA zone the reply itself names, if any: the place's zone for a
    // place that has none of its own (one given as coordinates).
    QString timezone;
    // s6 daily_forecast elements (date, cond_txt_d, tmp_max, tmp_min,
    // wind_deg, wind_dir, wind_sc, wind_spd) by the place's local date.
    QMap<QDate, QJsonObject> days;
};

// The two s6 bodies the program asks for, as sent on the wire. A body is
// missing when one of the values it must show is.
struct S6_Bodies
{
    std::optional<QByteArray> now;
    std::optional<QByteArray> forecast;
};
