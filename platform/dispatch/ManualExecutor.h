#pragma once
// The main-queue driver for tests: nothing runs main-queue blocks until the test asks.
#include "platform/dispatch/MainQueueDriver.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace qsx::dispatch {

class ManualExecutor final : public MainQueueDriver {
public:
    ManualExecutor() = default;
    ~ManualExecutor() override;

    // False if another driver is installed.
    [[nodiscard]] bool install();

    // Runs main-queue blocks on the calling thread until none is ready; returns how many ran.
    std::size_t runUntilIdle();
    // Runs main-queue blocks as they arrive until `predicate` holds; false if it still does not hold
    // after `deadline` of real time (a safety net against hangs, not a timing assertion).
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds deadline = std::chrono::seconds(30));

    void wake() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_woken;
    bool m_wakePending = false;
};

} // namespace qsx::dispatch
