/*
 * Forks kerneld on a thread of its own, decides whether its start succeeded and turns an
 * unexpected end into a panic record. start() and the watcher thread run side by side and meet
 * through one mutex and one condition variable: the watcher reports the fork and later the wait
 * status, start() reports whether "ready" arrived. Only when both the end and that decision are
 * known does the watcher judge what kind of end it was. stop() marks the end as wanted before it
 * signals, then joins the watcher, so it has to finish before the object goes away.
 */
#include "platform/platformd/KernelHost.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace qsx::platformd {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.platformd", "kernel");
    return logger;
}

// The last lines of platformd's output, which kerneld shares: what the kernel said before it died.
std::string outputTail(const machine::Layout& layout, std::size_t lines)
{
    // The whole file is read and cut into lines, with the oldest dropped once more than `lines`
    // are held. A file that cannot be read gives an empty text, so a panic is still recorded
    // without it.
    auto output = readFile(layout.state() + "/platformd.out");
    std::deque<std::string> tail;
    if (output) {
        std::string_view rest(reinterpret_cast<const char*>(output->data()), output->size());
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            tail.emplace_back(rest.substr(0, end));
            // A last line without a newline is kept as well, and a final newline adds no empty
            // line: "a\nb\n" and "a\nb" both give a and b.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (tail.size() > lines)
                tail.pop_front();
        }
    }
    std::string text;
    for (const auto& line : tail)
        text += line + "\n";
    return text;
}

// Takes the raw status from waitpid(2), not an exit code: on Linux 9 reads as killed by signal 9,
// and 256 as exited with status 1. Statuses 70, 71 and 127 can also come from the child in
// spawnAndWatch(), before kerneld's own code runs.
std::string describeStatus(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended (wait status " + std::to_string(status) + ")";
}

} // namespace

std::string defaultKerneldPath()
{
    if (const char* path = std::getenv("QSX_KERNELD"); path && *path)
        return path;
    // /proc is the kernel's view of this process, not a file of the machine.
    auto link = files::readLink(files::HostPath { "/proc/self/exe" });
    const fs::path self = link ? *link : std::string();
    // build/platform/platformd/platformd -> build/platform/kerneld/kerneld
    return (self.parent_path().parent_path() / "kerneld" / "kerneld").string();
}

Result<std::unique_ptr<KernelHost>> KernelHost::start(const machine::Layout& layout, const std::string& kerneld,
    std::chrono::milliseconds timeout)
{
    // Raw access(2): whether this process may run it, which only the kernel can answer.
    if (::access(kerneld.c_str(), X_OK) != 0)
        return posixError(DarwinErrno::kENOENT, "kerneld not found at " + kerneld);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return posixErrorFromErrno("pipe");
    // Everything the child needs is made before the fork: it may only exec.
    std::vector<std::string> args { kerneld, "--machine", layout.root, "--ready-fd", "3" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<KernelHost> host(new KernelHost(layout));
    // The caller may be a dispatch worker that ends soon after: kerneld is forked by the watcher.
    auto watcher = dispatch::startThread(
        [h = host.get(), arguments = argv.data(), writeEnd = ready[1]] { h->spawnAndWatch(arguments, writeEnd); });
    if (!watcher) {
        ::close(ready[0]);
        ::close(ready[1]);
        return std::move(watcher).error();
    }
    host->m_watcher = std::move(*watcher);
    int forkError = 0;
    {
        std::unique_lock lock(host->m_mutex);
        // The watcher uses argv, which points into this function's locals, and the pipe's write
        // end. Neither may go away before the fork has been made, after which the child has its
        // own copies.
        host->m_changed.wait(lock, [&] { return host->m_forked; });
        forkError = host->m_forkError;
    }
    ::close(ready[1]);
    if (forkError != 0) {
        ::close(ready[0]);
        return posixErrorFromLinux(forkError, "fork");
    }
    // The write end is closed here by now, so this process cannot hold the pipe open once kerneld
    // has died.
    const std::string said = machine::readUntilReady(ready[0], timeout);
    ::close(ready[0]);
    std::unique_lock lock(host->m_mutex);
    // m_decided and m_ready change under one hold of the lock, so the watcher cannot see the
    // decision without its outcome.
    host->m_decided = true;
    // A timeout, an early end and any other text all come here. m_stopping is set before the kill,
    // and the wait lets the watcher reap the child so that the error can say how it ended.
    if (said.find("ready\n") == std::string::npos) {
        host->m_stopping = true;
        host->m_changed.notify_all();
        ::kill(host->m_pid, SIGKILL);
        host->m_changed.wait(lock, [&] { return host->m_status.has_value(); });
        const std::string ended = describeStatus(*host->m_status);
        lock.unlock();
        return posixError(DarwinErrno::kEIO,
            "the kernel did not start (kerneld " + ended + "; its output is in " + layout.state() + "/platformd.out)");
    }
    host->m_ready = true;
    host->m_changed.notify_all();
    lock.unlock();
    log().log("kernel started (kerneld %d)", static_cast<int>(host->m_pid));
    return host;
}

// The watcher works on a raw pointer to this object, so destruction has to wait until it is
// joined.
KernelHost::~KernelHost() { stop(); }

void KernelHost::setPanicHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard lock(m_mutex);
    m_panicHandler = std::move(handler);
}

void KernelHost::spawnAndWatch(char* const* argv, int readyFd)
{
    // Taken before the fork: if platformd dies before the child has called prctl, no death signal
    // will come, and the changed parent pid is the only sign of it.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The kernel does not outlive its machine: a platformd killed outright takes it along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(70);
        // A signal mask survives fork and exec. With SIGTERM still blocked, kerneld would not
        // react to stop() and would be killed after the grace period.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Copying to 10 or above first covers the case where readyFd is already 3: dup2 onto
        // itself would leave close-on-exec set and exec would close it. A real dup2 clears the
        // flag, and everything from 4 up is then closed.
        const int copy = ::fcntl(readyFd, F_DUPFD_CLOEXEC, 10);
        if (copy < 0 || ::dup2(copy, 3) < 0)
            ::_exit(71);
        ::syscall(SYS_close_range, 4, ~0U, 0);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // errno belongs to this thread, so it is saved at once and handed to start() through
    // m_forkError.
    const int forkError = pid < 0 ? errno : 0;
    {
        std::lock_guard lock(m_mutex);
        m_forked = true;
        m_forkError = forkError;
        if (pid > 0)
            m_pid = pid;
    }
    m_changed.notify_all();
    if (pid < 0)
        return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    std::function<void(const std::string&)> handler;
    bool panicked = false;
    {
        std::unique_lock lock(m_mutex);
        m_status = status;
        m_changed.notify_all();
        // Whether it ended before it was ready (a failed boot) is start()'s to tell.
        m_changed.wait(lock, [&] { return m_decided; });
        // A kerneld that said "ready" and died before start() took the lock still counts as a
        // panic, as the decision is awaited first.
        panicked = m_ready && !m_stopping;
        if (panicked)
            handler = std::move(m_panicHandler);
    }
    if (!panicked)
        return;
    const std::string file = recordPanic(status);
    log().fault("kernel panic: kerneld %{public}s; recorded in %{public}s", describeStatus(status), file);
    // Not called from here: a handler that restarts the machine destroys this object, which joins
    // this very thread.
    if (handler)
        dispatch::Queue::main().async([handler, file] { handler(file); });
}

std::string KernelHost::recordPanic(int status)
{
    const std::string folder = m_layout.state() + "/panics";
    (void)files::makeFolders(files::HostPath { folder });
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    std::string path = folder + "/" + stamp + ".panic";
    // Two panics within one second would share a name, so the second gets "-2" before ".panic",
    // the next "-3".
    for (int n = 2; files::status(files::HostPath { path }); ++n)
        path = folder + "/" + stamp + "-" + std::to_string(n) + ".panic";
    const std::string text = "panic: the kernel (kerneld " + std::to_string(m_pid) + ") " + describeStatus(status) + "\n\n"
        + "last output:\n" + outputTail(m_layout, 40);
    // Writing is best effort: the path is returned, and the handler called, even when the file
    // could not be made.
    if (auto out = files::openFile(files::HostPath { path }, files::Access::Write, files::Creation::CreateOrTruncate, 0666))
        (void)files::write(*out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return path;
}

void KernelHost::stop(std::chrono::milliseconds grace)
{
    std::unique_lock lock(m_mutex);
    // Nothing to stop when the fork failed.
    if (m_pid > 0) {
        // Once m_status is set the child has been reaped and its pid may belong to another
        // process. A repeated call sends no second SIGTERM but still waits.
        if (!m_status && !m_stopping) {
            m_stopping = true;
            ::kill(m_pid, SIGTERM);
        }
        m_stopping = true;
        // The wait releases the mutex, which the watcher needs to store m_status.
        if (!m_changed.wait_for(lock, grace, [&] { return m_status.has_value(); })) {
            log().error("kerneld %d did not stop in time: killed", static_cast<int>(m_pid));
            ::kill(m_pid, SIGKILL);
            m_changed.wait(lock, [&] { return m_status.has_value(); });
        }
    }
    // Released before the join, since the watcher may still need the mutex to finish.
    lock.unlock();
    if (m_watcher.joinable())
        m_watcher.join();
}

} // namespace qsx::platformd
