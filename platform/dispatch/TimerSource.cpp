#include "platform/dispatch/TimerSource.h"

#include "platform/core/Clock.h"
#include "platform/dispatch/Internal.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qsx::dispatch::detail {

// State shared by a TimerSource, the timer thread and the fire blocks on the queue. Queue::after uses
// the same state for its one-shot entries (never suspended, no cancel handler).
struct TimerState {
    std::mutex mutex;
    std::condition_variable handlerReturned;
    Queue queue;
    Block handler;
    Block cancelHandler;

    bool wall = false;
    std::uint64_t monotonicDeadline = 0;
    Date wallDeadline;
    std::chrono::nanoseconds interval { 0 };
    std::chrono::nanoseconds leeway { 0 };

    std::uint64_t armGeneration = 0; // bumped by every setTimer; a fire of an older one is void
    bool armed = false;
    int suspendCount = 1;
    bool cancelled = false;
    bool firePending = false;         // a fire of the current generation is on the queue
    bool missedWhileSuspended = false;
    bool inFlight = false;            // the event handler runs
    std::thread::id inFlightThread;
    bool cancelHandlerDeferred = false;

    bool inScheduler = false; // guarded by the scheduler's mutex
};

namespace {

constexpr std::uint64_t kMaxNanos = std::numeric_limits<std::uint64_t>::max();

std::uint64_t addSaturating(std::uint64_t base, std::int64_t delta)
{
    if (delta <= 0)
        return base;
    const auto d = static_cast<std::uint64_t>(delta);
    return d > kMaxNanos - base ? kMaxNanos : base + d;
}

void submitFire(const std::shared_ptr<TimerState>& t, std::uint64_t generation);

void queueCancelHandler(const std::shared_ptr<TimerState>& t, Block handler)
{
    if (handler)
        t->queue.async(std::move(handler));
}

void deliver(const std::shared_ptr<TimerState>& t, std::uint64_t generation)
{
    Block handler;
    bool run = false;
    {
        std::lock_guard lock(t->mutex);
        if (generation == t->armGeneration)
            t->firePending = false;
        if (t->cancelled || generation != t->armGeneration) {
            // cancelled or re-armed since this fire was submitted
        } else if (t->suspendCount > 0) {
            t->missedWhileSuspended = true;
        } else {
            run = true;
            t->inFlight = true;
            t->inFlightThread = std::this_thread::get_id();
            handler = t->handler;
        }
    }
    if (run && handler)
        runGuarded(handler, "a timer of " + t->queue.label());
    handler = nullptr;
    Block cancelHandler;
    bool repeating = false;
    {
        std::lock_guard lock(t->mutex);
        if (run) {
            t->inFlight = false;
            t->handlerReturned.notify_all();
        }
        if (t->cancelled && t->cancelHandlerDeferred) {
            t->cancelHandlerDeferred = false;
            cancelHandler = std::move(t->cancelHandler);
            t->cancelHandler = nullptr;
        }
        repeating = t->armed && !t->cancelled && t->interval.count() > 0;
    }
    queueCancelHandler(t, std::move(cancelHandler));
    // The timer thread skipped this timer while its fire was pending; let it look again.
    if (repeating)
        Activity::shared().requestTimerPass();
}

void submitFire(const std::shared_ptr<TimerState>& t, std::uint64_t generation)
{
    t->queue.async([t, generation] { deliver(t, generation); });
}

class Scheduler {
public:
    void add(const std::shared_ptr<TimerState>& t)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!t->inScheduler) {
                t->inScheduler = true;
                m_timers.push_back(t);
            }
            if (!m_started) {
                m_started = true;
                std::thread([this] { loop(); }).detach();
            }
        }
        Activity::shared().requestTimerPass();
    }

    // Asks for a pass after a timer changed. Without a timer thread no timer was ever added, so there is
    // nothing to look at again, and a pass requested then would never complete.
    void changed()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_started)
                return;
        }
        Activity::shared().requestTimerPass();
    }

private:
    // Registers anew on every pass: a test may have installed another clock since the last one, perhaps
    // at the address of the one it destroyed, so comparing addresses would not do. The new registration
    // is made before the old one goes, so no change falls between them.
    void observeCurrentClock(Clock& clock)
    {
        auto registration = clock.observe([] { Activity::shared().requestTimerPass(); });
        m_registration = std::move(registration);
    }

    void loop()
    {
        auto& activity = Activity::shared();
        for (;;) {
            Clock& clock = currentClock();
            observeCurrentClock(clock);
            std::uint64_t generation;
            {
                std::lock_guard lock(activity.mutex);
                generation = activity.requestedPass;
            }
            // Read after taking the generation: a change after this point requests another pass.
            const std::uint64_t mono = clock.monotonicNanos();
            const Date wall = clock.now();
            const auto wait = pass(mono, wall);

            std::unique_lock lock(activity.mutex);
            activity.completedPass = std::max(activity.completedPass, generation);
            activity.idleChanged.notify_all();
            activity.timerWake.wait_for(lock, wait, [&] { return activity.requestedPass != generation; });
        }
    }

    // Submits every due fire and returns how long to wait (in real time) before looking again.
    std::chrono::nanoseconds pass(std::uint64_t mono, Date wall)
    {
        std::vector<std::shared_ptr<TimerState>> timers;
        {
            std::lock_guard lock(m_mutex);
            timers = m_timers;
        }
        // Upper bound of a wait; with a clock that tells of its changes nothing needs re-checking sooner
        // than the next deadline.
        std::chrono::nanoseconds wait = std::chrono::hours(1);
        const bool clockNotifies = m_registration != nullptr;
        std::vector<std::pair<std::shared_ptr<TimerState>, std::uint64_t>> fires;
        for (auto& t : timers) {
            std::lock_guard lock(t->mutex);
            if (t->cancelled || !t->armed || t->suspendCount > 0 || t->firePending)
                continue;
            if (t->wall) {
                if (wall >= t->wallDeadline) {
                    fires.emplace_back(t, t->armGeneration);
                    t->firePending = true;
                    if (t->interval.count() > 0) {
                        const double step = std::chrono::duration<double>(t->interval).count();
                        const double behind = wall.seconds - t->wallDeadline.seconds;
                        t->wallDeadline = t->wallDeadline.addingSeconds(step * (std::floor(behind / step) + 1));
                    } else {
                        t->armed = false;
                    }
                } else {
                    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::duration<double>(t->wallDeadline.seconds - wall.seconds));
                    wait = std::min(wait, remaining);
                    // The host clock does not report when it is set; look again every second.
                    if (!clockNotifies)
                        wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::seconds(1));
                }
            } else {
                if (mono >= t->monotonicDeadline) {
                    fires.emplace_back(t, t->armGeneration);
                    t->firePending = true;
                    if (t->interval.count() > 0) {
                        const auto step = static_cast<std::uint64_t>(t->interval.count());
                        const auto behind = mono - t->monotonicDeadline;
                        t->monotonicDeadline = addSaturating(t->monotonicDeadline,
                                                             static_cast<std::int64_t>((behind / step + 1) * step));
                    } else {
                        t->armed = false;
                    }
                } else {
                    wait = std::min(wait, std::chrono::nanoseconds(
                                              static_cast<std::int64_t>(std::min<std::uint64_t>(t->monotonicDeadline - mono, 3600'000'000'000ull))));
                }
            }
        }
        {
            // Forget timers that will not fire again until re-armed or resumed (both add them back).
            std::lock_guard lock(m_mutex);
            std::erase_if(m_timers, [](const std::shared_ptr<TimerState>& t) {
                std::lock_guard timerLock(t->mutex);
                const bool done = t->cancelled || !t->armed;
                if (done)
                    t->inScheduler = false;
                return done;
            });
        }
        for (auto& [t, generation] : fires)
            submitFire(t, generation);
        return std::max(wait, std::chrono::nanoseconds(0));
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<TimerState>> m_timers;
    bool m_started = false;
    // Touched only by the timer thread.
    std::unique_ptr<Clock::Registration> m_registration;
};

Scheduler& scheduler()
{
    static Scheduler* s = new Scheduler; // leaked: its thread runs until the process ends
    return *s;
}

} // namespace

void scheduleAfter(std::chrono::nanoseconds delay, Queue queue, Block block)
{
    auto t = std::make_shared<TimerState>();
    t->queue = std::move(queue);
    t->handler = std::move(block);
    t->suspendCount = 0;
    t->armed = true;
    t->armGeneration = 1;
    t->monotonicDeadline = addSaturating(currentClock().monotonicNanos(), delay.count());
    scheduler().add(t);
}

} // namespace qsx::dispatch::detail

namespace qsx::dispatch {

using detail::TimerState;

TimerSource::TimerSource(Queue queue) : m_state(std::make_shared<TimerState>())
{
    if (!queue)
        throw std::logic_error("dispatch: timer source on an invalid queue");
    m_state->queue = std::move(queue);
}

TimerSource::~TimerSource()
{
    std::unique_lock lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->armed = false;
    m_state->cancelHandler = nullptr;
    m_state->cancelHandlerDeferred = false;
    m_state->handler = nullptr;
    if (m_state->inFlightThread != std::this_thread::get_id())
        m_state->handlerReturned.wait(lock, [&] { return !m_state->inFlight; });
}

void TimerSource::setEventHandler(Block handler)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled)
        m_state->handler = std::move(handler);
}

void TimerSource::setCancelHandler(Block handler)
{
    std::lock_guard lock(m_state->mutex);
    if (!m_state->cancelled)
        m_state->cancelHandler = std::move(handler);
}

void TimerSource::setTimer(TimerStart start, std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway)
{
    const std::uint64_t mono = currentClock().monotonicNanos();
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        ++m_state->armGeneration;
        m_state->firePending = false;
        m_state->missedWhileSuspended = false;
        m_state->wall = start.isWallClock();
        if (m_state->wall)
            m_state->wallDeadline = start.date();
        else
            m_state->monotonicDeadline = detail::addSaturating(mono, start.delay().count());
        m_state->interval = interval == std::chrono::nanoseconds::max() ? kTimerOneShot : std::max(interval, kTimerOneShot);
        m_state->leeway = leeway;
        m_state->armed = true;
    }
    detail::scheduler().add(m_state);
}

void TimerSource::resume()
{
    std::uint64_t generation = 0;
    bool fireNow = false;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->suspendCount == 0)
            throw std::logic_error("dispatch: timer source resumed more often than suspended");
        if (--m_state->suspendCount > 0 || m_state->cancelled)
            return;
        if (m_state->missedWhileSuspended) {
            m_state->missedWhileSuspended = false;
            m_state->firePending = true;
            generation = m_state->armGeneration;
            fireNow = true;
        }
    }
    if (fireNow)
        detail::submitFire(m_state, generation);
    detail::scheduler().add(m_state);
}

void TimerSource::suspend()
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->suspendCount;
}

void TimerSource::cancel()
{
    Block cancelHandler;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->cancelled)
            return;
        m_state->cancelled = true;
        m_state->armed = false;
        m_state->handler = nullptr;
        if (m_state->inFlight) {
            m_state->cancelHandlerDeferred = true; // runs when the event handler returns
        } else {
            cancelHandler = std::move(m_state->cancelHandler);
            m_state->cancelHandler = nullptr;
        }
    }
    detail::queueCancelHandler(m_state, std::move(cancelHandler));
    detail::scheduler().changed();
}

bool TimerSource::isCancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

} // namespace qsx::dispatch
