#pragma once
// The main-queue driver for daemons: main() installs it, sets up its services and calls run(), which
// runs main-queue blocks on the main thread until a block (or any thread) calls stop().
//
// The loop has one wait point, an eventfd: every post to the main queue writes to it. Signal sources and
// timers aimed at the main queue arrive as main-queue blocks through the same descriptor.
//
// Errors: the constructor throws std::system_error if the eventfd cannot be made.
#include "platform/dispatch/MainQueueDriver.h"

#include <atomic>

namespace qsx::dispatch {

class RunLoopDriver final : public MainQueueDriver {
public:
    RunLoopDriver();
    ~RunLoopDriver() override;
    RunLoopDriver(const RunLoopDriver&) = delete;
    RunLoopDriver& operator=(const RunLoopDriver&) = delete;

    // False if another driver is installed.
    [[nodiscard]] bool install();

    void run();
    void stop();

    void wake() override;

private:
    int m_eventFd = -1;
    std::atomic<bool> m_stopRequested { false };
};

} // namespace qsx::dispatch
