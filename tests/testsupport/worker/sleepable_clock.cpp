// SPDX-License-Identifier: MIT
#include "worker/sleepable_clock.h"

#include <QtGlobal>

#include <algorithm>

#include <sys/timerfd.h>
#include <unistd.h>

namespace {
std::chrono::nanoseconds boot_now()
{
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        qFatal("no CLOCK_BOOTTIME");
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
} // namespace

Sleepable_Clock::~Sleepable_Clock()
{
    for (const Timer &timer : timers)
        ::close(timer.fd);
}

int Sleepable_Clock::arm(std::chrono::milliseconds length) const
{
    const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (fd < 0)
        return -1;
    const std::lock_guard<std::mutex> locker(lock);
    // A second descriptor of the same timer, so that it can be re-armed
    // after the worker has closed its own.
    const Timer timer{::dup(fd), boot_now() + length, slept};
    if (timer.fd < 0)
        qFatal("dup of a timerfd failed");
    timers.push_back(timer);
    set(timer);
    return fd;
}

void Sleepable_Clock::set(const Timer &timer) const
{
    // Boot time may be shorter than the sleep: any instant since boot is past.
    const auto end = std::max(timer.end - (slept - timer.slept), std::chrono::nanoseconds(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>((end - seconds).count());
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &when, nullptr) != 0)
        qFatal("timerfd_settime failed");
}

void Sleepable_Clock::sleep(std::chrono::nanoseconds how_long)
{
    const std::lock_guard<std::mutex> locker(lock);
    slept += how_long;
    for (const Timer &timer : timers)
        set(timer);
}

int Sleepable_Clock::pauses() const
{
    const std::lock_guard<std::mutex> locker(lock);
    return static_cast<int>(timers.size());
}
