// bench-libs: qsxxpc qsxipc
// A small request and its reply over two Connections (frames, envelope, the event loop and serial
// queues on both sides) against the same exchange of raw bytes over a bare Unix socket pair with an
// echo thread: the cost the ipc layer adds to a round trip. Aim: at most twice the bare cost, pinned
// to one CPU (taskset -c 0), where the figure is stable.
//
// BM_ConnectionRoundTrip waits on the calling thread for each reply, as a synchronous call does
// (Connection::wait);
// BM_ConnectionPingPong sends the next request from the reply's handler, as asynchronous clients do.
// BM_XpcSyncRoundTrip is a synchronous XPC request to a listener of the same process (aim: 2.5 times
// the bare round trip). BM_XpcChainedTwoProcesses chains XPC requests, each sent from the previous
// one's reply block, to a service in a child process, as a client and a daemon are; it is compared
// with the bare exchange with an echo process (aim: twice), as is BM_XpcSyncTwoProcesses, synchronous
// requests to that service. The run prints the ratios at the end.
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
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
    std::unique_ptr<ipc::Connection::Waiter> reply;
    ipc::Connection* s = server->get();
    (void)(*server)->start(dispatch::Queue::serial("bench-server"), [s](Value request) {
        (void)s->send(Value(Dictionary { { "reply", Value(request.find("n") ? request.find("n")->int64Value() : 0) } }));
    }, [](const ipc::CloseEvent&) {});
    (void)(*client)->start(dispatch::Queue::serial("bench-client"), [&](Value) { reply->finish(); }, [](const ipc::CloseEvent&) {});

    const Value request(Dictionary { { "selector", Value("ping:reply:") }, { "n", Value(42) } });
    for (auto _ : state) {
        reply = std::make_unique<ipc::Connection::Waiter>();
        auto turn = (*client)->takeReadTurn();
        if (!(*client)->send(request)) {
            state.SkipWithError("send");
            break;
        }
        (*client)->wait(*reply, std::move(turn));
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

// About the size of the request's frame.
constexpr std::size_t kMessage = 48;

void echoBytes(int fd)
{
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
}

void bareExchange(benchmark::State& state, int fd)
{
    char out[kMessage] = {}, in[kMessage];
    for (auto _ : state) {
        if (::write(fd, out, kMessage) != static_cast<ssize_t>(kMessage)) {
            state.SkipWithError("write");
            break;
        }
        std::size_t got = 0;
        while (got < kMessage) {
            const ssize_t n = ::read(fd, in + got, kMessage - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
}

void BM_BareSocketRoundTrip(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::thread echo([fd = sv[1]] { echoBytes(fd); });
    bareExchange(state, sv[0]);
    ::shutdown(sv[0], SHUT_RDWR);
    echo.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
BENCHMARK(BM_BareSocketRoundTrip)->UseRealTime();

// The same with the echo in a child process.
void BM_BareSocketRoundTripTwoProcesses(benchmark::State& state)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        state.SkipWithError("fork");
        return;
    }
    if (child == 0) {
        // Only read and write here: the parent may have threads.
        ::close(sv[0]);
        echoBytes(sv[1]);
        ::_exit(0);
    }
    ::close(sv[1]);
    bareExchange(state, sv[0]);
    ::shutdown(sv[0], SHUT_RDWR);
    ::close(sv[0]);
    int status;
    ::waitpid(child, &status, 0);
}
BENCHMARK(BM_BareSocketRoundTripTwoProcesses)->UseRealTime();

// ---- XPC -----------------------------------------------------------------------------------------

const XpcInterface& echoInterface()
{
    static const XpcInterface interface("BenchProtocol",
        { XpcMethod { "ping:reply:", { Value::Kind::Integer }, { Value::Kind::Integer } } });
    return interface;
}

constexpr const char* kEchoService = "com.qsx.bench.echo";

class EchoService final : public XpcListenerDelegate {
public:
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler("ping:reply:", [](Array args, XpcReply reply) { reply({ std::move(args.at(0)) }); });
        connection.setExportedInterface(echoInterface());
        connection.setExportedObject(object);
        return true;
    }
};

// The run directory of the services: one per bench process, made on first use.
bool useRunDirectory()
{
    static char folder[] = "/tmp/qsx-ipcbench-XXXXXX";
    static const bool made = [] {
        if (!::mkdtemp(folder))
            return false;
        ::setenv(kXpcRunDirectoryEnvironment, folder, 1);
        std::atexit([] { std::filesystem::remove_all(folder); });
        return true;
    }();
    return made;
}

// Synchronous requests to the echo service, one after the other, for the benchmark's iterations.
void pingSynchronously(benchmark::State& state)
{
    XpcConnection connection(kEchoService);
    connection.setRemoteObjectInterface(echoInterface());
    connection.resume();
    const auto proxy = connection.synchronousRemoteObjectProxyWithErrorHandler();
    for (auto _ : state) {
        if (!proxy.send("ping:reply:", { Value(42) })) {
            state.SkipWithError("request");
            break;
        }
    }
}

void BM_XpcSyncRoundTrip(benchmark::State& state)
{
    if (!useRunDirectory()) {
        state.SkipWithError("mkdtemp");
        return;
    }
    EchoService service;
    XpcListener listener(kEchoService);
    listener.setDelegate(&service);
    if (!listener.resume()) {
        state.SkipWithError("listener");
        return;
    }
    pingSynchronously(state);
    listener.invalidate();
}
BENCHMARK(BM_XpcSyncRoundTrip)->UseRealTime();

// The echo service in a child process: this program run with --serve-echo. It says "ready" on its
// standard output and ends when its standard input closes.
class EchoProcess {
public:
    EchoProcess()
    {
        int toChild[2], fromChild[2];
        if (!useRunDirectory() || ::pipe2(toChild, O_CLOEXEC) != 0)
            return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl("/proc/self/exe", "IpcBench", "--serve-echo", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_input = toChild[1];
        char ready[6] = {};
        m_ready = m_pid > 0 && ::read(fromChild[0], ready, 5) == 5 && std::strcmp(ready, "ready") == 0;
        ::close(fromChild[0]);
    }
    ~EchoProcess()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0) {
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    bool m_ready = false;
};

void BM_XpcChainedTwoProcesses(benchmark::State& state)
{
    EchoProcess service;
    if (!service.ready()) {
        state.SkipWithError("service process");
        return;
    }
    constexpr int kBatch = 1000;
    XpcConnection connection(kEchoService);
    connection.setRemoteObjectInterface(echoInterface());
    connection.resume();
    const auto proxy = connection.remoteObjectProxyWithErrorHandler();
    Reply batchDone;
    std::atomic<int> left { 0 };
    std::atomic<bool> failed { false };
    std::function<void(Result<Array>)> onReply = [&](Result<Array> reply) {
        if (!reply)
            failed = true;
        if (--left > 0 && !failed)
            proxy.send("ping:reply:", { Value(42) }, onReply);
        else
            batchDone.signal();
    };
    while (state.KeepRunningBatch(kBatch)) {
        left = kBatch;
        proxy.send("ping:reply:", { Value(42) }, onReply);
        batchDone.wait();
        if (failed) {
            state.SkipWithError("request");
            break;
        }
    }
}
BENCHMARK(BM_XpcChainedTwoProcesses)->UseRealTime();

// Synchronous requests one after the other to the service in a child process, as an administrator's
// client makes them of the daemon.
void BM_XpcSyncTwoProcesses(benchmark::State& state)
{
    EchoProcess service;
    if (!service.ready()) {
        state.SkipWithError("service process");
        return;
    }
    pingSynchronously(state);
}
BENCHMARK(BM_XpcSyncTwoProcesses)->UseRealTime();

int serveEcho()
{
    EchoService service;
    XpcListener listener(kEchoService);
    listener.setDelegate(&service);
    if (!listener.resume())
        return 1;
    if (::write(STDOUT_FILENO, "ready", 5) != 5)
        return 1;
    char buffer[16];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
    return 0;
}

} // namespace

// The ratios are the point of this benchmark: print them after the table.
class RoundTripRatios : public bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* name : { "BM_ConnectionRoundTrip/real_time", "BM_ConnectionPingPong/real_time", "BM_XpcSyncRoundTrip/real_time" })
            if (const double r = ratio(name, "BM_BareSocketRoundTrip/real_time"); r > 0)
                std::printf("%s: %.2fx the bare round trip\n", name, r);
        for (const char* name : { "BM_XpcChainedTwoProcesses/real_time", "BM_XpcSyncTwoProcesses/real_time" })
            if (const double r = ratio(name, "BM_BareSocketRoundTripTwoProcesses/real_time"); r > 0)
                std::printf("%s: %.2fx the bare round trip between two processes\n", name, r);
    }
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--serve-echo") == 0)
        return serveEcho();
    benchmark::Initialize(&argc, argv);
    RoundTripRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
