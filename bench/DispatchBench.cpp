// bench-libs: qsxdispatch
// An async round trip through a serial dispatch queue (submit a block, wait until it has run) against the
// same hand-off to a plain worker thread over a mutex and condition variable: the cost of the queue's
// bookkeeping (FIFO, activity count, thread hand-off) over the bare minimum.
#include "platform/dispatch/Queue.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void signal()
    {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
        done = false;
    }
};

void BM_SerialQueueAsyncRoundTrip(benchmark::State& state)
{
    auto queue = qsx::dispatch::Queue::serial("bench");
    Done done;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        queue.async([&] {
            ++counter;
            done.signal();
        });
        done.wait();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueAsyncRoundTrip);

void BM_PlainThreadHandOffRoundTrip(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> job;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return job || stop; });
            if (stop)
                return;
            auto j = std::move(job);
            job = nullptr;
            lock.unlock();
            j();
            lock.lock();
        }
    });
    Done done;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            job = [&] {
                ++counter;
                done.signal();
            };
        }
        cv.notify_one();
        done.wait();
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_one();
    worker.join();
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PlainThreadHandOffRoundTrip);

} // namespace
