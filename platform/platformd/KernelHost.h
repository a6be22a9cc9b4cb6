#pragma once
// The kernel process (kerneld) of a booted HFS+ machine as platformd runs it: started afresh at every
// boot inside the machine's mount namespace, before anything is bound over the machine's "/" (kerneld
// mounts the boot volume there), and stopped before the next boot or at shutdown.
//
// kerneld ending by itself while the machine runs is a kernel panic: the watcher records it in
// state/panics/ ("<UTC time>.panic": the wait status and the end of kerneld's output) and calls the
// panic handler on the main queue, which restarts the machine. A kerneld that dies before it is ready
// is a failed boot, not a panic.
//
// kerneld is forked by the watcher thread, which ends only after it has reaped kerneld: its parent-death
// signal (which Linux sends when the forking thread ends, not the process) then fires only when
// platformd itself dies. A restart runs on a dispatch worker, which exits once it has been idle a while
// and must not take the kernel along.
#include "platform/core/Result.h"
#include "platform/machine/Machine.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qsx::platformd {

class KernelHost {
public:
    // `kerneld`: the program; its output goes to platformd's own. Waits at most `timeout` (host time:
    // the machine's clock may stand still) for kerneld's "ready". ENOENT when the program is missing,
    // EIO when kerneld ends or says nothing in time (its output says why).
    static Result<std::unique_ptr<KernelHost>> start(const machine::Layout& layout, const std::string& kerneld,
        std::chrono::milliseconds timeout);
    ~KernelHost(); // stop()
    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    // Called once, on the main queue, when kerneld ends without being asked to.
    void setPanicHandler(std::function<void(const std::string& panicFile)> handler);

    // SIGTERM, then SIGKILL after `grace`; returns once kerneld has ended. The panic handler is not
    // called for this end. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(30));

    pid_t pid() const { return m_pid; }

private:
    explicit KernelHost(machine::Layout layout) : m_layout(std::move(layout)) { }
    // The watcher thread: forks kerneld (`argv`, "ready" on `readyFd`), then waits for its end.
    void spawnAndWatch(char* const* argv, int readyFd);
    std::string recordPanic(int status);

    machine::Layout m_layout;
    pid_t m_pid = 0; // 0 until forked, and when the fork failed
    std::thread m_watcher;
    std::mutex m_mutex;
    std::condition_variable m_changed; // forked, decided or ended
    bool m_forked = false;
    int m_forkError = 0;
    bool m_decided = false; // start() knows whether kerneld became ready
    bool m_ready = false;
    std::optional<int> m_status;
    bool m_stopping = false;
    std::function<void(const std::string&)> m_panicHandler;
};

// The kerneld next to this platformd in the build tree ($QSX_KERNELD overrides).
std::string defaultKerneldPath();

} // namespace qsx::platformd
