// SPDX-License-Identifier: MIT
// libFuzzer target: the service's reply bodies through the readers that turn
// them into display lines, exactly as the worker calls them.
#include "core/reply_readers.h"

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4 * 1024 * 1024)
        return 0; // the worker never reads more than 1 MiB
    const QByteArray body =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const auto element = reply_element(body);
    if (!element)
        return 0;
    // A body may be read as either reply: the readers must hold for both.
    if (const auto now = read_now(*element)) {
        if (now->line.isEmpty() || !now->line.endsWith(QStringLiteral("级")))
            __builtin_trap();
    }
    for (int index = -1; index <= 3; ++index) {
        if (const auto day = read_forecast_day(*element, index)) {
            if (!day->line.startsWith(day->condition + QStringLiteral("  ")))
                __builtin_trap();
        }
    }
    return 0;
}
