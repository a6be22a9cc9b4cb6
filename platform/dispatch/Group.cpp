#include "platform/dispatch/Group.h"

#include "platform/core/Clock.h"
#include "platform/dispatch/Internal.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qsx::dispatch {

struct Group::State {
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;
    std::uint64_t clockChanges = 0;
    std::vector<std::pair<Queue, Block>> notifications;
};

Group::Group() : m_state(std::make_shared<State>()) { }

void Group::enter()
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave()
{
    std::vector<std::pair<Queue, Block>> ready;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count == 0)
            throw std::logic_error("dispatch: group left more often than entered");
        if (--m_state->count > 0)
            return;
        ready.swap(m_state->notifications);
        m_state->changed.notify_all();
    }
    for (auto& [queue, block] : ready)
        queue.async(std::move(block));
}

void Group::async(const Queue& queue, Block block)
{
    enter();
    Group self = *this;
    queue.async([self, block = std::move(block)]() mutable {
        detail::runGuarded(block, "a group");
        self.leave();
    });
}

void Group::notify(const Queue& queue, Block block)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count > 0) {
            m_state->notifications.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue.async(std::move(block));
}

bool Group::wait(std::chrono::nanoseconds timeout)
{
    const auto now = currentClock().monotonicNanos();
    const auto delta = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count()));
    const auto max = std::numeric_limits<std::uint64_t>::max();
    return waitUntil(delta > max - now ? max : now + delta);
}

bool Group::waitUntil(std::uint64_t deadline)
{
    auto st = m_state;
    Clock& clock = currentClock();
    // The clock tells us of every change of its time lines; a virtual clock moves only then.
    auto registration = clock.observe([st] {
        std::lock_guard lock(st->mutex);
        ++st->clockChanges;
        st->changed.notify_all();
    });
    // Declared after the registration so it is released first: the observer takes this mutex.
    std::unique_lock lock(st->mutex);
    for (;;) {
        if (st->count == 0)
            return true;
        const auto seen = st->clockChanges;
        // Read the clock without our lock: the clock may hold its own lock while calling observers.
        lock.unlock();
        const auto now = clock.monotonicNanos();
        lock.lock();
        if (st->count == 0)
            return true;
        if (now >= deadline)
            return false;
        // The real-time bound matters only for clocks that move on their own without notifying; for a
        // virtual clock it merely causes a harmless re-check.
        const auto remaining = std::chrono::nanoseconds(std::min<std::uint64_t>(deadline - now, 3600'000'000'000ull));
        st->changed.wait_for(lock, remaining, [&] { return st->count == 0 || st->clockChanges != seen; });
    }
}

void Group::waitForever()
{
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [&] { return m_state->count == 0; });
}

} // namespace qsx::dispatch
