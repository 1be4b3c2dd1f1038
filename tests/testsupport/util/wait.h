// SPDX-License-Identifier: MIT
// The tests' one way to wait for something to become true.
#pragma once

#include <functional>

namespace testsupport {

// Generous enough for a sanitizer build on a busy machine; a test that needs
// longer says so.
constexpr int default_wait_ms = 10000;

// Runs this thread's event loop, checking every few milliseconds, until done()
// is true or timeout_ms have passed; returns done(). The loop keeps running
// (QTest::qWait sleeps between turns) so that a server living in this thread
// answers at once.
bool wait_until(const std::function<bool()> &done, int timeout_ms = default_wait_ms);

// Runs the event loop for ms milliseconds, for letting queued signals arrive
// or showing that nothing happens for a while.
void settle(int ms);

} // namespace testsupport
