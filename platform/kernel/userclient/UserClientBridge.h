#pragma once
// The kernel's door for user processes: registry queries, matching notifications and user-client
// connections, served over a Unix socket with the protocol of BridgeProtocol.h.
//
// Model. Each process that connects is one client: a task made from its socket's credentials
// (SO_PEERCRED: pid, effective uid and gid; the uid recorded is the effective one too) and one kernel
// thread (startKernelThread) that serves its requests in order, so kernel code runs on kernel threads
// only and a process that blocks in a long call holds up no other process. An "open" asks the service's
// newUserClient for a new user client (one per open, never shared); "call" runs its externalMethod;
// "close" its clientClose. When the process's socket closes (it exited, crashed, was killed, or closed
// it) the requests it had not yet had served are dropped, every user client it still had open gets
// clientDied, and its notifications end.
//
// Notifications. A "notify" arms a kernel matching notification whose handler only queues the service
// for the client's thread (never sending from the notification thread, so a slow process cannot hold
// up the kernel's notifications); the thread answers the request with the services that match
// already and then sends each later service once, in a "matched" event.
//
// Limits are those of CallFrame.h: nothing is allocated for a call past them.
//
// Shutdown: stop() (also the destructor) stops accepting, closes every client as if its process had
// gone (clientDied for open user clients) and waits for the client threads. Run it before the kernel
// shuts down.
#include "platform/core/Result.h"
#include "platform/kernel/libkern/IOReturn.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qsx::ipc {
class Listener;
}

namespace qsx::kernel {

class UserClientBridge {
public:
    // Listens on `socketPath` (a stale socket file is replaced); errors as ipc::Listener::listen.
    static Result<std::unique_ptr<UserClientBridge>> listen(const std::string& socketPath);

    ~UserClientBridge();
    UserClientBridge(const UserClientBridge&) = delete;
    UserClientBridge& operator=(const UserClientBridge&) = delete;

    void stop();

    struct Client;

private:
    UserClientBridge() = default;

    std::shared_ptr<ipc::Listener> m_listener;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::vector<std::shared_ptr<Client>> m_clients;
    // Every client's task, freed with the bridge: a driver may keep a user client (and its task) after
    // the process is gone.
    std::vector<task_t> m_tasks;
};

} // namespace qsx::kernel
