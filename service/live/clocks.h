// SPDX-License-Identifier: MIT
// The live source's two clocks, in one type. `steady` is milliseconds that
// never go back and that go on while the machine sleeps (CLOCK_BOOTTIME);
// `wall` is milliseconds since the epoch, which may jump, and is the only
// time that means anything across runs or in a place's own zone. Tests hand
// their own; the service takes the system's.
#pragma once

#include <QtGlobal>

#include <functional>

// One moment as both clocks read it.
struct Instant
{
    qint64 steady_ms = 0;
    qint64 wall_ms = 0;
};

struct Clocks
{
    std::function<qint64()> steady;
    std::function<qint64()> wall;

    // The system's clocks for whichever is not set.
    Clocks with_defaults() const;
    Instant now() const { return Instant{steady(), wall()}; }
};

// How long ago then was, at now: the longer of what the two clocks say, so
// that a sleep the steady clock did not count (as it looks under some
// clocks and test harnesses: the wall clock moved, the steady one stood)
// still ages what was fetched before it. A wall clock set back counts
// nothing; the steady clock's count holds. Never negative.
qint64 age_ms(const Instant &then, const Instant &now);
