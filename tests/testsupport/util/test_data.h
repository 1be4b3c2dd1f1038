// SPDX-License-Identifier: MIT
// The tests' one way to read files from tests/data, and any other file.
#pragma once

#include <QByteArray>
#include <QString>

namespace testsupport {

// The path of a file under tests/data, e.g. "s6/now_beijing.json".
QString test_data_path(const QString &relative);
// Its contents; a missing file ends the test run.
QByteArray test_data(const QString &relative);
// The whole of a file anywhere; empty when it cannot be read, which a test
// may be checking for.
QByteArray read_file(const QString &path);
// Replaces a file's contents with bytes: false when it cannot be written
// whole.
bool write_file(const QString &path, const QByteArray &bytes);

} // namespace testsupport

// A realistic s6 reply from tests/data/s6, e.g. fixture("now_beijing.json").
QByteArray fixture(const QString &name);
// A reply in Open-Meteo's shapes from tests/data/open-meteo.
QByteArray open_meteo_fixture(const char *name);

// What the window shows for the Open-Meteo forecast fixtures of one place
// (forecast_shanghai.json, rainy; forecast_beijing.json, dry): the name,
// the current line, and tomorrow's and the day after's lines.
struct Shown_Weather
{
    QString city;
    QString now;
    QString tomorrow;
    QString day_after;
};
Shown_Weather shown_for_shanghai();
Shown_Weather shown_for_beijing();
