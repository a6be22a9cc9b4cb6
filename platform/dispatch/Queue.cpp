#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Thread.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qsx::dispatch::detail {

const Logger& dispatchLog()
{
    // Leaked on purpose, as Activity is: pool threads may log while static destructors run.
    static const Logger* logger = new Logger("com.qsx.platform.dispatch", "library");
    return *logger;
}

void runGuarded(const Job& job, const std::string& what)
{
    try {
        job();
    } catch (const std::exception& e) {
        dispatchLog().error("exception escaped a block of %{public}s: %{public}s", what, e.what());
    } catch (...) {
        dispatchLog().error("unknown exception escaped a block of %{public}s", what);
    }
}

// ---- Activity ----------------------------------------------------------------------------------------

Activity& Activity::shared()
{
    // Leaked on purpose: pool threads may still touch it while static destructors run.
    static Activity* activity = new Activity;
    return *activity;
}

void Activity::blockAdded(bool mainQueue)
{
    std::lock_guard lock(mutex);
    ++pending;
    if (mainQueue)
        ++mainPending;
    if (mainQueue)
        idleChanged.notify_all(); // a manual executor draining until idle must run it
}

void Activity::blockDone(bool mainQueue)
{
    std::lock_guard lock(mutex);
    --pending;
    if (mainQueue)
        --mainPending;
    if (pending == 0 || mainQueue)
        idleChanged.notify_all();
}

void Activity::requestTimerPass()
{
    std::lock_guard lock(mutex);
    ++requestedPass;
    timerWake.notify_all();
}

// ---- Pool --------------------------------------------------------------------------------------------

namespace {

class Pool {
public:
    void run(Job job)
    {
        std::unique_lock lock(m_mutex);
        if (!m_idle.empty()) {
            Worker* w = m_idle.back();
            m_idle.pop_back();
            w->job = std::move(job);
            w->wake.notify_one();
            return;
        }
        // Queued before the thread exists: if it cannot be started, the next thread that comes free
        // takes the job.
        m_waiting.push_back(std::move(job));
        lock.unlock();
        auto thread = startThread([this] { work(); });
        if (!thread) {
            dispatchLog().error("no thread for a block (%{public}@); it waits for a busy thread to come free",
                                thread.error());
            return;
        }
        thread->detach();
    }

private:
    struct Worker {
        std::condition_variable wake;
        Job job;
    };

    void work()
    {
        Worker self;
        std::unique_lock lock(m_mutex);
        for (;;) {
            Job job;
            if (self.job) {
                job = std::move(self.job);
                self.job = nullptr;
            } else if (!m_waiting.empty()) {
                job = std::move(m_waiting.front());
                m_waiting.pop_front();
            } else {
                m_idle.push_back(&self);
                // Idle threads are kept a while so that bursts of short blocks do not pay for thread creation.
                if (!self.wake.wait_for(lock, std::chrono::seconds(20), [&] { return self.job != nullptr; })) {
                    m_idle.erase(std::find(m_idle.begin(), m_idle.end(), &self));
                    return;
                }
                continue;
            }
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::vector<Worker*> m_idle;
    std::deque<Job> m_waiting; // jobs no thread has taken yet
};

} // namespace

void runOnPoolThread(Job job)
{
    static Pool* pool = new Pool; // leaked: detached threads outlive static destruction
    pool->run(std::move(job));
}

// ---- Thread-local "current queue" --------------------------------------------------------------------

namespace {

struct Running {
    const Core* core;
    const QueueState* serial;
    bool barrier;
};
thread_local std::vector<Running> t_running;

struct RunningScope {
    RunningScope(const Core* c, const QueueState* s, bool b) { t_running.push_back({ c, s, b }); }
    ~RunningScope() { t_running.pop_back(); }
};

bool runningOn(const QueueState& q)
{
    for (const auto& r : t_running) {
        if (q.kind == QueueState::Kind::concurrent ? r.core == q.core.get() : r.serial == &q)
            return true;
    }
    return false;
}

// Whether the calling thread runs a barrier of the core `q` belongs to: nothing else of that core can
// start until it returns.
bool runningBarrierOf(const QueueState& q)
{
    for (const auto& r : t_running)
        if (r.barrier && r.core == q.core.get())
            return true;
    return false;
}

// ---- Registry and barrier watchdog -------------------------------------------------------------------

constexpr auto kBarrierReportAfter = std::chrono::seconds(10);

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Core>> cores;
    std::condition_variable watchdogWake;
    bool watchdogStarted = false;
};
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// Every queue that still exists.
std::vector<std::shared_ptr<Core>> liveCores()
{
    std::vector<std::shared_ptr<Core>> cores;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.cores)
        if (auto c = w.lock())
            cores.push_back(std::move(c));
    return cores;
}

} // namespace

void barrierWatchdogCheck();

namespace {

void watchdogLoop()
{
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    for (;;) {
        r.watchdogWake.wait_for(lock, std::chrono::seconds(2));
        lock.unlock();
        barrierWatchdogCheck();
        lock.lock();
    }
}

void registerCore(const std::shared_ptr<Core>& core)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.cores, [](const auto& w) { return w.expired(); });
    r.cores.push_back(core);
}

void startWatchdog()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.watchdogStarted)
        return;
    auto thread = startThread(watchdogLoop);
    if (!thread) {
        dispatchLog().error("no thread for the barrier watchdog: %{public}@", thread.error());
        return;
    }
    r.watchdogStarted = true;
    thread->detach();
}

} // namespace

// Logs every queue's state once for each barrier that has waited longer than kBarrierReportAfter: a
// barrier that never starts is the usual shape of a deadlock between queues.
void barrierWatchdogCheck()
{
    std::vector<std::shared_ptr<Core>> cores = liveCores();
    const auto now = std::chrono::steady_clock::now();
    bool report = false;
    for (auto& c : cores) {
        std::lock_guard lock(c->m_mutex);
        if (c->m_barrierWaiting && !c->m_barrierReported && now - c->m_barrierWaitingSince > kBarrierReportAfter) {
            c->m_barrierReported = true;
            report = true;
        }
    }
    if (report)
        dispatchLog().error("a barrier has waited more than 10 s; queue states:\n%{public}s", Core::describeAll());
}

// ---- Core --------------------------------------------------------------------------------------------

Core::Core(std::string label, int width, Runner runner)
    : m_label(std::move(label))
    , m_width(std::max(1, width))
    , m_runner(runner)
{
}

void Core::enqueue(Item item)
{
    Activity::shared().blockAdded(isMain());
    std::vector<Item> start;
    {
        std::lock_guard lock(m_mutex);
        m_fifo.push_back(std::move(item));
        collectStartable(start);
    }
    launch(start);
}

// Called with m_mutex held. Takes from the FIFO every item that may start now: in order, skipping items
// of serial queues that already run one, stopping at the first barrier (which starts only when it is
// first in line and nothing runs) and at the width.
void Core::collectStartable(std::vector<Item>& out)
{
    if (m_barrierRunning)
        return;
    for (auto it = m_fifo.begin(); it != m_fifo.end() && m_running < m_width;) {
        if (it->barrier) {
            if (it == m_fifo.begin() && m_running == 0) {
                m_barrierRunning = true;
                m_barrierWaiting = false;
                ++m_running;
                out.push_back(std::move(*it));
                m_fifo.erase(it);
            } else if (!m_barrierWaiting) {
                m_barrierWaiting = true;
                m_barrierReported = false;
                m_barrierWaitingSince = std::chrono::steady_clock::now();
                startWatchdog();
            }
            return;
        }
        if (it->serial && std::find(m_busySerials.begin(), m_busySerials.end(), it->serial) != m_busySerials.end()) {
            ++it;
            continue;
        }
        if (it->serial)
            m_busySerials.push_back(it->serial);
        ++m_running;
        out.push_back(std::move(*it));
        it = m_fifo.erase(it);
    }
}

void Core::launch(std::vector<Item>& items)
{
    for (auto& item : items) {
        auto self = shared_from_this();
        if (m_runner == Runner::mainQueue) {
            postToMainQueue([self, item = std::move(item)]() mutable {
                self->runItem(item);
                std::vector<Item> start;
                self->itemFinished(item.serial, item.barrier, start);
                Activity::shared().blockDone(true);
                self->launch(start);
            });
        } else {
            runOnPoolThread([self, item = std::move(item)]() mutable { self->drain(std::move(item)); });
        }
    }
    items.clear();
}

void Core::runItem(Item& item)
{
    RunningScope scope(this, item.serial, item.barrier);
    runGuarded(item.job, item.serial ? item.serial->label : m_label);
    // Release what the block captured before it counts as done, still as part of the block: a
    // destructor that waits for "its" queue unless it runs there must see that it does.
    item.job = nullptr;
}

// On a pool thread: runs `item`, then goes on with a block that may start next instead of handing it
// to another thread, preferring the next block of the same serial queue, so that a burst on a serial
// queue is drained by one thread without a wake-up per block. Whatever else may start goes to other
// threads as before, so nothing waits behind a block that blocks.
void Core::drain(Item item)
{
    for (;;) {
        runItem(item);
        std::vector<Item> start;
        itemFinished(item.serial, item.barrier, start);
        Activity::shared().blockDone(false);
        if (start.empty())
            return;
        auto next = std::find_if(start.begin(), start.end(), [&](const Item& i) { return item.serial && i.serial == item.serial; });
        if (next == start.end())
            next = start.begin();
        Item mine = std::move(*next);
        start.erase(next);
        launch(start);
        item = std::move(mine);
    }
}

bool Core::tryStartInline(const QueueState* serial)
{
    std::lock_guard lock(m_mutex);
    if (m_runner != Runner::pool || m_barrierRunning || m_running >= m_width)
        return false;
    if (std::find(m_busySerials.begin(), m_busySerials.end(), serial) != m_busySerials.end())
        return false;
    // Anything of the same queue waiting, or a barrier in line, goes first.
    for (const Item& i : m_fifo)
        if (i.barrier || i.serial == serial)
            return false;
    m_busySerials.push_back(serial);
    ++m_running;
    Activity::shared().blockAdded(false);
    return true;
}

void Core::finishInline(Item& item)
{
    runItem(item);
    std::vector<Item> start;
    itemFinished(item.serial, false, start);
    Activity::shared().blockDone(false);
    launch(start);
}

void Core::itemFinished(const QueueState* serial, bool barrier, std::vector<Item>& start)
{
    std::lock_guard lock(m_mutex);
    --m_running;
    if (barrier)
        m_barrierRunning = false;
    if (serial)
        std::erase(m_busySerials, serial);
    collectStartable(start);
}

std::string Core::describe()
{
    std::lock_guard lock(m_mutex);
    std::ostringstream s;
    s << "  queue \"" << m_label << "\": width " << m_width << ", running " << m_running
      << (m_barrierRunning ? " (a barrier)" : "") << ", queued " << m_fifo.size();
    if (m_barrierWaiting)
        s << ", a barrier waiting";
    for (const auto& item : m_fifo) {
        s << "\n    " << (item.barrier ? "barrier" : "block");
        if (item.serial)
            s << " of serial queue \"" << item.serial->label << "\"";
    }
    for (const auto* busy : m_busySerials)
        s << "\n    running a block of serial queue \"" << busy->label << "\"";
    return s.str();
}

std::string Core::describeAll()
{
    std::vector<std::shared_ptr<Core>> cores = liveCores();
    std::string out;
    for (auto& c : cores)
        out += c->describe() + "\n";
    return out;
}

} // namespace qsx::dispatch::detail

namespace qsx::dispatch {

using detail::Core;
using detail::QueueState;

namespace {

std::shared_ptr<Core> makeCore(const std::string& label, int width, Core::Runner runner)
{
    auto core = std::make_shared<Core>(label, width, runner);
    detail::registerCore(core);
    return core;
}

std::shared_ptr<QueueState> makeState(std::string label, QueueState::Kind kind, std::shared_ptr<Core> core)
{
    auto s = std::make_shared<QueueState>();
    s->label = std::move(label);
    s->kind = kind;
    s->core = std::move(core);
    return s;
}

void submit(const std::shared_ptr<QueueState>& s, Block block, bool barrier)
{
    if (!s)
        throw std::logic_error("dispatch: use of an invalid queue");
    Core::Item item;
    // The block keeps its queue alive until it has run.
    item.job = [s, block = std::move(block)] { block(); };
    if (s->kind != QueueState::Kind::concurrent)
        item.serial = s.get();
    item.barrier = barrier && s->kind == QueueState::Kind::concurrent && s->barriersAllowed;
    s->core->enqueue(std::move(item));
}

void submitAndWait(const std::shared_ptr<QueueState>& s, const Block& block, bool barrier)
{
    if (!s)
        throw std::logic_error("dispatch: use of an invalid queue");
    const bool onIt = detail::runningOn(*s);
    const bool effectiveBarrier = barrier && s->kind == QueueState::Kind::concurrent && s->barriersAllowed;
    if ((onIt && (s->kind != QueueState::Kind::concurrent || effectiveBarrier))
        || (!onIt && s->kind == QueueState::Kind::serial && detail::runningBarrierOf(*s)))
        throw std::logic_error("dispatch: sync onto queue \"" + s->label + "\" from its own block would deadlock");
    if (onIt) {
        // A plain block on a concurrent queue we already run on: it may run right here.
        block();
        return;
    }
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto w = std::make_shared<Wait>();
    submit(s, [w, &block] {
        try {
            block();
        } catch (...) {
            w->error = std::current_exception();
        }
        std::lock_guard lock(w->m);
        w->done = true;
        w->cv.notify_all();
    }, barrier);
    std::unique_lock lock(w->m);
    w->cv.wait(lock, [&] { return w->done; });
    if (w->error)
        std::rethrow_exception(w->error);
}

} // namespace

Queue Queue::serial(std::string label)
{
    auto core = makeCore(label, 1, Core::Runner::pool);
    return Queue(makeState(std::move(label), QueueState::Kind::serial, std::move(core)));
}

Queue Queue::serial(std::string label, const Queue& target)
{
    if (!target.m_state || target.m_state->kind != QueueState::Kind::concurrent)
        throw std::invalid_argument("dispatch: a serial queue may only target a concurrent queue");
    return Queue(makeState(std::move(label), QueueState::Kind::serial, target.m_state->core));
}

Queue Queue::concurrent(std::string label, int width)
{
    auto core = makeCore(label, width, Core::Runner::pool);
    return Queue(makeState(std::move(label), QueueState::Kind::concurrent, std::move(core)));
}

Queue Queue::global()
{
    static Queue* q = [] {
        auto state = makeState("qsx.global", QueueState::Kind::concurrent,
                               makeCore("qsx.global", kDefaultWidth, Core::Runner::pool));
        state->barriersAllowed = false;
        return new Queue(std::move(state));
    }();
    return *q;
}

Queue Queue::main()
{
    static Queue* q = new Queue(makeState("qsx.main", QueueState::Kind::main,
                                          makeCore("qsx.main", 1, Core::Runner::mainQueue)));
    return *q;
}

const std::string& Queue::label() const
{
    if (!m_state)
        throw std::logic_error("dispatch: use of an invalid queue");
    return m_state->label;
}

bool Queue::isSerial() const { return m_state && m_state->kind != QueueState::Kind::concurrent; }
bool Queue::isMain() const { return m_state && m_state->kind == QueueState::Kind::main; }

void Queue::async(Block block) const { submit(m_state, std::move(block), false); }
void Queue::barrierAsync(Block block) const { submit(m_state, std::move(block), true); }
void Queue::sync(const Block& block) const { submitAndWait(m_state, block, false); }
void Queue::barrierSync(const Block& block) const { submitAndWait(m_state, block, true); }

bool Queue::tryRunHere(const Block& block) const
{
    if (!m_state || m_state->kind != QueueState::Kind::serial || detail::runningOn(*m_state))
        return false;
    if (!m_state->core->tryStartInline(m_state.get()))
        return false;
    Core::Item item;
    item.job = [&block] { block(); };
    item.serial = m_state.get();
    m_state->core->finishInline(item);
    return true;
}

void Queue::after(std::chrono::nanoseconds delay, Block block) const
{
    if (!m_state)
        throw std::logic_error("dispatch: use of an invalid queue");
    detail::scheduleAfter(delay, *this, std::move(block));
}

void Queue::atMonotonic(std::uint64_t monotonicNanos, Block block) const
{
    if (!m_state)
        throw std::logic_error("dispatch: use of an invalid queue");
    detail::scheduleAt(monotonicNanos, *this, std::move(block));
}

bool Queue::isCurrent() const { return m_state && detail::runningOn(*m_state); }

} // namespace qsx::dispatch
