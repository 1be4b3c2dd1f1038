// SPDX-License-Identifier: MIT
#include "s6_key.h"

#include <QByteArray>

bool same_key(const QString &given, const QString &expected)
{
    const QByteArray a = given.toUtf8();
    const QByteArray b = expected.toUtf8();
    if (b.isEmpty())
        return false;
    // Every byte of the expected key is compared, whatever came before.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (int i = 0; i < b.size(); ++i)
        diff |= static_cast<uchar>(b.at(i)) ^ static_cast<uchar>(i < a.size() ? a.at(i) : 0);
    return diff == 0;
}
