// SPDX-License-Identifier: MIT
#include "util/test_data.h"

#include <QFile>

namespace testsupport {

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
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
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
