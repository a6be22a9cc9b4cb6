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
#include <string>
#include <vector>

extern char** environ;

namespace qsx::machine {

using namespace detail;

Result<MachineAccount> lookUpAccount(const Layout& m, const std::string& name)
{
    const std::string root = liveFileSystem(m);
    if (PathMapper::root() != root)
        QSX_TRY(PathMapper::setRoot(root));
    QSX_TRY_ASSIGN(auto user, directory::Directory::user(name));
    MachineAccount account { user.name, user.uid, user.gid, { user.gid }, user.home };
    QSX_TRY_ASSIGN(auto groups, directory::Directory::groups());
    for (const auto& g : groups)
        if (g.gid != user.gid && std::find(g.members.begin(), g.members.end(), user.name) != g.members.end())
            account.groups.push_back(g.gid);
    if (account.home.empty())
        account.home = "/";
    return account;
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
    // /proc: the machine's mount namespace, entered with setns.
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return posixErrorFromErrno("open the machine's mount namespace");
    auto environment = machineEnvironment(m, account->name, account->home);
    for (const auto& [k, v] : options.environment)
        environment[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.command;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string root = m.fs();
    const uid_t uid = account->uid;
    const gid_t gid = account->gid;
    const std::vector<gid_t> groups = account->groups;
    const std::string homePath = account->home;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(ns);
        return posixErrorFromErrno("fork");
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setns(ns, CLONE_NEWNS) != 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
            // Between fork and exec only async-signal-safe calls: raw write.
            const char message[] = "machine exec: cannot enter the machine\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            const char message[] = "machine exec: cannot become the user\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        // The home may be missing (a user who never logged in): stay at "/" then.
        [[maybe_unused]] int home = ::chdir(homePath.c_str());
        ::syscall(SYS_close_range, 3, ~0U, 0);
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        ::_exit(errno == ENOENT ? 127 : 126);
    }
    ::close(ns);
    int status = 0;
    if (waitForEnd(child, &status) < 0)
        return posixErrorFromErrno("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace qsx::machine
