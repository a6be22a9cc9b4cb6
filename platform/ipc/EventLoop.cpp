/*
 * Serves watched descriptors from one epoll set with up to kLoopThreads detached threads, and
 * keeps their deadlines with a single timerfd in the same set. An event carries the address of its
 * Watch, or null for the timer. The thread that takes it looks the address up under the mutex,
 * calls ready() with the mutex released, then arms, disarms or removes the watch as the answer
 * says. Deadlines sit in an ordered set whose earliest entry sets the timer.
 */
#include "platform/ipc/EventLoop.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Thread.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace qsx::ipc::detail {

namespace {

const Logger& loopLog()
{
    static const Logger log("com.qsx.platform.ipc", "eventloop");
    return log;
}

// Stands for "no deadline"; it is never inserted into the deadline set.
constexpr auto kNever = LoopClock::time_point::max();

} // namespace

struct EventLoop::State {
    int epoll = -1;
    int timer = -1;
    std::mutex mutex;
    // Holds a reference to each registered watch, keyed by the raw address that epoll hands back.
    std::map<Watch*, std::shared_ptr<Watch>> watches;
    // Earliest first. A registered watch has an entry here exactly when its m_deadline is not
    // kNever, and the entry carries that same time.
    std::set<std::pair<LoopClock::time_point, Watch*>> deadlines;
    LoopClock::time_point timerSetFor = kNever;
    std::atomic<int> threads { 0 };
    // Threads now inside epoll_wait; one that is running a handler is not counted.
    std::atomic<int> waiting { 0 };

    // A null watch means the timer, which is one-shot like the watches that are not
    // edge-triggered: after an event, no other thread gets one until it is armed again.
    static std::uint32_t armedEvents(const Watch* w)
    {
        return EPOLLIN | EPOLLRDHUP | (w && w->edgeTriggered() ? EPOLLET : EPOLLONESHOT);
    }

    void arm(int fd, Watch* tag, int op)
    {
        epoll_event ev {};
        ev.events = armedEvents(tag);
        ev.data.ptr = tag;
        ::epoll_ctl(epoll, op, fd, &ev);
    }

    // Leaves the descriptor in the set with no events asked for; epoll still reports EPOLLERR and
    // EPOLLHUP.
    void disarm(Watch& w)
    {
        epoll_event ev {};
        ev.data.ptr = &w;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, w.watchedDescriptor(), &ev);
    }

    // Called with `mutex` held.
    void updateTimerLocked(bool force = false)
    {
        const auto next = deadlines.empty() ? kNever : deadlines.begin()->first;
        if (next == timerSetFor && !force)
            return;
        timerSetFor = next;
        itimerspec its {};
        if (next != kNever) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
            // An all-zero it_value would turn the timer off, so a time at or before the clock's
            // epoch becomes 1 ns, which fires at once.
            if (ns <= 0)
                ns = 1;
            // For example, 2500000000 ns becomes 2 s and 500000000 ns.
            its.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            its.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
    }

    void clearDeadlineLocked(Watch& w)
    {
        if (w.m_deadline != kNever)
            deadlines.erase({ w.m_deadline, &w });
        w.m_deadline = kNever;
    }

    // Hands the registry's reference to the caller, who must let go of it only after unlocking, so
    // that a Watch destructor never runs under the mutex. Null when the watch was not registered.
    std::shared_ptr<Watch> removeLocked(Watch& w)
    {
        auto it = watches.find(&w);
        if (it == watches.end())
            return nullptr;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, w.watchedDescriptor(), nullptr);
        clearDeadlineLocked(w);
        w.m_registered = false;
        auto kept = std::move(it->second);
        watches.erase(it);
        updateTimerLocked();
        return kept;
    }

    void fireDeadlines()
    {
        // Reading clears the timer's readiness; without it, arming the timer again would report
        // the same expiry.
        std::uint64_t expirations;
        [[maybe_unused]] auto r = ::read(timer, &expirations, sizeof expirations);
        std::vector<std::shared_ptr<Watch>> due;
        {
            std::lock_guard lock(mutex);
            const auto now = LoopClock::now();
            while (!deadlines.empty() && deadlines.begin()->first <= now) {
                Watch* w = deadlines.begin()->second;
                deadlines.erase(deadlines.begin());
                // Cleared before expired() runs, so that a deadline set from there starts afresh.
                w->m_deadline = kNever;
                if (auto it = watches.find(w); it != watches.end())
                    due.push_back(it->second);
            }
            // Forced, because an expired timer does not fire again by itself, even if the next
            // deadline equals the one last set.
            updateTimerLocked(true);
        }
        arm(timer, nullptr, EPOLL_CTL_MOD);
        // Runs without the mutex, since setDeadline() and remove() lock it. The references in
        // `due` keep each watch alive even if it is removed meanwhile.
        for (auto& w : due)
            w->expired();
    }

    void run()
    {
        for (;;) {
            epoll_event ev {};
            waiting.fetch_add(1);
            // One event per wait: a thread held up by one socket holds up no other.
            const int n = ::epoll_wait(epoll, &ev, 1, -1);
            waiting.fetch_sub(1);
            if (n <= 0)
                continue;
            if (!ev.data.ptr) {
                fireDeadlines();
                continue;
            }
            Watch* w = static_cast<Watch*>(ev.data.ptr);
            std::shared_ptr<Watch> keep;
            {
                // The watch may have been removed after epoll reported it, so the pointer is only
                // compared, not followed, until the registry yields a reference.
                std::lock_guard lock(mutex);
                auto it = watches.find(w);
                if (it == watches.end())
                    continue;
                keep = it->second;
            }
            const Watch::Next next = w->ready(ev.events);
            if (next == Watch::Next::Keep)
                continue;
            std::shared_ptr<Watch> dropped;
            {
                std::lock_guard lock(mutex);
                // While ready() ran without the mutex, the watch may have been removed, and its
                // descriptor must then not be armed.
                if (!w->m_registered)
                    continue;
                if (next == Watch::Next::Rearm)
                    arm(w->watchedDescriptor(), w, EPOLL_CTL_MOD);
                else if (next == Watch::Next::Pause && w->edgeTriggered())
                    disarm(*w); // one-shot watches are unarmed once their event is taken
                else if (next == Watch::Next::Remove)
                    dropped = removeLocked(*w);
            }
        }
    }
};

// Starts the loop on first use. If only some threads could be started, the loop is returned anyway
// and the next call tries to start the rest; it fails only when there is no thread at all.
Result<EventLoop*> EventLoop::shared()
{
    static std::mutex startMutex;
    static State* state = nullptr;
    static EventLoop* loop = nullptr;
    static std::atomic<EventLoop*> complete { nullptr }; // set once every thread runs
    if (EventLoop* l = complete.load())
        return l;

    std::lock_guard lock(startMutex);
    if (!state) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0)
            return posixErrorFromErrno("epoll_create1");
        const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (tfd < 0) {
            auto error = posixErrorFromErrno("timerfd_create");
            ::close(ep);
            return error;
        }
        state = new State; // leaked: its threads run until the process ends
        state->epoll = ep;
        state->timer = tfd;
        state->arm(tfd, nullptr, EPOLL_CTL_ADD);
        loop = new EventLoop(state);
    }
    std::optional<ErrorObject> failure;
    while (state->threads.load() < kLoopThreads) {
        auto thread = dispatch::startThread([s = state] { s->run(); });
        if (!thread) {
            failure = thread.error();
            break;
        }
        thread->detach();
        state->threads.fetch_add(1);
    }
    if (state->threads.load() == 0) {
        loopLog().error("The connection event loop has no thread: %@", *failure);
        return *failure;
    }
    if (!failure)
        complete.store(loop);
    else
        loopLog().error("The connection event loop runs with %d of %d threads: %@", state->threads.load(), kLoopThreads, *failure);
    return loop;
}

Result<void> EventLoop::add(std::shared_ptr<Watch> watch)
{
    // Held across epoll_ctl, so a thread that takes an event at once waits for the lock and then
    // finds the watch registered.
    std::lock_guard lock(m_state->mutex);
    Watch& w = *watch;
    epoll_event ev {};
    ev.events = State::armedEvents(&w);
    ev.data.ptr = &w;
    if (::epoll_ctl(m_state->epoll, EPOLL_CTL_ADD, w.watchedDescriptor(), &ev) != 0)
        return posixErrorFromErrno("epoll_ctl");
    w.m_registered = true;
    m_state->watches[&w] = std::move(watch);
    // A deadline set before registration was only stored in the watch; it takes effect here.
    if (w.m_deadline != kNever) {
        m_state->deadlines.insert({ w.m_deadline, &w });
        m_state->updateTimerLocked();
    }
    return {};
}

void EventLoop::rearm(Watch& watch)
{
    std::lock_guard lock(m_state->mutex);
    if (watch.m_registered)
        m_state->arm(watch.watchedDescriptor(), &watch, EPOLL_CTL_MOD);
}

// Unlike rearm(), takes no lock and does not look at m_registered.
void EventLoop::setArmed(Watch& watch, bool armed)
{
    // A removed descriptor is no longer in the epoll set: the call fails with ENOENT.
    if (armed)
        m_state->arm(watch.watchedDescriptor(), &watch, EPOLL_CTL_MOD);
    else
        m_state->disarm(watch);
}

void EventLoop::remove(Watch& watch)
{
    // Declared before the lock, so it is destroyed after the mutex is released.
    std::shared_ptr<Watch> dropped;
    std::lock_guard lock(m_state->mutex);
    dropped = m_state->removeLocked(watch);
}

void EventLoop::setDeadline(Watch& watch, LoopClock::time_point deadline)
{
    std::lock_guard lock(m_state->mutex);
    if (!watch.m_registered) {
        watch.m_deadline = deadline;
        return;
    }
    // The old entry must go while m_deadline still holds its time, which is part of the key.
    m_state->clearDeadlineLocked(watch);
    if (deadline != kNever) {
        watch.m_deadline = deadline;
        m_state->deadlines.insert({ deadline, &watch });
    }
    m_state->updateTimerLocked();
}

// A loop thread asking from within ready() has already left the count, so it does not count
// itself. The answer may be out of date at once.
bool EventLoop::anotherThreadWaits() const { return m_state->waiting.load() > 0; }

int EventLoop::threadCount() const { return m_state->threads.load(); }

} // namespace qsx::ipc::detail
