/*
 * Runs a set of jobs as child processes and owns their listening sockets. Loading binds a job's
 * sockets and records it; starting hands the records to one thread, whose poll loop then does all
 * forking, reaping, throttling and stopping. A job starts at load, when a connection waits on one
 * of its sockets, or again after it ends if its restart rule says so. One mutex guards the records
 * and is released only around poll(). Jobs must be loaded before start(), and stop() returns once
 * every child is reaped and the sockets are gone.
 */
#include "platform/services/launchd/LaunchdHost.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/services/launchd/Launchd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qsx::launchd {

namespace {

using SteadyClock = std::chrono::steady_clock;

const Logger& log()
{
    static const Logger logger("com.qsx.platform.launchd", "host");
    return logger;
}

Result<void> makeParents(const std::string& path)
{
    return files::makeFolders(files::folderOf(files::HostPath { path }));
}

// A listening Unix stream socket at `path`. A socket file left by a listener that is gone is replaced;
// one that still answers is not.
Result<int> bindListener(const std::string& path)
{
    // The length check leaves room for the terminating zero that memcpy copies too: with Linux's
    // 108-byte sun_path, a path of 107 bytes fits and one of 108 is refused.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return posixError(DarwinErrno::kENAMETOOLONG, "socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    QSX_TRY(makeParents(path));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return posixErrorFromErrno("socket");
    // bind() fails on a path that exists, so a leftover has to go first. Links are not followed,
    // so a symbolic link counts as "not a socket" and is refused, not removed. A successful
    // connect is the proof that a listener is still there.
    if (auto st = files::status(files::HostPath { path }, files::Follow::NotLinks); st) {
        if (!S_ISSOCK(st->mode)) {
            ::close(fd);
            return posixError(DarwinErrno::kEEXIST, "not a socket: " + path);
        }
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            ::close(fd);
            return posixError(DarwinErrno::kEADDRINUSE, "a listener already serves " + path);
        }
        (void)files::removeFile(files::HostPath { path });
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        auto error = posixErrorFromErrno("bind " + path);
        ::close(fd);
        return error;
    }
    (void)files::setMode(files::HostPath { path }, 0666); // the system domain is open to every user; services decide by peer
    return fd;
}

// The position in JobRecord::sockets decides the descriptor number the job sees, so the order must
// not change between building the hand-over text and duplicating the descriptors. The path is kept
// so the socket file can be removed at the end.
struct BoundSocket {
    char kind; // 'M' Mach service, 'S' Sockets entry
    std::string name;
    std::string path;
    int fd = -1;
};

// A job that is not running has pid 0 and pidfd -1. It is then waiting for startAt, for a
// connection on its sockets, or for nothing at all. spawn() and reap() move it between the two
// states.
struct JobRecord {
    Job job;
    std::vector<BoundSocket> sockets;
    pid_t pid = 0;
    int pidfd = -1;
    // Counts successful forks, including those whose program could not be executed. Zero also
    // tells run() that there is no earlier start to throttle against.
    int runs = 0;
    bool disabled = false; // could not be started (no account); stays down until the next boot
    SteadyClock::time_point startedAt {};
    std::optional<SteadyClock::time_point> startAt; // a pending (re)start
    std::optional<SteadyClock::time_point> killAt;  // SIGKILL when still running by then
    // Keeps SIGKILL from being sent and logged on every pass, and takes the expired killAt out of
    // the poll timeout, which would otherwise stay at zero until the job is reaped.
    bool killed = false;
};

} // namespace

// Shared by Host and its thread. The four flags only ever go from false to true, so a host that
// was started cannot be started again after a stop.
struct Host::State {
    HostConfiguration config;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<JobRecord>> jobs;
    int eventFd = -1;
    int devNull = -1;
    std::thread thread;
    bool started = false;
    bool startDone = false;
    bool stopping = false;
    bool stopped = false;

    // Makes poll() return so that run() looks at the flags again. The eventfd keeps its count
    // until it is read, so a wake sent just before the thread enters poll() is not lost.
    void wake() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
    }

    void run();
    void spawn(JobRecord& job);
    void reap(JobRecord& job);
};

Host::Host(HostConfiguration configuration) : m_state(std::make_shared<State>())
{
    m_state->config = std::move(configuration);
    m_state->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Raw open(2): a device, kept as the bare descriptor the children's set-up duplicates.
    m_state->devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

Host::~Host()
{
    stop();
    if (m_state->eventFd >= 0)
        ::close(m_state->eventFd);
    if (m_state->devNull >= 0)
        ::close(m_state->devNull);
}

// Loading is all or nothing: the record joins the list only after every socket is bound. Refusing
// jobs once started also keeps the list unchanged while run() polls without the lock.
Result<void> Host::load(Job job)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->started)
        return posixError(DarwinErrno::kEINVAL, "jobs are loaded before launchd starts");
    for (const auto& j : m_state->jobs)
        if (j->job.label == job.label)
            return posixError(DarwinErrno::kEINVAL, "job " + job.label + " is already loaded");
    auto record = std::make_unique<JobRecord>();
    auto bindAll = [&]() -> Result<void> {
        const auto& config = m_state->config;
        for (const auto& name : job.machServices) {
            std::string folder = config.runDirectory + "/" + config.machServiceDomain;
            std::string path = folder + "/" + name;
            QSX_TRY_ASSIGN(auto fd, bindListener(path));
            record->sockets.push_back({ 'M', name, path, fd });
            // bindListener() leaves the socket open to everybody, so a user domain narrows it
            // here: folder 0700, socket 0600, both owned by the session account. The socket is
            // already in the record, so a failure here is undone with the others.
            if (config.sessionAccount) {
                // A user domain is its user's alone.
                const Account& owner = *config.sessionAccount;
                auto given = files::setOwner(files::HostPath { folder }, owner.uid, owner.gid);
                if (given)
                    given = files::setMode(files::HostPath { folder }, 0700);
                if (given)
                    given = files::setOwner(files::HostPath { path }, owner.uid, owner.gid);
                if (given)
                    given = files::setMode(files::HostPath { path }, 0600);
                if (!given)
                    return posixError(static_cast<DarwinErrno>(given.error().code), "give " + path + " to its user");
            }
        }
        for (const auto& [name, paths] : job.sockets) {
            if (name.find_first_of("\t\n") != std::string::npos)
                return posixError(DarwinErrno::kEINVAL, "socket name with a tab or newline");
            for (const auto& macPath : paths) {
                std::string path = m_state->config.fileSystemRoot + macPath;
                QSX_TRY_ASSIGN(auto fd, bindListener(path));
                record->sockets.push_back({ 'S', name, path, fd });
            }
        }
        return {};
    };
    if (auto bound = bindAll(); !bound) {
        // Only sockets bound by this call are in the record, so undoing it does not touch a path
        // that another listener holds.
        for (auto& s : record->sockets) {
            ::close(s.fd);
            (void)files::removeFile(files::HostPath { s.path });
        }
        return bound;
    }
    record->job = std::move(job);
    m_state->jobs.push_back(std::move(record));
    return {};
}

// A file that cannot be read, parsed or loaded is logged and skipped, and a folder that cannot be
// listed gives 0. Sorting makes the outcome repeatable: when two files carry the same label, the
// first by name wins. A file called just ".plist" has six characters and is passed over.
int Host::loadDirectory(const std::string& macFolder)
{
    const std::string folder = m_state->config.fileSystemRoot + macFolder;
    std::vector<std::string> plists;
    if (auto names = files::listFolder(files::HostPath { folder }); names)
        for (const std::string& name : *names)
            if (name.size() > 6 && name.ends_with(".plist"))
                plists.push_back(folder + "/" + name);
    std::sort(plists.begin(), plists.end());
    int loaded = 0;
    for (const auto& file : plists) {
        auto plist = readPropertyListFile(file);
        if (!plist) {
            log().error("cannot read %{public}s: %{public}@", file, plist.error());
            continue;
        }
        auto job = Job::fromPlist(*plist);
        if (!job) {
            log().error("cannot load %{public}s: %{public}@", file, job.error());
            continue;
        }
        auto result = load(std::move(job).value());
        if (!result) {
            log().error("cannot load %{public}s: %{public}@", file, result.error());
            continue;
        }
        ++loaded;
    }
    return loaded;
}

void Host::start()
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->started)
        return;
    m_state->started = true;
    auto now = SteadyClock::now();
    for (auto& j : m_state->jobs)
        if (j->job.runAtLoad)
            j->startAt = now;
    // All forks happen on this thread. Linux sends the parent-death signal when the forking thread
    // ends, so the thread has to outlive the jobs; run() leaves its loop only when none is
    // running.
    m_state->thread = std::thread([state = m_state] { state->run(); });
    // The wait releases the mutex, which lets run() make its first pass. By the time startDone is
    // set, the jobs with runAtLoad have been through spawn(), though their programs may not be
    // ready yet.
    m_state->changed.wait(lock, [&] { return m_state->startDone; });
}

void Host::stop()
{
    std::unique_lock lock(m_state->mutex);
    // Without a thread there is nobody else to release the sockets, so it happens here. A later
    // call finds an empty list and does nothing.
    if (!m_state->started) {
        for (auto& j : m_state->jobs)
            for (auto& s : j->sockets) {
                ::close(s.fd);
                (void)files::removeFile(files::HostPath { s.path });
            }
        m_state->jobs.clear();
        return;
    }
    m_state->stopping = true;
    m_state->wake();
    m_state->changed.wait(lock, [&] { return m_state->stopped; });
    lock.unlock();
    if (m_state->thread.joinable())
        m_state->thread.join();
}

std::vector<JobStatus> Host::status() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<JobStatus> result;
    for (const auto& j : m_state->jobs)
        result.push_back({ j->job.label, j->pid, j->runs, j->job.startsOnDemand() });
    return result;
}

// Everything the child needs is prepared here, so that between fork and exec it only makes system calls.
void Host::State::spawn(JobRecord& record)
{
    const Job& job = record.job;
    record.startAt.reset();
    Account account;
    bool wantsAccount = job.userName && *job.userName != "root";
    // In a user domain every job runs as the session account, whatever user or group it names, and
    // the resolver is not asked. Elsewhere a job that names only a group is resolved as root with
    // that group.
    if (config.sessionAccount) {
        account = *config.sessionAccount;
        wantsAccount = true;
    } else if (wantsAccount || job.groupName) {
        std::optional<Account> resolved;
        if (config.resolveAccount)
            resolved = config.resolveAccount(job.userName.value_or("root"), job.groupName);
        if (!resolved) {
            log().error("job %{public}s not started: no account for user %{public}s", job.label, job.userName.value_or("root"));
            record.disabled = true;
            return;
        }
        account = *resolved;
    }

    std::vector<HandOverEntry> handOver;
    std::vector<int> fds;
    for (const auto& s : record.sockets) {
        // Numbers start after the three standard descriptors: a job with one Mach service and two
        // listening sockets is told 3, 4 and 5. The child must place them in this same order.
        handOver.push_back({ s.kind, s.name, 3 + static_cast<int>(fds.size()) });
        fds.push_back(s.fd);
    }
    // Later writes win: the job's variables replace the host's, and the label and hand-over text
    // replace both. The pid variable is erased so that the slot added below is its only entry.
    std::map<std::string, std::string> environment = config.environment;
    for (const auto& [k, v] : job.environment)
        environment[k] = v;
    environment[kLabelEnvironment] = job.label;
    if (!handOver.empty())
        environment[kCheckInEnvironment] = encodeHandOver(handOver);
    environment.erase(kCheckInPidEnvironment);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment)
        envStrings.push_back(k + "=" + v);
    // The pid is known only in the child: it writes its digits into this slot.
    std::string pidSlot = std::string(kCheckInPidEnvironment) + "=" + std::string(20, '\0');
    // envp and argv point into envStrings, pidSlot and args, so none of these strings may be
    // changed in size or moved from here until the child has called execve().
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    char* pidEntry = pidSlot.data();
    std::size_t pidOffset = std::strlen(kCheckInPidEnvironment) + 1;
    if (!handOver.empty())
        envp.push_back(pidEntry);
    envp.push_back(nullptr);
    std::vector<std::string> args = job.arguments;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string root = config.fileSystemRoot.empty() ? "/" : config.fileSystemRoot;
    // With chroot the child sees the job's paths as written. Without it they are prefixed: under a
    // root of /srv/root, /usr/bin/tool becomes /srv/root/usr/bin/tool.
    std::string program = config.chroot ? job.program : config.fileSystemRoot + job.program;
    std::string workingDirectory = job.workingDirectory.value_or("/");
    if (!config.chroot)
        workingDirectory = config.fileSystemRoot + workingDirectory;
    std::optional<std::string> outPath, errPath;
    if (job.standardOutPath)
        outPath = config.chroot ? *job.standardOutPath : config.fileSystemRoot + *job.standardOutPath;
    if (job.standardErrorPath)
        errPath = config.chroot ? *job.standardErrorPath : config.fileSystemRoot + *job.standardErrorPath;
    bool doChroot = config.chroot;
    bool changeAccount = wantsAccount || job.groupName;
    pid_t parent = ::getpid();
    int nullFd = devNull;

    pid_t pid = ::fork();
    if (pid < 0) {
        log().error("job %{public}s: fork failed: %{darwin.errno}d", job.label, static_cast<int>(darwinErrnoFromLinux(errno)));
        // A failed fork is taken as temporary: the job is tried again after the throttle interval,
        // unlike a missing account, which disables it.
        record.startAt = SteadyClock::now() + kThrottleInterval;
        return;
    }
    if (pid == 0) {
        // A blocked mask and ignored signals survive exec, so both are reset or the job could miss
        // the SIGTERM that stops it. setsid() then makes the child leader of a group numbered by
        // its pid, which stopping and reaping rely on.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            ::sigaction(sig, &dfl, nullptr);
        ::setsid();
        // Move the sockets out of the way, then into 3, 4, ...
        std::size_t n = fds.size();
        // A direct dup2() could overwrite a socket not yet moved, for example when the second
        // socket sits at 3. Copies at 1024 or above are out of reach of the targets, which end at
        // 66 for 64 sockets. The descriptor limit must exceed 1024 for this. The copies made by
        // dup2() lack close-on-exec, so they pass through exec.
        int high[64];
        if (n > 64)
            ::_exit(70);
        for (std::size_t i = 0; i < n; ++i)
            high[i] = ::fcntl(fds[i], F_DUPFD, 1024);
        int nullHigh = ::fcntl(nullFd, F_DUPFD, 1024);
        for (std::size_t i = 0; i < n; ++i)
            if (high[i] < 0 || ::dup2(high[i], 3 + static_cast<int>(i)) < 0)
                ::_exit(71);
        if (doChroot && (::chroot(root.c_str()) != 0 || ::chdir("/") != 0))
            ::_exit(71);
        if (::chdir(workingDirectory.c_str()) != 0)
            ::_exit(71);
        ::dup2(nullHigh, 0);
        // Raw calls in the child between fork and exec: nothing that allocates may run here.
        int out = outPath ? ::open(outPath->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
        // Between fork and exec, as above.
        int err = errPath ? ::open(errPath->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
        ::dup2(out >= 0 ? out : nullHigh, 1);
        ::dup2(err >= 0 ? err : nullHigh, 2);
        ::syscall(SYS_close_range, 3 + n, ~0U, 0);
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups or gid.
        if (changeAccount) {
            if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0
                || ::setuid(account.uid) != 0)
                ::_exit(71);
        }
        // Set after the account change, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the host died before prctl() took effect, no death signal will come. The changed
        // parent pid reveals that case.
        if (::getppid() != parent)
            ::_exit(71);
        // Digits come out lowest first and are written back reversed: pid 407 yields 7, 0, 4 and
        // is stored as "407". The unused zero bytes of the slot end the string.
        if (!handOver.empty()) {
            pid_t me = ::getpid();
            char digits[20];
            int count = 0;
            do {
                digits[count++] = static_cast<char>('0' + me % 10);
                me /= 10;
            } while (me > 0 && count < 20);
            for (int i = 0; i < count; ++i)
                pidEntry[pidOffset + i] = digits[count - 1 - i];
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve() fails. Descriptor 2 is by now the job's error file or
        // /dev/null.
        const char message[] = "launchd: cannot execute the job's program\n";
        [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
        ::_exit(127);
    }
    record.pid = pid;
    // A pidfd becomes readable when its process ends, which lets run() wait for exits and
    // connections in one poll() without a SIGCHLD handler.
    record.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    record.runs += 1;
    record.startedAt = SteadyClock::now();
    record.killAt.reset();
    record.killed = false;
    log().log("started job %{public}s (pid %d, run %d)", job.label, static_cast<int>(pid), record.runs);
}

// Called once the pidfd reports the end, so waitpid() returns promptly although the mutex is held.
void Host::State::reap(JobRecord& record)
{
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(record.pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (record.pidfd >= 0)
        ::close(record.pidfd);
    // Whatever the job left in its process group goes with it.
    ::kill(-record.pid, SIGKILL);
    pid_t pid = record.pid;
    record.pid = 0;
    record.pidfd = -1;
    bool exited = WIFEXITED(status);
    int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
    if (exited)
        log().log("job %{public}s (pid %d) exited with status %d", record.job.label, static_cast<int>(pid), code);
    else
        log().log("job %{public}s (pid %d) ended by signal %d", record.job.label, static_cast<int>(pid), code);
    if (stopping || !record.job.restartsAfter(exited, code))
        return;
    // The interval counts from the last start, not from the exit: a job that ran longer restarts
    // at once, a shorter run waits for the remainder.
    auto earliest = record.startedAt + kThrottleInterval;
    record.startAt = std::max(SteadyClock::now(), earliest);
}

// Each pass acts on the flags and due times, builds the poll set afresh from the job states,
// waits, then handles what is ready.
void Host::State::run()
{
    std::unique_lock lock(mutex);
    bool termSent = false;
    for (;;) {
        auto now = SteadyClock::now();
        if (!stopping) {
            for (auto& j : jobs)
                if (j->pid == 0 && !j->disabled && j->startAt && *j->startAt <= now)
                    spawn(*j);
            if (!startDone) {
                startDone = true;
                changed.notify_all();
            }
        } else {
            if (!termSent) {
                termSent = true;
                for (auto& j : jobs) {
                    j->startAt.reset();
                    // The group is signalled to reach the job's own children, and the pid as well
                    // because a child that has not yet reached setsid() has no group of its own.
                    if (j->pid != 0) {
                        log().log("stopping job %{public}s (pid %d)", j->job.label, static_cast<int>(j->pid));
                        ::kill(-j->pid, SIGTERM);
                        ::kill(j->pid, SIGTERM);
                        j->killAt = now + j->job.exitTimeOut;
                    }
                }
            }
            for (auto& j : jobs)
                if (j->pid != 0 && j->killAt && *j->killAt <= now && !j->killed) {
                    log().log("job %{public}s (pid %d) still running after its ExitTimeOut: SIGKILL", j->job.label,
                        static_cast<int>(j->pid));
                    ::kill(-j->pid, SIGKILL);
                    ::kill(j->pid, SIGKILL);
                    j->killed = true;
                }
            bool anyRunning = std::any_of(jobs.begin(), jobs.end(), [](const auto& j) { return j->pid != 0; });
            if (!anyRunning)
                break;
        }

        std::vector<pollfd> fds;
        std::vector<std::pair<JobRecord*, bool>> owners; // job, is its pidfd
        fds.push_back({ eventFd, POLLIN, 0 });
        owners.push_back({ nullptr, false });
        std::optional<SteadyClock::time_point> next;
        for (auto& j : jobs) {
            if (j->pid != 0) {
                fds.push_back({ j->pidfd, POLLIN, 0 });
                owners.push_back({ j.get(), true });
                if (j->killAt && !j->killed)
                    next = next ? std::min(*next, *j->killAt) : *j->killAt;
            } else if (!stopping && !j->disabled) {
                // Sockets are watched only while the job is down with no start pending. A running
                // job accepts for itself, and during a throttle delay a waiting connection would
                // make poll() return at once over and over.
                if (j->startAt) {
                    next = next ? std::min(*next, *j->startAt) : *j->startAt;
                } else {
                    for (auto& s : j->sockets) {
                        fds.push_back({ s.fd, POLLIN, 0 });
                        owners.push_back({ j.get(), false });
                    }
                }
            }
        }
        int timeout = -1;
        if (next) {
            // Rounding up avoids spinning through the last fraction of a millisecond: 1.2 ms
            // becomes 2, and a time already past becomes 0. A deadline 90 s away is cut to 60 s
            // and computed again on the next pass.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - SteadyClock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        // stop() and status() get the lock only in this gap. The raw job pointers in owners stay
        // valid because neither changes the list of a started host.
        lock.unlock();
        int ready = ::poll(fds.data(), fds.size(), timeout);
        lock.lock();
        // A timeout or an interrupted poll() needs no handling here; the top of the loop acts on
        // whatever has come due.
        if (ready <= 0)
            continue;
        if (fds[0].revents) {
            std::uint64_t value;
            [[maybe_unused]] auto n = ::read(eventFd, &value, sizeof value);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            JobRecord* j = owners[i].first;
            // State is tested again because stop() may have run during poll(), and because two
            // sockets of one job can be ready together: the first starts it and the second then
            // finds a pid.
            if (owners[i].second) {
                if (j->pid != 0)
                    reap(*j);
            } else if (j->pid == 0 && !stopping && !j->startAt) {
                // A job that ended without taking its connections would otherwise be started in a loop.
                auto earliest = j->runs > 0 ? j->startedAt + kThrottleInterval : SteadyClock::now();
                if (earliest > SteadyClock::now()) {
                    j->startAt = earliest;
                } else {
                    log().log("connection waiting for job %{public}s: starting it", j->job.label);
                    spawn(*j);
                }
            }
        }
    }
    // No job is running here, so the sockets can go. They are released before stopped is set, so a
    // caller returning from stop() finds the paths free to bind again.
    for (auto& j : jobs)
        for (auto& s : j->sockets) {
            ::close(s.fd);
            (void)files::removeFile(files::HostPath { s.path });
        }
    jobs.clear();
    stopped = true;
    changed.notify_all();
}

} // namespace qsx::launchd
