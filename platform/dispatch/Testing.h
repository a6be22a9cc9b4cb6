#pragma once
// Test helpers. With a VirtualClock, tests move time and then drain:
//     clock.advance(900);
//     ASSERT_TRUE(qsx::dispatch::testing::drainUntilIdle());
// after which every timer due at the new time has fired and every block it caused has run.
#include <chrono>

namespace qsx::dispatch::testing {

// Waits until no block is queued or running on any queue and the timer thread has handled every clock
// and timer change so far. If a ManualExecutor is installed, main-queue blocks run on the calling thread
// meanwhile. False (after logging the queue states) if that does not happen within `deadline` of real
// time: a safety net against hangs, not a timing assertion.
[[nodiscard]] bool drainUntilIdle(std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Waits only until the timer thread has handled every clock and timer change so far, so that due fires
// are on their queues (not necessarily run).
[[nodiscard]] bool settleTimers(std::chrono::milliseconds deadline = std::chrono::seconds(60));

// Makes the next `count` thread starts of dispatch::startThread fail with EAGAIN, as a process out of
// threads would see them.
void failThreadStarts(int count);

} // namespace qsx::dispatch::testing
