// Booting a machine (platformd in the background), stopping, restarting and killing it, and the view of
// its "/" from outside.
#include "platform/machine/MachineInternal.h"

#include "platform/core/Errors.h"
#include "platform/services/launchd/Launchd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qsx::machine {

using namespace detail;

std::map<std::string, std::string> machineEnvironment(const Layout& m, const std::string& user, const std::string& home)
{
    return {
        { "TZ", m.timeZone },
        { "QSX_RUN_DIR", "/.qsx" },
        { "QSX_ROOT", "/" },
        { "QSX_LOG_FILE", "/.qsx/log" },
        { "QSX_LOG_SERVICE", "/.qsx/logd" },
        { "QSX_CLOCK_PAGE", "/.qsx/clock" },
        { "QSX_MACHINE_STATE", "/.qsx" },
        { "PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" },
        { "HOME", home },
        { "USER", user },
        { "LOGNAME", user },
        { "SHELL", "/bin/sh" },
        { "TMPDIR", "/private/tmp/" },
        { "LANG", "C.UTF-8" },
    };
}

std::string readUntilReady(int fd, std::chrono::milliseconds timeout)
{
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (said.find("ready\n") == std::string::npos) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p { fd, POLLIN, 0 };
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[64];
        // A pipe from the starting process, no file.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

Result<pid_t> bootMachine(const Layout& m, const BootOptions& options)
{
    QSX_TRY(checkSocketRoom(m.root));
    std::string platformd = options.platformd;
    if (platformd.empty())
        platformd = envOr("QSX_PLATFORMD", QSX_MACHINE_BUILD_DIR "/platform/platformd/platformd");
    // access(X_OK): whether this process may run it, which no file-layer status tells.
    if (::access(platformd.c_str(), X_OK) != 0)
        return fail(DarwinErrno::kENOENT, "platformd not found at " + platformd);
    // Held from here until platformd ends (it inherits the lock): a second boot loses here, before it
    // could write anything.
    QSX_TRY_ASSIGN(const int pidFd, lockPidFile(m));
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        auto error = posixErrorFromErrno("pipe");
        ::close(pidFd);
        return error;
    }
    std::string out = m.state() + "/platformd.out";
    std::string root = m.root;
    std::vector<std::string> args = { platformd, "--machine", root, "--ready-fd", "3", "--pid-fd", "4" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // platformd runs in the machine's time zone from its first instruction (it sets TZ itself too).
    std::vector<std::string> envStrings { "TZ=" + m.timeZone };
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0)
            envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    bool dieWithParent = options.dieWithParent;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        auto error = posixErrorFromErrno("fork");
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(pidFd);
        return error;
    }
    if (pid == 0) {
        if (dieWithParent) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(70);
        } else {
            ::setsid();
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Copies above the numbers they go to first: either may already sit at 3 or 4.
        int readyCopy = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
        int pidCopy = ::fcntl(pidFd, F_DUPFD_CLOEXEC, 10);
        // Between fork and exec only async-signal-safe calls: raw open and dup2.
        int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devNull = ::open("/dev/null", O_RDONLY); // between fork and exec, as above
        if (readyCopy < 0 || pidCopy < 0 || log < 0 || devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(log, 1) < 0
            || ::dup2(log, 2) < 0 || ::dup2(readyCopy, 3) < 0 || ::dup2(pidCopy, 4) < 0)
            ::_exit(71);
        ::syscall(SYS_close_range, 5, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    const std::string said = readUntilReady(ready[0], options.timeout);
    ::close(ready[0]);
    if (said.find("ready\n") != std::string::npos) {
        ::close(pidFd);
        return pid;
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    // Still locked: no other boot has started meanwhile, so the file is ours to empty.
    [[maybe_unused]] int emptied = ::ftruncate(pidFd, 0); // the locked descriptor itself
    ::close(pidFd);
    // platformd says why when it knows: "failed <reason>\n".
    if (said.rfind("failed ", 0) == 0) {
        std::string reason = said.substr(7);
        reason.erase(std::min(reason.find('\n'), reason.size()));
        return fail(DarwinErrno::kEIO, "platformd could not boot the machine at " + m.root + ": " + reason);
    }
    return fail(DarwinErrno::kEIO, "platformd did not boot the machine at " + m.root + " (see " + out + ")");
}

Result<void> shutdownMachine(const Layout& m, std::chrono::seconds timeout)
{
    QSX_TRY_ASSIGN(auto pid, runningPlatformd(m));
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return posixErrorFromErrno("pidfd_open");
    ::kill(pid, SIGTERM);
    bool ended = waitForExit(pidfd, timeout);
    if (!ended) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        waitForExit(pidfd, std::chrono::seconds(30));
    }
    ::close(pidfd);
    // Reap it when it is our child (a test booted it); otherwise its parent does.
    int status;
    ::waitpid(pid, &status, WNOHANG);
    // The pid file stays: platformd empties it as it ends, and a boot that started meanwhile owns it.
    if (!ended)
        return fail(DarwinErrno::kETIMEDOUT, "platformd did not stop in time and was killed");
    return {};
}

void useMachineSockets(const Layout& m) { ::setenv("QSX_RUN_DIR", m.run().c_str(), 1); }

Result<void> restartMachine(const Layout& m)
{
    QSX_TRY(runningPlatformd(m));
    useMachineSockets(m);
    QSX_TRY_ASSIGN(auto r, launchd::requestRestart(true));
    return {};
}

void killMachine(const Layout& m)
{
    if (auto pid = runningPlatformd(m)) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        if (pidfd >= 0) {
            waitForExit(pidfd, std::chrono::seconds(30));
            ::close(pidfd);
        }
        int status;
        ::waitpid(*pid, &status, WNOHANG);
    }
}

std::string liveFileSystem(const Layout& m)
{
    if (!m.hfs)
        return m.fs();
    auto pid = runningPlatformd(m);
    if (!pid || *pid == ::getpid())
        return m.fs();
    struct stat mine {
    }, theirs {};
    const std::string proc = "/proc/" + std::to_string(*pid);
    // /proc: which mount namespace each process is in.
    if (::stat("/proc/self/ns/mnt", &mine) == 0 && ::stat((proc + "/ns/mnt").c_str(), &theirs) == 0
        && mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev)
        return m.fs();
    return proc + "/root" + m.fs();
}

} // namespace qsx::machine
