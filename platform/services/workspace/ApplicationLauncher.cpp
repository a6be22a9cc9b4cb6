/*
 * Starts programs for callers on different threads through one worker thread that also reaps them.
 * launch() checks the caller, the bundle and the account on its own thread, queues a Request,
 * wakes the worker through an eventfd and blocks on the request's future. The worker sleeps in
 * poll on that eventfd and the instances' pidfds, then reaps ended programs, sends overdue
 * SIGKILLs and handles new requests, in that order. The mutex guards the queue, the instance list
 * and the stopping flag; it is not held during fork or the ended callback.
 */
#include "platform/services/workspace/ApplicationLauncher.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace qsx::workspace {

namespace {

const Logger& launcherLog()
{
    static const Logger logger("com.qsx.platform.workspace", "launcher");
    return logger;
}

using SteadyClock = std::chrono::steady_clock;

} // namespace

struct ApplicationLauncher::State {
    struct Request {
        Application app;
        LaunchCaller caller;
        std::vector<gid_t> groups;
        std::map<std::string, std::string> environment;
        std::string program; // Mac path
        // launch() blocks on this, so every path that takes a request off the queue must set it,
        // and exactly once: a second set_value throws.
        std::promise<Result<pid_t>> done;
    };
    struct Instance {
        LaunchedApplication launched;
        int pidfd = -1;
        // Once set, handle() no longer counts the instance as running, and run() limits its sleep
        // to this deadline.
        std::optional<SteadyClock::time_point> killAt; // set once it is being ended
        bool killed = false;
    };

    LauncherConfiguration config;
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<Request>> requests;
    std::vector<Instance> instances; // changed only on the thread, under the mutex
    bool stopping = false;
    int wake = -1;
    int devNull = -1;
    std::thread thread;

    // The eventfd keeps its count until it is read, so a wake sent before the thread reaches poll
    // is not lost, and several wakes merge into one.
    void signalWake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
    }

    // SIGTERM to the instance's process group now, SIGKILL at the deadline. Under the mutex.
    static void terminate(Instance& instance)
    {
        // An instance already being ended keeps its first deadline; ending the session again
        // cannot put off the SIGKILL.
        if (instance.killAt)
            return;
        ::kill(-instance.launched.pid, SIGTERM);
        instance.killAt = SteadyClock::now() + kExitTimeout;
    }

    void run();
    void handle(Request& request);
    Result<pid_t> spawn(const Request& request);
    void reap(pid_t pid);
};

ApplicationLauncher::ApplicationLauncher(LauncherConfiguration configuration) : m_state(std::make_shared<State>())
{
    m_state->config = std::move(configuration);
    // Raw descriptors of the launcher's own: an eventfd to wake its thread and /dev/null for the
    // programs' standard streams.
    m_state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_state->devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Started last, because run() uses the configuration and both descriptors without further
    // checks. The captured pointer keeps the State alive for as long as the thread runs.
    m_state->thread = std::thread([state = m_state] { state->run(); });
}

ApplicationLauncher::~ApplicationLauncher()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        for (auto& instance : m_state->instances)
            State::terminate(instance);
    }
    m_state->signalWake();
    // run() returns only when no instance is left. The descriptors are closed after the join
    // because the thread polls one and gives the other to its children.
    m_state->thread.join();
    // Once stopping is set, run() takes no more requests and launch() adds none, so the callers of
    // those still queued would wait forever without this answer.
    for (auto& request : m_state->requests)
        request->done.set_value(posixError(DarwinErrno::kECANCELED, "the workspace is stopping"));
    ::close(m_state->wake);
    ::close(m_state->devNull);
}

Result<pid_t> ApplicationLauncher::launch(const Application& app, const LaunchCaller& caller)
{
    if (::geteuid() != 0 && caller.uid != ::geteuid())
        return posixError(DarwinErrno::kEPERM, "only root starts programs for another user");
    // A registered stand-in without a program: marked running by the workspace, nothing to start.
    if (auto st = files::status(app.path); !st && isPosixError(st.error(), DarwinErrno::kENOENT))
        return 0;
    // Stays empty when Info.plist cannot be read, is no property list or has no string under the
    // key, so these cases all meet the one check below.
    std::string executable;
    if (auto bytes = files::readFile(app.path + "/Contents/Info.plist"))
        if (auto info = readPropertyList(std::span<const std::uint8_t>(*bytes)))
            if (const Value* name = info->find("CFBundleExecutable"); name && name->string())
                executable = *name->string();
    if (!files::isPlainFileName(executable))
        return posixError(DarwinErrno::kEBADEXEC, app.path + " names no program (CFBundleExecutable)");
    // Runs on the calling thread without the mutex, so concurrent launches may enter the resolver
    // at the same time. Without a resolver, every uid counts as unknown.
    auto account = m_state->config.account ? m_state->config.account(caller.uid) : std::nullopt;
    if (!account)
        return posixError(DarwinErrno::kEPERM, "no account for uid " + std::to_string(caller.uid));

    auto request = std::make_shared<State::Request>();
    request->app = app;
    request->caller = caller;
    request->groups = std::move(account->groups);
    request->environment = std::move(account->environment);
    // The caller's display wins over the account's environment: DISPLAY=:0 there and :1 here gives
    // :1.
    for (const auto& [name, value] : caller.display)
        request->environment[name] = value;
    request->program = app.path + "/Contents/MacOS/" + executable;
    auto done = request->done.get_future();
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping)
            return posixError(DarwinErrno::kECANCELED, "the workspace is stopping");
        m_state->requests.push_back(std::move(request));
    }
    m_state->signalWake();
    return done.get();
}

void ApplicationLauncher::endSession(uid_t uid)
{
    {
        std::lock_guard lock(m_state->mutex);
        for (auto& instance : m_state->instances)
            if (instance.launched.uid == uid)
                State::terminate(instance);
    }
    // The thread may be asleep without a time-limit; it has to wake to take the new deadlines into
    // account.
    m_state->signalWake();
}

// Instances that were sent SIGTERM stay in this list until they are reaped.
std::vector<LaunchedApplication> ApplicationLauncher::running() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<LaunchedApplication> out;
    for (const auto& instance : m_state->instances)
        out.push_back(instance.launched);
    return out;
}

void ApplicationLauncher::State::run()
{
    for (;;) {
        // fds[0] is the eventfd, so fds[i] belongs to pids[i - 1].
        std::vector<pollfd> fds { { wake, POLLIN, 0 } };
        std::vector<pid_t> pids;
        int timeout = -1;
        {
            std::lock_guard lock(mutex);
            if (stopping && instances.empty())
                return;
            const auto now = SteadyClock::now();
            for (auto& instance : instances) {
                fds.push_back({ instance.pidfd, POLLIN, 0 });
                pids.push_back(instance.launched.pid);
                if (instance.killAt && !instance.killed) {
                    // Rounded up so that poll does not return just before the deadline: 0.4 ms
                    // left gives 1, not a busy loop of zero waits. A deadline already past is
                    // clamped to 0.
                    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*instance.killAt - now).count();
                    const int ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kExitTimeout.count() * 1000));
                    // The nearest deadline decides: 3000 and 1200 ms left give 1200. With none, -1
                    // lets poll sleep until a descriptor is ready.
                    timeout = timeout < 0 ? ms : std::min(timeout, ms);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            launcherLog().error("poll failed: %{darwin.errno}d", static_cast<int>(darwinErrnoFromLinux(errno)));
        std::uint64_t count = 0;
        // Emptied before the queue is looked at, so a request added later writes a fresh count and
        // ends the next poll.
        while (::read(wake, &count, sizeof count) > 0) { }

        // Comes before the requests, so that launching an application just seen to end starts it
        // again instead of answering a dead pid.
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents)
                reap(pids[i - 1]);

        // Taken out of the queue in one go, because handle() locks the mutex itself.
        std::deque<std::shared_ptr<Request>> pending;
        {
            std::lock_guard lock(mutex);
            if (!stopping)
                pending.swap(requests);
            const auto now = SteadyClock::now();
            for (auto& instance : instances)
                if (instance.killAt && !instance.killed && *instance.killAt <= now) {
                    ::kill(-instance.launched.pid, SIGKILL);
                    // Leaves the instance out of the time-out above; its past deadline would
                    // otherwise make poll return at once until the process is reaped.
                    instance.killed = true;
                }
        }
        for (auto& request : pending)
            handle(*request);
    }
}

void ApplicationLauncher::State::handle(Request& request)
{
    {
        std::lock_guard lock(mutex);
        // Only the launcher's thread adds instances, so nothing can slip in between this search
        // and spawn(). Of two queued launches of one application by one user, the first starts pid
        // 40 and the second finds it and answers 40. An instance being ended does not match, so a
        // new copy starts beside it.
        for (const auto& instance : instances)
            if (instance.launched.uid == request.caller.uid && instance.launched.app.path == request.app.path
                && !instance.killAt) {
                // A Mac brings a running application forward rather than starting a second copy.
                launcherLog().log("activated %{public}s (pid %d, uid %d)", request.app.path,
                    static_cast<int>(instance.launched.pid), static_cast<int>(request.caller.uid));
                request.done.set_value(instance.launched.pid);
                return;
            }
    }
    auto pid = spawn(request);
    if (!pid)
        launcherLog().error("%{public}s not started for uid %d: %{public}@", request.app.path,
            static_cast<int>(request.caller.uid), pid.error());
    request.done.set_value(std::move(pid));
}

// Everything the child needs is prepared here, so that between fork and exec it only makes system calls.
Result<pid_t> ApplicationLauncher::State::spawn(const Request& request)
{
    const bool doChroot = config.chroot;
    const std::string root = config.fileSystemRoot.empty() ? "/" : config.fileSystemRoot;
    // Inside a chroot the path is used as it stands. Without one, a root of "/srv/m" is put in
    // front, while "/" adds nothing and so avoids a double slash.
    const std::string program = doChroot ? request.program : (root == "/" ? "" : root) + request.program;
    const std::string workingDirectory = doChroot ? "/" : root;
    const bool changeAccount = ::geteuid() == 0;
    const uid_t uid = request.caller.uid;
    const gid_t gid = request.caller.gid;
    const std::vector<gid_t> groups = request.groups;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : request.environment)
        envStrings.push_back(k + "=" + v);
    // Filled only after envStrings is complete, since a growing vector moves its strings and would
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string argument0 = program;
    char* argv[] = { argument0.data(), nullptr };
    const pid_t parent = ::getpid();
    const int nullFd = devNull;

    // The child writes its errno here when it cannot start the program; the descriptor closes at exec.
    int failure[2];
    if (::pipe2(failure, O_CLOEXEC) != 0)
        return posixErrorFromErrno("pipe for " + request.app.path);
    const pid_t pid = ::fork();
    if (pid < 0) {
        auto error = posixErrorFromErrno("fork for " + request.app.path);
        ::close(failure[0]);
        ::close(failure[1]);
        return error;
    }
    if (pid == 0) {
        auto fail = [&](int code) {
            // Saved first, because write may change errno. _exit then skips the exit handlers and
            // stdio buffers copied from the parent.
            const int number = errno;
            [[maybe_unused]] auto w = ::write(failure[1], &number, sizeof number);
            ::_exit(code);
        };
        // The signal mask and ignored signals survive exec, so without this the program would
        // inherit the launcher's. The calls for SIGKILL and SIGSTOP fail, which does no harm.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl { };
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        ::setsid();
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        ::dup2(nullFd, 2);
        // Closes everything above 2 except the failure pipe: with keep at 7, that is 3 to 6 and 8
        // upward. With keep at 3 the first range would be 3 to 2, which is invalid, hence the
        // test.
        const unsigned keep = static_cast<unsigned>(failure[1]);
        if (keep > 3)
            ::syscall(SYS_close_range, 3u, keep - 1, 0u);
        ::syscall(SYS_close_range, keep + 1, ~0U, 0u);
        if (doChroot && ::chroot(root.c_str()) != 0)
            fail(71);
        // Must follow chroot, which does not move the working directory; the child would otherwise
        // still stand outside its new root.
        if (::chdir(workingDirectory.c_str()) != 0)
            fail(71);
        // setuid comes last, as giving up root takes away the right to change groups.
        if (changeAccount
            && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            fail(71);
        // Set after the account change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl, its death signal will never come; a changed parent pid
        // shows that case.
        if (::getppid() != parent)
            ::_exit(71);
        ::execve(program.c_str(), argv, envp.data());
        fail(127);
    }
    ::close(failure[1]);
    // With the parent's write end closed, read gives 0 once exec closes the child's copy, and the
    // child's errno when a step before or at exec failed.
    int number = 0;
    ssize_t got;
    do
        got = ::read(failure[0], &number, sizeof number);
    while (got < 0 && errno == EINTR);
    ::close(failure[0]);
    if (got > 0) {
        int status = 0;
        // A failed child never becomes an Instance, so reap() would not collect it. Its exit code
        // is ignored; the errno from the pipe says more.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return posixError(darwinErrnoFromLinux(number), "cannot run " + request.program);
    }
    Instance instance;
    instance.launched = { request.app, uid, pid };
    // Becomes readable when the process ends, which lets one poll wait for children, wakes and
    // deadlines. An unreaped child keeps its pid, so this cannot name another process.
    instance.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    launcherLog().log(
        "launched %{public}s (pid %d, uid %d)", request.app.path, static_cast<int>(pid), static_cast<int>(uid));
    std::lock_guard lock(mutex);
    // Listed only after exec succeeded, and so after setsid: from here on -pid names the program's
    // own process group.
    instances.push_back(std::move(instance));
    return pid;
}

void ApplicationLauncher::State::reap(pid_t pid)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    std::optional<Application> last;
    std::string path;
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(
            instances.begin(), instances.end(), [&](const Instance& i) { return i.launched.pid == pid; });
        if (it == instances.end())
            return;
        if (it->pidfd >= 0)
            ::close(it->pidfd);
        // Whatever the application left in its process group goes with it.
        ::kill(-pid, SIGKILL);
        Application app = it->launched.app;
        path = app.path;
        instances.erase(it);
        // Two users may run the same path; the first to end leaves last empty, and the second
        // fills it.
        if (std::none_of(
                instances.begin(), instances.end(), [&](const Instance& i) { return i.launched.app.path == app.path; }))
            last = std::move(app);
    }
    launcherLog().log("ended %{public}s (pid %d)", path, static_cast<int>(pid));
    // Called without the mutex, so the callback may use running() or endSession(). A launch() that
    // queues a request would wait for the very thread it is blocking.
    if (last && config.ended)
        config.ended(*last);
}

} // namespace qsx::workspace
