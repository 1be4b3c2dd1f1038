// SPDX-License-Identifier: MIT
// The sample source: fixed weather for beijing/北京 (dry), shanghai/上海
// (rain now and tomorrow) and guangzhou/广州 (thundershowers the day after
// tomorrow), dated today. Only weather-service carries it.
#pragma once

#include "s6_endpoint.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The s6 body for a city the sample knows (by its Latin or Chinese name or
// its city id, any case), dated by now; nothing for any other city.
std::optional<QByteArray> sample_body(s6::Query query, const QString &location,
                                      const QDateTime &now);

class Sample_Source : public S6_Source
{
public:
    void answer(s6::Query query, const QString &location, const Answer &answer) override;
};
