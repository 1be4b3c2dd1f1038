// SPDX-License-Identifier: MIT
// A pause clock for the worker that a test can put through a sleep of the
// machine: boot time moves on while the monotonic clock stands.
#pragma once

#include "weather_logic.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <time.h>

// Its timers are real CLOCK_BOOTTIME timerfds, as the program's are. A sleep
// brings the end of every pause already begun that much nearer, and re-arms
// each timer for it; an end now past fires at once, as it would on a wake.
class Sleepable_Clock : public Pause_Clock
{
public:
    Sleepable_Clock() = default;
    Sleepable_Clock(const Sleepable_Clock &) = delete;
    Sleepable_Clock &operator=(const Sleepable_Clock &) = delete;
    ~Sleepable_Clock() override;

    int arm(std::chrono::milliseconds length) const override;

    // The machine slept this long, and has just woken.
    void sleep(std::chrono::nanoseconds slept);
    // How many pauses have begun.
    int pauses() const;

private:
    struct Timer
    {
        int fd;                          // the clock's own copy of the timer
        std::chrono::nanoseconds end;    // on the real boot clock
        std::chrono::nanoseconds slept;  // the sleeps before it began
    };
    void set(const Timer &timer) const;

    mutable std::mutex lock;
    mutable std::vector<Timer> timers;
    std::chrono::nanoseconds slept{0};
};
