// The other process of the ipc tests. Built twice: with an identity note and without one.
//
//   IpcTestPeer connect <socket path>   connects and echoes
//   IpcTestPeer serve-fd <fd>           adopts the inherited listening socket, serves one connection
//
// Echo: a dictionary {"write": data, "fd": descriptor} makes the peer write the data through the
// descriptor and answer "wrote"; anything else comes back unchanged. The process exits when the
// connection ends: 0 when the other side closed it, 1 otherwise.
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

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
    connection->start(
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

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string mode = argv[1];
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::Listener> listener;
    if (mode == "connect") {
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
        listener->start(dispatch::Queue::serial("ipc-test-peer-accept"), [&](std::shared_ptr<ipc::Connection> c) {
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
