// SPDX-License-Identifier: MIT
#include "util/test_data.h"

#include <QFile>

namespace testsupport {

// Resolves names against the compile-time directory WEATHER_TEST_DATA_DIR and reads or writes
// whole files. The fixture helpers go through test_data, which aborts the process when a file
// cannot be opened, while read_file and write_file leave the failure to their caller.
QString test_data_path(const QString &relative)
{
    return QStringLiteral(WEATHER_TEST_DATA_DIR "/") + relative;
}

QByteArray test_data(const QString &relative)
{
    QFile file(test_data_path(relative));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", qPrintable(relative));
    return file.readAll();
}

QByteArray read_file(const QString &path)
{
    QFile file(path);
    // An unreadable file and an empty one give the same result here.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Empty bytes succeed too: write returns 0, which equals the size, and the file is left
    // truncated.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace testsupport

QByteArray fixture(const QString &name)
{
    return testsupport::test_data(QStringLiteral("s6/") + name);
}

QByteArray open_meteo_fixture(const char *name)
{
    return testsupport::test_data(QStringLiteral("open-meteo/") + QLatin1String(name));
}

Shown_Weather shown_for_shanghai()
{
    return {QStringLiteral("上海"), QStringLiteral("小雨  8度  东风  3级"),
            QStringLiteral("中雨  7 ~ 11度  东南风 4级"), QStringLiteral("雷阵雨  5 ~ 12度  南风 6级")};
}

Shown_Weather shown_for_beijing()
{
    return {QStringLiteral("北京"), QStringLiteral("晴  -2度  北风  1级"),
            QStringLiteral("多云  -9 ~ 1度  西北风 2级"), QStringLiteral("阴  -6 ~ 0度  东北风 0级")};
}
