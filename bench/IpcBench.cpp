// bench-libs: qsxipc
// A small request and its reply over two Connections (frames, envelope, the event loop and serial
// queues on both sides) against the same exchange of raw bytes over a bare Unix socket pair with an
// echo thread: the cost the ipc layer adds to a round trip. Aim: at most twice the bare cost, pinned
// to one CPU (taskset -c 0), where the figure is stable.
//
// BM_ConnectionRoundTrip waits on the calling thread for each reply, as a synchronous call does, so it
// pays one wake-up more than the bare exchange (the reply's handler wakes the caller);
// BM_ConnectionPingPong sends the next request from the reply's handler, as asynchronous clients do.
// The run prints both ratios to the bare round trip at the end.
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qsx;

namespace {

struct Reply {
    std::mutex mutex;
    std::condition_variable cv;
    bool arrived = false;

    void signal()
    {
        std::lock_guard lock(mutex);
        arrived = true;
        cv.notify_one();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return arrived; });
        arrived = false;
    }
};

void BM_ConnectionRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    auto client = ipc::Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto server = ipc::Connection::adopt(FileDescriptor::adopt(sv[1]));
    if (!client || !server) {
        state.SkipWithError("adopt");
        return;
    }
    Reply reply;
    ipc::Connection* s = server->get();
    (void)(*server)->start(dispatch::Queue::serial("bench-server"), [s](Value request) {
        (void)s->send(Value(Dictionary { { "reply", Value(request.find("n") ? request.find("n")->int64Value() : 0) } }));
    }, [](const ipc::CloseEvent&) {});
    (void)(*client)->start(dispatch::Queue::serial("bench-client"), [&](Value) { reply.signal(); }, [](const ipc::CloseEvent&) {});

    const Value request(Dictionary { { "selector", Value("ping:reply:") }, { "n", Value(42) } });
    for (auto _ : state) {
        if (!(*client)->send(request)) {
            state.SkipWithError("send");
            break;
        }
        reply.wait();
    }
    (*client)->close();
    (*server)->close();
}
BENCHMARK(BM_ConnectionRoundTrip)->UseRealTime();

// Round trips counted by the reply handler, which sends the next request itself; the benchmark thread
// only waits for a batch to be done.
void BM_ConnectionPingPong(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    auto client = ipc::Connection::adopt(FileDescriptor::adopt(sv[0]));
    auto server = ipc::Connection::adopt(FileDescriptor::adopt(sv[1]));
    if (!client || !server) {
        state.SkipWithError("adopt");
        return;
    }
    constexpr int kBatch = 1000;
    Reply batchDone;
    std::atomic<int> left { 0 };
    const Value request(Dictionary { { "selector", Value("ping:reply:") }, { "n", Value(42) } });
    ipc::Connection* s = server->get();
    ipc::Connection* c = client->get();
    (void)(*server)->start(dispatch::Queue::serial("bench-server"), [s](Value request) {
        (void)s->send(Value(Dictionary { { "reply", Value(request.find("n") ? request.find("n")->int64Value() : 0) } }));
    }, [](const ipc::CloseEvent&) {});
    (void)(*client)->start(dispatch::Queue::serial("bench-client"), [&](Value) {
        if (--left > 0)
            (void)c->send(request);
        else
            batchDone.signal();
    }, [](const ipc::CloseEvent&) {});

    while (state.KeepRunningBatch(kBatch)) {
        left = kBatch;
        if (!c->send(request)) {
            state.SkipWithError("send");
            break;
        }
        batchDone.wait();
    }
    (*client)->close();
    (*server)->close();
}
BENCHMARK(BM_ConnectionPingPong)->UseRealTime();

void BM_BareSocketRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // About the size of the request's frame.
    constexpr std::size_t kMessage = 48;
    std::thread echo([fd = sv[1]] {
        char buf[kMessage];
        for (;;) {
            std::size_t got = 0;
            while (got < kMessage) {
                const ssize_t n = ::read(fd, buf + got, kMessage - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, buf, kMessage) != static_cast<ssize_t>(kMessage))
                return;
        }
    });
    char out[kMessage] = {}, in[kMessage];
    for (auto _ : state) {
        if (::write(sv[0], out, kMessage) != static_cast<ssize_t>(kMessage)) {
            state.SkipWithError("write");
            break;
        }
        std::size_t got = 0;
        while (got < kMessage) {
            const ssize_t n = ::read(sv[0], in + got, kMessage - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

} // namespace

// The ratios are the point of this benchmark: print them after the table.
class RoundTripRatios : public bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* name : { "BM_ConnectionRoundTrip/real_time", "BM_ConnectionPingPong/real_time" })
            if (const double r = ratio(name, "BM_BareSocketRoundTrip/real_time"); r > 0)
                std::printf("%s: %.2fx the bare round trip\n", name, r);
    }
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RoundTripRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
