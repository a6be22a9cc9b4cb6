#include "platform/core/VirtualClock.h"

#include <cmath>
#include <vector>

namespace qsx {

namespace {

struct Entry {
    Clock::Observer observer;
    // Held while the observer runs. Recursive, so that an observer may unregister itself (or cause a
    // nested notification) on its own thread; any other thread unregistering it waits here.
    std::recursive_mutex callMutex;
    bool active = true;
};

} // namespace

namespace detail {
struct VirtualClockObservers {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
};
} // namespace detail

namespace {

class ObserverRegistration final : public Clock::Registration {
public:
    ObserverRegistration(std::weak_ptr<detail::VirtualClockObservers> owner, std::shared_ptr<Entry> entry)
        : m_owner(std::move(owner)), m_entry(std::move(entry))
    {
    }

    ~ObserverRegistration() override
    {
        if (auto owner = m_owner.lock()) {
            std::lock_guard lock(owner->mutex);
            std::erase(owner->entries, m_entry);
        }
        // A notification on another thread may have taken a copy of the entry before the erase:
        // wait for it to finish, and make sure it does not start.
        std::lock_guard call(m_entry->callMutex);
        m_entry->active = false;
    }

private:
    std::weak_ptr<detail::VirtualClockObservers> m_owner;
    std::shared_ptr<Entry> m_entry;
};

} // namespace

VirtualClock::VirtualClock(Date wallStart, std::uint64_t monotonicStart)
    : m_wall(wallStart), m_monotonic(monotonicStart), m_observers(std::make_shared<detail::VirtualClockObservers>())
{
}

VirtualClock::~VirtualClock() = default;

Date VirtualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_wall;
}

std::uint64_t VirtualClock::monotonicNanos() const
{
    std::lock_guard lock(m_mutex);
    return m_monotonic;
}

std::unique_ptr<Clock::Registration> VirtualClock::observe(Observer observer)
{
    auto entry = std::make_shared<Entry>();
    entry->observer = std::move(observer);
    {
        std::lock_guard lock(m_observers->mutex);
        m_observers->entries.push_back(entry);
    }
    return std::make_unique<ObserverRegistration>(m_observers, std::move(entry));
}

void VirtualClock::advance(double seconds)
{
    if (!(seconds > 0)) // also rejects NaN
        return;
    {
        std::lock_guard lock(m_mutex);
        m_wall = m_wall.addingSeconds(seconds);
        m_monotonic += static_cast<std::uint64_t>(std::llround(seconds * 1e9));
    }
    notify();
}

void VirtualClock::setWall(Date date)
{
    {
        std::lock_guard lock(m_mutex);
        m_wall = date;
    }
    notify();
}

void VirtualClock::notify()
{
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
        std::lock_guard lock(m_observers->mutex);
        snapshot = m_observers->entries;
    }
    for (auto& entry : snapshot) {
        std::lock_guard call(entry->callMutex);
        if (entry->active && entry->observer)
            entry->observer();
    }
}

} // namespace qsx
