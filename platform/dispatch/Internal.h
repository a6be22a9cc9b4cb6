#pragma once
// Internals of the dispatch library, shared by its .cpp files. Not for use outside platform/dispatch.
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qsx::dispatch::detail {

using Job = std::function<void()>;

// The log of the dispatch library's own diagnostics: subsystem "com.qsx.platform.dispatch", category "library".
const Logger& dispatchLog();

// Runs `job`, catching and logging what escapes it; `what` names the caller in the log.
void runGuarded(const Job& job, const std::string& what);

// Counts the work that "drain until idle" waits for: blocks submitted and not yet finished, and passes
// of the timer thread that were requested (clock change, timer change) and not yet completed.
class Activity {
public:
    static Activity& shared();

    void blockAdded(bool mainQueue);
    void blockDone(bool mainQueue);

    // Asks the timer thread for a pass; returns the generation that pass must reach.
    void requestTimerPass();

    std::mutex mutex;
    std::condition_variable idleChanged; // any counter below changed
    std::condition_variable timerWake;   // the timer thread waits on this
    std::uint64_t pending = 0;           // blocks queued or running, main queue included
    std::uint64_t mainPending = 0;       // of which on the main queue
    std::uint64_t requestedPass = 0;
    std::uint64_t completedPass = 0;
};

// An elastic set of threads: a job never waits for another job to finish. Idle threads linger a while
// for reuse and then exit. When no thread can be started, the job waits for the next thread that
// becomes free (logged) instead of being lost or ending the process.
void runOnPoolThread(Job job);

// Thread starts still to fail on purpose (dispatch::testing::failThreadStarts).
std::atomic<int>& injectedThreadStartFailures();

// The scheduling core shared by a concurrent queue and the serial queues that target it (a serial queue
// without a target has a core of its own, of width one).
class Core : public std::enable_shared_from_this<Core> {
public:
    enum class Runner { pool, mainQueue };
    Core(std::string label, int width, Runner runner);

    struct Item {
        Job job;
        const QueueState* serial = nullptr; // set when the block belongs to a serial queue
        bool barrier = false;
    };
    void enqueue(Item item);

    const std::string& label() const { return m_label; }
    bool isMain() const { return m_runner == Runner::mainQueue; }
    std::string describe();

    // Registry of live cores, for state dumps.
    static std::string describeAll();

    // For Queue::tryRunHere: claims the serial queue `serial` of this core for a block run on the
    // calling thread, if such a block could start at once and be next in its order. The caller then
    // runs it and calls finishInline().
    bool tryStartInline(const QueueState* serial);
    void finishInline(Item& item);

private:
    void collectStartable(std::vector<Item>& out);
    void launch(std::vector<Item>& items);
    void runItem(Item& item);
    void drain(Item item);
    void itemFinished(const QueueState* serial, bool barrier, std::vector<Item>& start);

    const std::string m_label;
    const int m_width;
    const Runner m_runner;
    std::mutex m_mutex;
    std::deque<Item> m_fifo;
    int m_running = 0;
    bool m_barrierRunning = false;
    std::vector<const QueueState*> m_busySerials;
    std::chrono::steady_clock::time_point m_barrierWaitingSince {};
    bool m_barrierWaiting = false;
    bool m_barrierReported = false;

    friend void barrierWatchdogCheck();
};

struct QueueState {
    enum class Kind { serial, concurrent, main };
    std::string label;
    Kind kind;
    std::shared_ptr<Core> core;
    bool barriersAllowed = true;

};

// Main queue plumbing: the main core posts runnable blocks here; drivers drain them.
void postToMainQueue(Job job);

// One-shot entries for Queue::after; see TimerSource.cpp.
void scheduleAfter(std::chrono::nanoseconds delay, Queue queue, Block block);
void scheduleAt(std::uint64_t monotonicDeadline, Queue queue, Block block);

} // namespace qsx::dispatch::detail
