// SPDX-License-Identifier: MIT
#include "live/open_meteo_urls.h"

#include "core/s6_interface.h"

namespace {

// Builds the two Open-Meteo request addresses. Each method cuts a configured base down to its
// origin, appends a fixed path and query as encoded bytes, and has the result parsed strictly, so
// a path left in the base has no effect.
QByteArray origin_of(const QUrl &base)
{
    return base.toEncoded(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                          | QUrl::StripTrailingSlash);
}

} // namespace

QUrl Open_Meteo_Urls::search(const QString &name, const QString &language) const
{
    // toLatin1 loses characters outside Latin-1, so both values go through encode_city first.
    return QUrl::fromEncoded(origin_of(geocoding_base) + "/v1/search?name="
                                 + encode_city(name).toLatin1() + "&count=10&language="
                                 + encode_city(language).toLatin1() + "&format=json",
                             QUrl::StrictMode);
}

QUrl Open_Meteo_Urls::forecast(const Gateway_Place &place) const
{
    // Fixed notation with four decimals: 39.9 is sent as 39.9000, and a tiny value never turns
    // into an exponent.
    return QUrl::fromEncoded(
        origin_of(forecast_base) + "/v1/forecast?latitude="
            + QByteArray::number(place.latitude, 'f', 4)
            + "&longitude=" + QByteArray::number(place.longitude, 'f', 4)
            + "&current=temperature_2m,weather_code,wind_speed_10m,wind_direction_10m"
              "&daily=weather_code,temperature_2m_max,temperature_2m_min,wind_speed_10m_max,"
              "wind_direction_10m_dominant&timezone=auto&forecast_days=7",
        QUrl::StrictMode);
}
