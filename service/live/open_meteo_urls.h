// SPDX-License-Identifier: MIT
// What the live source asks Open-Meteo: one place search per name (up to 10
// results, which live/place_choice.h chooses among), one forecast per place
// (both s6 replies come from it). Pure.
#pragma once

#include "live/gateway_translate.h"

#include <QString>
#include <QUrl>

struct Open_Meteo_Urls
{
    // Origins of the two services, https and a host; a path is ignored.
    QUrl geocoding_base;
    QUrl forecast_base;

    // language: the one the names come back in, "zh" or "en".
    QUrl search(const QString &name, const QString &language = QStringLiteral("zh")) const;
    // Seven days: a forecast kept up to 6 hours across the place's midnight
    // still holds its tomorrow and the day after, and a half-hour zone's
    // first day may be yesterday.
    QUrl forecast(const Gateway_Place &place) const;
};
