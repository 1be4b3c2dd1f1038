// SPDX-License-Identifier: MIT
// A place the live source gives weather for: found by Open-Meteo's place
// search, or given as coordinates.
#pragma once

#include <QString>

struct Gateway_Place
{
    QString name; // as the search gives it: the Chinese name when there is one
    double latitude = 0;
    double longitude = 0;
    QString timezone; // IANA, e.g. "Asia/Shanghai"; empty when unknown
    QString country;
    QString admin1;
};
