#include "platform/dispatch/ManualExecutor.h"

namespace qsx::dispatch {

ManualExecutor::~ManualExecutor() { uninstallMainQueueDriver(*this); }

bool ManualExecutor::install() { return installMainQueueDriver(*this); }

std::size_t ManualExecutor::runUntilIdle()
{
    {
        std::lock_guard lock(m_mutex);
        m_wakePending = false;
    }
    return drainMainQueue();
}

bool ManualExecutor::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        runUntilIdle();
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // The predicate may turn true through another thread without any main-queue block, so look again
        // now and then besides on wakes.
        std::unique_lock lock(m_mutex);
        m_woken.wait_for(lock, std::chrono::milliseconds(2), [&] { return m_wakePending; });
    }
}

void ManualExecutor::wake()
{
    std::lock_guard lock(m_mutex);
    m_wakePending = true;
    m_woken.notify_all();
}

} // namespace qsx::dispatch
