// Running a command inside a machine as one of its accounts.
#include "platform/machine/MachineInternal.h"

#include "platform/core/Errors.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Runs a command in a running machine and hands back its exit status. execInMachine finds the
// machine's process, resolves the account through lookUpAccount, builds the environment and opens
// the mount namespace; runEntered then forks. The child enters the namespace, changes root, takes
// on the account and executes the command, while the parent blocks until it ends. Both the path
// mapper's root and this process's environ are shared state that the path through here touches,
// the latter in the child alone.
extern char** environ;

namespace qsx::machine {

using namespace detail;

Result<MachineAccount> lookUpAccount(const Layout& m, const std::string& name)
{
    const std::string root = liveFileSystem(m);
    // The directory calls below take no layout, so the root has to be set before them; it stays
    // set after the return.
    if (PathMapper::root() != root)
        QSX_TRY(PathMapper::setRoot(root));
    QSX_TRY_ASSIGN(auto user, directory::Directory::user(name));
    MachineAccount account { user.name, user.uid, user.gid, { user.gid }, user.home };
    QSX_TRY_ASSIGN(auto groups, directory::Directory::groups());
    // The primary group is already first in the list and is skipped here: a user with gid 20
    // listed in groups 20 and 80 gets {20, 80}.
    for (const auto& g : groups)
        if (g.gid != user.gid && std::find(g.members.begin(), g.members.end(), user.name) != g.members.end())
            account.groups.push_back(g.gid);
    if (account.home.empty())
        account.home = "/";
    return account;
}

// Errors are returned just for an empty command or a failed pipe, fork or wait; a child that
// cannot enter the machine or become the user shows up as status 126. The descriptor stays the
// caller's to close.
Result<int> detail::runEntered(int namespaceFd, const std::string& root, const MachineAccount& account,
    const std::vector<std::string>& command, const std::vector<std::string>& environment)
{
    if (command.empty())
        return fail(DarwinErrno::kEINVAL, "no command to run");
    std::vector<std::string> envStrings = environment;
    // These pointers lead into envStrings, which must not change until the exec. Both arrays are
    // built before the fork, since allocating in the child could deadlock on a lock another thread
    // held.
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const uid_t uid = account.uid;
    const gid_t gid = account.gid;
    const std::vector<gid_t> groups = account.groups;
    const std::string homePath = account.home;
    // The child tells why the program could not be run (its errno) through this pipe, closed by a
    // successful exec: a missing program must not pass for one that exits 127 and says nothing.
    int failed[2];
    if (::pipe2(failed, O_CLOEXEC) != 0)
        return posixErrorFromErrno("pipe");
    pid_t child = ::fork();
    if (child < 0) {
        ::close(failed[0]);
        ::close(failed[1]);
        return posixErrorFromErrno("fork");
    }
    if (child == 0) {
        // The signal mask survives fork and exec, so without this the program would start with
        // whatever the caller had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The root path is resolved after setns, hence in the machine's mounts. chroot leaves the
        // working directory alone, so chdir must follow it.
        if (::setns(namespaceFd, CLONE_NEWNS) != 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
            // Between fork and exec only async-signal-safe calls: raw write.
            const char message[] = "machine exec: cannot enter the machine\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        // The user id goes last: once it is no longer root, the groups could not be set.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            const char message[] = "machine exec: cannot become the user\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        // The home may be missing (a user who never logged in): stay at "/" then.
        [[maybe_unused]] int home = ::chdir(homePath.c_str());
        // Every descriptor but the standard three and the failure pipe.
        const int report = failed[1];
        ::syscall(SYS_close_range, 3, static_cast<unsigned>(report) - 1, 0);
        ::syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0);
        // execvp searches the PATH found in environ, so a bare command name is looked up with the
        // machine's PATH, inside the new root.
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        // Saved at once, as the write below may overwrite errno.
        const int error = errno;
        [[maybe_unused]] auto w = ::write(report, &error, sizeof error);
        ::_exit(error == ENOENT || error == ENOTDIR ? 127 : 126);
    }
    ::close(failed[1]);
    int error = 0;
    ssize_t got;
    // End of file (0 bytes) means the exec succeeded or the child gave up earlier with its own
    // message; a whole int is the errno of a failed exec.
    while ((got = ::read(failed[0], &error, sizeof error)) < 0 && errno == EINTR) { }
    ::close(failed[0]);
    int status = 0;
    if (waitForEnd(child, &status) < 0)
        return posixErrorFromErrno("waitpid");
    if (got == static_cast<ssize_t>(sizeof error))
        std::fprintf(stderr, "machine exec: %s: %s\n", command.front().c_str(),
            error == ENOENT || error == ENOTDIR ? "no such program" : std::strerror(error));
    // Shell convention: a program killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<int> execInMachine(const Layout& m, const ExecOptions& options)
{
    if (options.command.empty())
        return fail(DarwinErrno::kEINVAL, "no command to run");
    QSX_TRY_ASSIGN(auto pid, runningPlatformd(m));
    std::string user = options.user.value_or("root");
    auto account = lookUpAccount(m, user);
    if (!account)
        return fail(DarwinErrno::kEPERM, "no account for user \"" + user + "\" in the machine's directory");
    // The caller's variables are applied second and win over the machine's for the same key.
    auto environment = machineEnvironment(m, account->name, account->home);
    for (const auto& [k, v] : options.environment)
        environment[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment)
        envStrings.push_back(k + "=" + v);
    // /proc: the machine's mount namespace, entered with setns.
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return posixErrorFromErrno("open the machine's mount namespace");
    // Kept in a variable so that the descriptor is closed on success and failure alike.
    auto status = runEntered(ns, m.fs(), *account, options.command, envStrings);
    ::close(ns);
    return status;
}

} // namespace qsx::machine
