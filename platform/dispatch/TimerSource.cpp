#include "platform/dispatch/TimerSource.h"

#include "platform/core/Clock.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/SourceCore.h"
#include "platform/dispatch/Thread.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace qsx::dispatch::detail {

// A timer's arming, beside the life cycle it shares with signal sources. Queue::after uses it too for
// its one-shot entries (never suspended, no cancel handler, held by their deliveries).
struct TimerState final : SourceCore {
    using SourceCore::SourceCore;

    // Guarded by mutex().
    bool wall = false;
    std::uint64_t monotonicDeadline = 0;
    Date wallDeadline;
    std::chrono::nanoseconds interval { 0 };
    std::chrono::nanoseconds leeway { 0 };
    bool armed = false;

    bool inScheduler = false; // guarded by the scheduler's mutex

private:
    void delivered() override;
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
                // Out of threads, the timer waits in the list and the next timer change tries again.
                auto thread = startThread([this] { loop(); });
                if (!thread) {
                    dispatchLog().error("no thread for timers (%{public}@); trying again at the next timer change", thread.error());
                    return;
                }
                m_started = true;
                thread->detach();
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
            std::lock_guard lock(t->mutex());
            if (t->cancelledLocked() || !t->armed || t->suspendedLocked() || t->deliveryPendingLocked())
                continue;
            if (t->wall) {
                if (wall >= t->wallDeadline) {
                    fires.emplace_back(t, t->claimDeliveryLocked());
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
                    fires.emplace_back(t, t->claimDeliveryLocked());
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
                std::lock_guard timerLock(t->mutex());
                const bool done = t->cancelledLocked() || !t->armed;
                if (done)
                    t->inScheduler = false;
                return done;
            });
        }
        for (auto& [t, arming] : fires)
            t->postDelivery(arming);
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

// The timer thread skipped this timer while its delivery was on the queue; let it look again.
void TimerState::delivered()
{
    bool repeating;
    {
        std::lock_guard lock(mutex());
        repeating = armed && !cancelledLocked() && interval.count() > 0;
    }
    if (repeating)
        Activity::shared().requestTimerPass();
}

void scheduleAt(std::uint64_t monotonicDeadline, Queue queue, Block block)
{
    auto t = std::make_shared<TimerState>(std::move(queue), "timer", SourceCore::Owner::deliveries);
    t->setEventHandler(std::move(block));
    {
        std::lock_guard lock(t->mutex());
        t->rearmLocked();
        t->monotonicDeadline = monotonicDeadline;
        t->armed = true;
    }
    (void)t->resume();
    scheduler().add(t);
}

void scheduleAfter(std::chrono::nanoseconds delay, Queue queue, Block block)
{
    scheduleAt(addSaturating(currentClock().monotonicNanos(), delay.count()), std::move(queue), std::move(block));
}

} // namespace qsx::dispatch::detail

namespace qsx::dispatch {

using detail::TimerState;

TimerSource::TimerSource(Queue queue) : m_state(std::make_shared<TimerState>(std::move(queue), "timer"))
{
}

TimerSource::~TimerSource()
{
    m_state->shutDown();
    detail::scheduler().changed(); // so that the timer thread lets go of it
}

void TimerSource::setEventHandler(Block handler) { m_state->setEventHandler(std::move(handler)); }
void TimerSource::setCancelHandler(Block handler) { m_state->setCancelHandler(std::move(handler)); }

void TimerSource::setTimer(TimerStart start, std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway)
{
    const std::uint64_t mono = currentClock().monotonicNanos();
    {
        std::lock_guard lock(m_state->mutex());
        if (m_state->cancelledLocked())
            return;
        m_state->rearmLocked();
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
    if (m_state->resume())
        detail::scheduler().add(m_state);
}

void TimerSource::suspend() { m_state->suspend(); }

void TimerSource::cancel()
{
    if (m_state->cancel())
        detail::scheduler().changed();
}

bool TimerSource::isCancelled() const { return m_state->isCancelled(); }

} // namespace qsx::dispatch
