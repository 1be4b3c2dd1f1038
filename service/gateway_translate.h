// Turning the live source's replies (Open-Meteo's place search and forecast)
// into the s6 replies the program reads. Pure: no network, no clock.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// ---- The translation tables.

// One of the eight Chinese wind sectors of 45 degrees, north centred on 0;
// any angle is first brought into [0, 360). Empty for NaN or infinity.
QString wind_sector(double degrees);

// The Beaufort force for a wind speed in km/h: 0 below 1 km/h, then the first
// force whose upper bound (5, 11, 19, 28, 38, 49, 61, 74, 88, 102, 117 km/h,
// bounds included) the speed does not exceed, and 12 above 117. -1 for NaN.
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

struct Gateway_Place
{
    QString name; // as the search gives it: the Chinese name when there is one
    double latitude = 0;
    double longitude = 0;
    QString timezone;
    QString country;
    QString admin1;
};

enum class Place_Lookup { Found, No_Match, Bad_Reply };

// Reads the first place of a search reply. A reply without "results" (or
// with an empty list) is No_Match; anything not shaped like a search reply
// is Bad_Reply.
Place_Lookup read_place(const QByteArray &search_body, Gateway_Place *place);

// The two s6 bodies the program asks for, as sent on the wire.
struct S6_Bodies
{
    QByteArray now;
    QByteArray forecast;
};

// Both s6 replies from one forecast reply; nothing when a value the program
// needs is missing or of the wrong kind, or there are fewer than three days.
std::optional<S6_Bodies> translate_weather(const Gateway_Place &place,
                                           const QByteArray &forecast_body);
