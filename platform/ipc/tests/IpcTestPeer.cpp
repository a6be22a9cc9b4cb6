// The other process of the ipc tests. Built twice: with an identity note and without one.
//
//   IpcTestPeer connect <socket path>   connects and echoes
//   IpcTestPeer serve-fd <fd>           adopts the inherited listening socket, serves one connection
//   IpcTestPeer flood <socket path> <count> <ready fifo> <hold fifo>
//                                       holds <count> idle connections open (see flood())
//   IpcTestPeer partial-frames <socket path> <count> <length> <whole first: 0|1> <ready fifo> <hold fifo>
//                                       holds <count> connections, each with a frame cut short (see
//                                       partialFrames())
//
// Echo: a dictionary {"write": data, "fd": descriptor} makes the peer write the data through the
// descriptor and answer "wrote"; anything else comes back unchanged. The process exits when the
// connection ends: 0 when the other side closed it, 1 otherwise.
#include "platform/core/Process.h"
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Frame.h"

#include "platform/ipc/tests/PartialFrameSender.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qsx;

namespace {

std::mutex gMutex;
std::condition_variable gDone;
int gExit = -1;

void finish(int code)
{
    std::lock_guard lock(gMutex);
    if (gExit < 0)
        gExit = code;
    gDone.notify_all();
}

void serve(const std::shared_ptr<ipc::Connection>& connection)
{
    std::weak_ptr<ipc::Connection> weak = connection;
    (void)connection->start(
        dispatch::Queue::serial("ipc-test-peer"),
        [weak](Value v) {
            auto c = weak.lock();
            if (!c)
                return;
            const Value* data = v.find("write");
            const Value* fd = v.find("fd");
            if (data && data->data() && fd && fd->fileDescriptor()) {
                const auto& bytes = *data->data();
                const bool ok = ::write(fd->fileDescriptor()->fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
                (void)c->send(Value(ok ? "wrote" : "write failed"));
                return;
            }
            (void)c->send(v);
        },
        [](const ipc::CloseEvent& e) { finish(e.reason == ipc::CloseReason::PeerClosed ? 0 : 1); });
}

} // namespace

// "flood <socket> <count> <ready fifo> <hold fifo>": opens <count> connections to <socket> and keeps
// them open, split over processes so that none needs more descriptors than its limit allows; writes
// the number opened to <ready fifo>, then holds them until <hold fifo> reaches end of stream.
int flood(const std::string& path, int count, const std::string& ready, const std::string& hold)
{
    rlimit lim {};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const int perProcess = static_cast<int>(std::min<rlim_t>(lim.rlim_cur > 64 ? lim.rlim_cur - 64 : 1, 100000));
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    int report[2];
    if (::pipe(report) != 0)
        return 2;
    std::vector<pid_t> holders;
    for (int first = 0; first < count; first += perProcess) {
        const int mine = std::min(perProcess, count - first);
        const pid_t pid = ::fork();
        if (pid < 0)
            return 2;
        if (pid > 0) {
            holders.push_back(pid);
            continue;
        }
        ::close(report[0]);
        int opened = 0;
        for (int i = 0; i < mine; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                break;
            ++opened;
        }
        [[maybe_unused]] auto w = ::write(report[1], &opened, sizeof opened);
        const int h = ::open(hold.c_str(), O_RDONLY);
        char c;
        while (h >= 0 && ::read(h, &c, 1) > 0) { }
        ::_exit(0);
    }
    ::close(report[1]);
    int total = 0;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        int opened = 0;
        if (::read(report[0], &opened, sizeof opened) == static_cast<ssize_t>(sizeof opened))
            total += opened;
    }
    const int r = ::open(ready.c_str(), O_WRONLY);
    const std::string line = std::to_string(total) + "\n";
    if (r >= 0) {
        [[maybe_unused]] auto w = ::write(r, line.data(), line.size());
        ::close(r);
    }
    int status = 0;
    for (pid_t pid : holders)
        ::waitpid(pid, &status, 0);
    return total == count ? 0 : 1;
}

// "partial-frames <socket> <count> <length> <whole first> <ready fifo> <hold fifo>": opens <count>
// connections to <socket>; on each sends, when <whole first> is 1, one whole request (which every
// service here answers and stays connected: an unknown selector, an unknown op), then the length
// <length> and all of that frame but its last byte. Waits on each until the listener has taken every
// byte (read them, or shut the connection), writes how many connections the listener shut to <ready
// fifo>, then holds them until <hold fifo> reaches end of stream. Exits 0, or 1 when a listener took
// neither way within a minute.
int partialFrames(const std::string& path, int count, std::uint32_t length, bool wholeFirst, const std::string& ready,
    const std::string& hold)
{
    std::vector<std::uint8_t> bytes;
    if (wholeFirst) {
        auto whole = ipc::encodeFrame(Value(Dictionary { { "id", Value(std::uint64_t(1)) }, { "op", Value("none") },
            { "selector", Value("none") }, { "args", Value(Array {}) } }));
        if (!whole)
            return 2;
        bytes = whole->bytes;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    bytes.resize(bytes.size() + length - 1, 0x5A);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
    std::vector<int> held;
    int shut = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 2;
        held.push_back(fd);
        const int taken = qsx::ipc::test::sendUntilTaken(fd, bytes.data(), bytes.size(), 60000);
        if (taken < 0)
            return 1;
        shut += taken;
    }
    const int r = ::open(ready.c_str(), O_WRONLY);
    const std::string line = std::to_string(shut) + "\n";
    if (r >= 0) {
        [[maybe_unused]] auto w = ::write(r, line.data(), line.size());
        ::close(r);
    }
    const int h = ::open(hold.c_str(), O_RDONLY);
    char c;
    while (h >= 0 && ::read(h, &c, 1) > 0) { }
    return 0;
}

int main(int argc, char** argv)
{
    // As an installed program does, unless a test wants a peer its user may write.
    if (argc < 2 || std::string(argv[1]) != "connect-dumpable")
        makeProcessNonDumpable();
    if (argc == 8 && std::string(argv[1]) == "partial-frames")
        return partialFrames(argv[2], std::atoi(argv[3]),
            static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)), std::string(argv[5]) == "1", argv[6],
            argv[7]);
    if (argc == 6 && std::string(argv[1]) == "flood")
        return flood(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::Listener> listener;
    if (mode == "connect" || mode == "connect-dumpable") {
        auto c = ipc::Connection::connect(argv[2]);
        if (!c) {
            std::fprintf(stderr, "connect failed\n");
            return 2;
        }
        connection = std::move(c).value();
        serve(connection);
    } else if (mode == "serve-fd") {
        auto l = ipc::Listener::adopt(FileDescriptor::adopt(std::atoi(argv[2])));
        if (!l) {
            std::fprintf(stderr, "adopt failed\n");
            return 2;
        }
        listener = std::move(l).value();
        (void)listener->start(dispatch::Queue::serial("ipc-test-peer-accept"), [&](std::shared_ptr<ipc::Connection> c) {
            std::lock_guard lock(gMutex);
            if (connection)
                return; // one connection only
            connection = c;
            serve(c);
        });
    } else {
        return 2;
    }
    std::unique_lock lock(gMutex);
    gDone.wait(lock, [] { return gExit >= 0; });
    const int code = gExit;
    lock.unlock();
    // Leave without tearing down threads that may still be delivering.
    std::fflush(nullptr);
    ::_exit(code);
}
