// SPDX-License-Identifier: MIT
// The tests' one way to make a broken reply out of a good one.
#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace testsupport {

// The JSON document with the value at a dotted path replaced; a number step
// indexes an array ("HeWeather6.0.daily_forecast.2.tmp_min"). An undefined
// value removes the member or the array element. Compact output.
QByteArray edit_json(const QByteArray &document, const QString &path, const QJsonValue &value);

} // namespace testsupport
