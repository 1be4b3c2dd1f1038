// SPDX-License-Identifier: MIT
// Reading the service's replies into display lines. Pure functions, so that
// they can be tested in tables and fuzzed.
//
// Each reader can say why it found nothing (*why, when given): a short
// phrase such as "reply has no basic.location", made only from member names
// and the interface's own status words, never from the reply's text.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// Element 0 of the reply's "HeWeather6" array, if the body is a JSON object
// that has one and it is an object.
std::optional<QJsonObject> reply_element(const QByteArray &body, QString *why = nullptr);

struct Now_Record
{
    QString city;
    QString line;
    QString time;
    QString condition;
};

struct Day_Record
{
    QString line;
    QString date;
    QString condition;
};

std::optional<Now_Record> read_now(const QJsonObject &element, QString *why = nullptr);
std::optional<Day_Record> read_forecast_day(const QJsonObject &element, int index,
                                            QString *why = nullptr);

// Whether a condition text (cond_txt, cond_txt_d) is one of the rain
// conditions that the window shows in red. Exact match only.
bool is_rain_condition(const QString &condition);
