#include "platform/core/Process.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qsx {

namespace {

constexpr int kStreams = 2;

int streamIndex(Task::Stream s) { return s == Task::Stream::StandardOutput ? 0 : 1; }

// Through syscall(): glibc 2.36 declares its wrappers without C linkage, so C++ cannot link them.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalPidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

void closeFd(int& fd)
{
    if (fd >= 0) {
        // close() is not retried on EINTR: on Linux the descriptor is gone either way.
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct Task::State {
    std::mutex mutex;
    std::condition_variable changed;

    enum class Phase { Idle, Running, Exited, Finished };
    Phase phase = Phase::Idle;
    pid_t pid = 0;
    int pidfd = -1;   // closed only with the state, so a signal never reaches a recycled pid
    int wakeFd = -1;  // eventfd: tells the thread that the owner went away
    int readFd[kStreams] = {-1, -1}; // owned by the thread once it runs
    TaskTerminationReason reason = TaskTerminationReason::Exit;
    int status = 0;

    std::shared_ptr<const ReadabilityHandler> readabilityHandler[kStreams];
    std::shared_ptr<const TerminationHandler> terminationHandler;
    Data kept[kStreams];
    bool endOfFile[kStreams] = {false, false};

    bool abandoned = false;  // the Task was destroyed: call nothing, keep reaping
    int callsUnderWay = 0;
    std::thread::id workerId;
    std::thread worker;

    ~State()
    {
        closeFd(pidfd);
        closeFd(wakeFd);
        for (int& fd : readFd)
            closeFd(fd);
    }

    bool onWorker() const { return std::this_thread::get_id() == workerId; }

    // Calls the stream's handler with data, or keeps non-empty data for readDataToEndOfFile(). Once the
    // owner is gone the data is dropped: the pipe is only drained so that the child never blocks on it.
    void callHandler(std::unique_lock<std::mutex>& lock, int i, Data data)
    {
        if (abandoned)
            return;
        auto handler = readabilityHandler[i];
        if (!handler) {
            kept[i].insert(kept[i].end(), data.begin(), data.end());
            changed.notify_all();
            return;
        }
        ++callsUnderWay;
        lock.unlock();
        (*handler)(data);
        handler.reset(); // a handler that removed itself is destroyed here, outside the lock
        lock.lock();
        --callsUnderWay;
        changed.notify_all();
    }

    // Hands over a chunk read from a pipe; an empty chunk is the end of file.
    void deliver(int i, Data chunk)
    {
        std::unique_lock lock(mutex);
        const bool atEnd = chunk.empty();
        if (readabilityHandler[i] && !kept[i].empty()) {
            // Chunks kept while the stream had no handler come first.
            Data earlier = std::exchange(kept[i], {});
            earlier.insert(earlier.end(), chunk.begin(), chunk.end());
            callHandler(lock, i, std::move(earlier));
        } else if (!atEnd) {
            callHandler(lock, i, std::move(chunk));
        }
        if (atEnd) {
            endOfFile[i] = true;
            changed.notify_all();
            if (readabilityHandler[i])
                callHandler(lock, i, {});
        }
    }

    // Reads what the pipe holds now; closes it at end of file.
    void drain(int i)
    {
        for (;;) {
            Data buffer(65536);
            ssize_t n = ::read(readFd[i], buffer.data(), buffer.size());
            if (n > 0) {
                buffer.resize(static_cast<size_t>(n));
                deliver(i, std::move(buffer));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            // End of file, or a read error that leaves nothing more to read.
            closeFd(readFd[i]);
            deliver(i, {});
            return;
        }
    }

    void reap()
    {
        int wstatus = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, 0);
        } while (r < 0 && errno == EINTR);
        std::lock_guard lock(mutex);
        if (r == pid && WIFSIGNALED(wstatus)) {
            reason = TaskTerminationReason::UncaughtSignal;
            status = WTERMSIG(wstatus);
        } else {
            reason = TaskTerminationReason::Exit;
            // r < 0 (someone else reaped it) leaves no status to report; 0 is what is known.
            status = r == pid ? WEXITSTATUS(wstatus) : 0;
        }
        phase = Phase::Exited;
        changed.notify_all();
    }

    void finish()
    {
        std::unique_lock lock(mutex);
        auto handler = std::exchange(terminationHandler, nullptr);
        if (handler && !abandoned) {
            ++callsUnderWay;
            TaskTerminationReason r = reason;
            int s = status;
            lock.unlock();
            (*handler)(r, s);
            handler.reset(); // released here, on this thread, outside the lock
            lock.lock();
            --callsUnderWay;
        }
        phase = Phase::Finished;
        changed.notify_all();
    }

    void run()
    {
        {
            std::lock_guard lock(mutex);
            workerId = std::this_thread::get_id();
        }
        bool reaped = false;
        for (;;) {
            bool stopping;
            {
                std::lock_guard lock(mutex);
                stopping = abandoned && reaped;
            }
            if (stopping)
                break;
            bool pipesOpen = readFd[0] >= 0 || readFd[1] >= 0;
            if (reaped && !pipesOpen)
                break;

            pollfd fds[4];
            int streamOf[4] = {-1, -1, -1, -1};
            nfds_t n = 0;
            fds[n++] = {wakeFd, POLLIN, 0};
            if (!reaped)
                fds[n++] = {pidfd, POLLIN, 0};
            for (int i = 0; i < kStreams; ++i) {
                if (readFd[i] >= 0) {
                    streamOf[n] = i;
                    fds[n++] = {readFd[i], POLLIN, 0};
                }
            }
            int r = ::poll(fds, n, -1);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                break; // cannot happen with valid descriptors; leave rather than spin
            }
            if (fds[0].revents) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t ignored = ::read(wakeFd, &count, sizeof count);
            }
            for (nfds_t k = 0; k < n; ++k) {
                if (streamOf[k] >= 0 && fds[k].revents)
                    drain(streamOf[k]);
            }
            if (!reaped && fds[1].revents) {
                reap();
                reaped = true;
                // The child's descriptors closed before it became a zombie, so what it wrote is in the
                // pipes now; hand it over before the termination handler. A pipe that is empty but not at
                // end of file is held open by a descendant and is followed up afterwards.
                for (int i = 0; i < kStreams; ++i) {
                    if (readFd[i] >= 0)
                        drain(i);
                }
                finish();
            }
        }
        std::shared_ptr<const ReadabilityHandler> released[kStreams];
        {
            std::lock_guard lock(mutex);
            for (int i = 0; i < kStreams; ++i) {
                released[i] = std::move(readabilityHandler[i]);
                endOfFile[i] = true;
            }
            changed.notify_all();
        }
        // released[] goes out of scope here, outside the lock: a handler's captures may own the Task.
    }
};

Task::Task() : m_state(std::make_shared<State>()) { }

Task::Task(std::string executablePath) : Task() { m_executablePath = std::move(executablePath); }

Task::~Task()
{
    auto& st = *m_state;
    std::shared_ptr<const ReadabilityHandler> released[kStreams];
    std::shared_ptr<const TerminationHandler> releasedTermination;
    bool join = false;
    {
        std::unique_lock lock(st.mutex);
        st.abandoned = true;
        for (int i = 0; i < kStreams; ++i)
            released[i] = std::move(st.readabilityHandler[i]);
        releasedTermination = std::move(st.terminationHandler);
        if (!st.onWorker())
            st.changed.wait(lock, [&] { return st.callsUnderWay == 0; });
        join = st.phase != State::Phase::Running && !st.onWorker();
    }
    if (st.wakeFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(st.wakeFd, &one, sizeof one);
    }
    if (st.worker.joinable()) {
        // A running child may take any time to end: let the thread reap it on its own.
        if (join)
            st.worker.join();
        else
            st.worker.detach();
    }
}

void Task::setExecutablePath(std::string macPath) { m_executablePath = std::move(macPath); }

void Task::setArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }

void Task::setEnvironment(std::map<std::string, std::string> environment) { m_environment = std::move(environment); }

void Task::setCurrentDirectoryPath(std::string macPath) { m_currentDirectoryPath = std::move(macPath); }

void Task::setPipe(Stream s, bool enabled) { m_pipe[streamIndex(s)] = enabled; }

void Task::setReadabilityHandler(Stream s, ReadabilityHandler handler)
{
    std::shared_ptr<const ReadabilityHandler> old;
    {
        std::lock_guard lock(m_state->mutex);
        auto& slot = m_state->readabilityHandler[streamIndex(s)];
        old = std::exchange(slot, handler ? std::make_shared<const ReadabilityHandler>(std::move(handler)) : nullptr);
    }
}

void Task::setTerminationHandler(TerminationHandler handler)
{
    std::shared_ptr<const TerminationHandler> old;
    std::lock_guard lock(m_state->mutex);
    old = std::exchange(m_state->terminationHandler,
                        handler ? std::make_shared<const TerminationHandler>(std::move(handler)) : nullptr);
}

Result<void> Task::launch()
{
    auto& st = *m_state;
    {
        std::lock_guard lock(st.mutex);
        if (st.phase != State::Phase::Idle)
            return posixError(DarwinErrno::kEINVAL, "task already launched");
    }
    if (m_executablePath.empty())
        return posixError(DarwinErrno::kEINVAL, "task has no executable path");

    // Never the host path itself: with no machine root configured the mapper refuses, and so do we.
    QSX_TRY_ASSIGN(auto executable, PathMapper::map(m_executablePath));
    std::optional<std::string> directory;
    if (m_currentDirectoryPath) {
        QSX_TRY_ASSIGN(auto mapped, PathMapper::map(*m_currentDirectoryPath));
        directory = std::move(mapped);
    }

    // Everything the child needs is built before the spawn; the child side does no allocation.
    std::vector<std::string> argStorage;
    argStorage.reserve(m_arguments.size() + 1);
    argStorage.push_back(m_executablePath);
    argStorage.insert(argStorage.end(), m_arguments.begin(), m_arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    char** envArray = environ;
    if (m_environment) {
        for (auto& [k, v] : *m_environment)
            envStorage.push_back(k + "=" + v);
        for (auto& e : envStorage)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        envArray = envp.data();
    }

    int pipeFds[kStreams][2] = {{-1, -1}, {-1, -1}};
    auto closeAll = [&] {
        for (auto& p : pipeFds) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    for (int i = 0; i < kStreams; ++i) {
        if (m_pipe[i] && ::pipe2(pipeFds[i], O_CLOEXEC) != 0) {
            int err = errno;
            closeAll();
            return posixErrorFromLinux(err, "cannot create a pipe");
        }
    }
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        int err = errno;
        closeAll();
        return posixErrorFromLinux(err, "cannot create an event descriptor");
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    for (int i = 0; i < kStreams; ++i) {
        if (pipeFds[i][1] >= 0)
            posix_spawn_file_actions_adddup2(&actions, pipeFds[i][1], i + 1);
    }
    // Descriptors opened without O_CLOEXEC elsewhere in the process must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (directory)
        posix_spawn_file_actions_addchdir_np(&actions, directory->c_str());

    pid_t pid = 0;
    int spawnError = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envArray);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (auto& p : pipeFds)
        closeFd(p[1]);
    if (spawnError != 0) {
        closeAll();
        ::close(wakeFd);
        return posixErrorFromLinux(spawnError, m_executablePath);
    }

    auto giveUp = [&](int err, const char* what) {
        // The child runs but cannot be watched: end it rather than leave it unowned.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        closeAll();
        ::close(wakeFd);
        return posixErrorFromLinux(err, what);
    };
    int pidfd = openPidfd(pid);
    if (pidfd < 0)
        return giveUp(errno, "cannot watch the child process");
    for (auto& p : pipeFds) {
        if (p[0] >= 0)
            ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    }

    {
        std::lock_guard lock(st.mutex);
        st.pid = pid;
        st.pidfd = pidfd;
        st.wakeFd = wakeFd;
        for (int i = 0; i < kStreams; ++i) {
            st.readFd[i] = std::exchange(pipeFds[i][0], -1);
            st.endOfFile[i] = st.readFd[i] < 0;
        }
        st.phase = State::Phase::Running;
    }
    try {
        st.worker = std::thread([state = m_state] { state->run(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(st.mutex);
            st.phase = State::Phase::Idle;
            st.pid = 0;
            for (int i = 0; i < kStreams; ++i)
                pipeFds[i][0] = std::exchange(st.readFd[i], -1);
            st.pidfd = st.wakeFd = -1;
        }
        ::close(pidfd);
        return giveUp(e.code().value(), "cannot start the thread that watches the child process");
    }
    return {};
}

Data Task::readDataToEndOfFile(Stream s)
{
    auto& st = *m_state;
    int i = streamIndex(s);
    std::unique_lock lock(st.mutex);
    if (!st.onWorker())
        st.changed.wait(lock, [&] { return st.phase == State::Phase::Idle || st.endOfFile[i]; });
    return std::exchange(st.kept[i], {});
}

void Task::interrupt()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->phase == State::Phase::Running)
        signalPidfd(m_state->pidfd, SIGINT);
}

void Task::terminate()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->phase == State::Phase::Running)
        signalPidfd(m_state->pidfd, SIGTERM);
}

void Task::waitUntilExit()
{
    auto& st = *m_state;
    std::unique_lock lock(st.mutex);
    if (st.onWorker())
        return;
    st.changed.wait(lock, [&] { return st.phase == State::Phase::Idle || st.phase == State::Phase::Finished; });
}

bool Task::waitUntilExit(std::chrono::nanoseconds timeout)
{
    auto& st = *m_state;
    const auto done = [&] { return st.phase == State::Phase::Idle || st.phase == State::Phase::Finished; };
    std::unique_lock lock(st.mutex);
    if (st.onWorker())
        return done();
    // Saturates instead of overflowing for "forever"-sized time-outs.
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
        ? std::chrono::steady_clock::time_point::max()
        : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return st.changed.wait_until(lock, deadline, done);
}

bool Task::isRunning() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->phase == State::Phase::Running;
}

pid_t Task::processIdentifier() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->pid;
}

TaskTerminationReason Task::terminationReason() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->reason;
}

int Task::terminationStatus() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

void makeProcessNonDumpable()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace qsx
