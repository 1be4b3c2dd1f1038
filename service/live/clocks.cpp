// SPDX-License-Identifier: MIT
#include "live/clocks.h"

#include <QDateTime>

#include <algorithm>
#include <ctime>

namespace {

qint64 boot_time_ms()
{
    timespec ts{};
    // CLOCK_BOOTTIME goes on while the machine sleeps, which CLOCK_MONOTONIC
    // (and so QElapsedTimer and steady_clock) does not.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

Clocks Clocks::with_defaults() const
{
    Clocks clocks = *this;
    if (!clocks.steady)
        clocks.steady = boot_time_ms;
    if (!clocks.wall)
        clocks.wall = [] { return QDateTime::currentMSecsSinceEpoch(); };
    return clocks;
}

qint64 age_ms(const Instant &then, const Instant &now)
{
    const qint64 steady = now.steady_ms - then.steady_ms;
    const qint64 wall = now.wall_ms - then.wall_ms;
    return std::max<qint64>({0, steady, wall});
}
