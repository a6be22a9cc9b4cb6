#include "platform/dispatch/MainQueueDriver.h"

#include "platform/dispatch/Internal.h"

#include <deque>
#include <mutex>

namespace qsx::dispatch {

namespace {

struct MainQueue {
    std::mutex mutex;
    std::deque<detail::Job> ready;
    MainQueueDriver* driver = nullptr;
};

MainQueue& mainQueue()
{
    static MainQueue* q = new MainQueue; // leaked: blocks may be posted while statics are destroyed
    return *q;
}

} // namespace

bool installMainQueueDriver(MainQueueDriver& driver)
{
    auto& q = mainQueue();
    bool pending = false;
    {
        std::lock_guard lock(q.mutex);
        if (q.driver)
            return false;
        q.driver = &driver;
        pending = !q.ready.empty();
    }
    if (pending)
        driver.wake(); // blocks posted before any driver existed
    return true;
}

void uninstallMainQueueDriver(MainQueueDriver& driver)
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    if (q.driver == &driver)
        q.driver = nullptr;
}

MainQueueDriver* installedMainQueueDriver()
{
    auto& q = mainQueue();
    std::lock_guard lock(q.mutex);
    return q.driver;
}

std::size_t drainMainQueue()
{
    auto& q = mainQueue();
    std::size_t ran = 0;
    for (;;) {
        detail::Job job;
        {
            std::lock_guard lock(q.mutex);
            if (q.ready.empty())
                return ran;
            job = std::move(q.ready.front());
            q.ready.pop_front();
        }
        job();
        ++ran;
    }
}

namespace detail {

void postToMainQueue(Job job)
{
    auto& q = mainQueue();
    // Waking under the lock keeps the driver from being uninstalled and destroyed meanwhile; wake()
    // only signals, it never runs blocks.
    std::lock_guard lock(q.mutex);
    q.ready.push_back(std::move(job));
    if (q.driver)
        q.driver->wake();
}

} // namespace detail

} // namespace qsx::dispatch
