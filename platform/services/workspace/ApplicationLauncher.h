#pragma once
// Starts applications for the workspace of a machine (WorkspaceHost's launcher): each program runs as
// the user who asked, in that user's session, once per user.
//
// A launch reads the bundle's Contents/Info.plist (a Mac path, through the path mapper) and runs
// Contents/MacOS/<CFBundleExecutable> with no arguments but its own path: chrooted into the machine's
// "/" (unless the configuration says otherwise, for tests), in a session and process group of its own,
// with stdin, stdout and stderr on /dev/null, under the caller's uid and gid with the groups of that
// user's account, and with the account's session environment plus the caller's display. It never
// outlives the launcher (SIGKILL as its parent-death signal). When the same user already runs the
// application, nothing is started: the running one is brought forward (logged) and its pid answered.
// A registered application without a bundle folder (a stand-in) starts nothing and answers pid 0.
//
// The caller's uid and gid are the kernel's (LaunchCaller); the account resolver gives the groups and
// environment of that uid and refuses an unknown one. A launcher that is not root can start programs
// only as its own user.
//
// Ending: endSession(uid) sends SIGTERM to every application of that user, SIGKILL to those still
// running kExitTimeout later; the destructor does so for all of them and waits. When the last running
// instance of an application ends, `ended` is called with it (on the launcher's thread).
//
// Errors of launch(): ENOENT for a bundle whose program is missing, EBADEXEC for an Info.plist without a
// CFBundleExecutable, EACCES for a program that may not be run, EPERM for a caller the resolver does not
// know or whom this process cannot become, and the error of starting the process.
//
// Threads: one thread starts and reaps every program (their parent-death signal belongs to it); all
// public functions are thread-safe. Logs go to subsystem "com.qsx.platform.workspace", category
// "launcher": "launched <path> (pid P, uid U)", "activated <path> (pid P, uid U)", "ended <path> (pid P)".
#include "platform/core/Result.h"
#include "platform/services/workspace/WorkspaceBackend.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::workspace {

inline constexpr std::chrono::seconds kExitTimeout { 5 };

// The account a launch runs under, and the environment of its session.
struct SessionAccount {
    std::vector<gid_t> groups;
    std::map<std::string, std::string> environment;
};

struct LauncherConfiguration {
    std::string fileSystemRoot = "/"; // host folder the applications see as "/"
    bool chroot = true;
    std::function<std::optional<SessionAccount>(uid_t uid)> account;
    std::function<void(const Application& app)> ended;
};

// One running application of one user.
struct LaunchedApplication {
    Application app;
    uid_t uid = 0;
    pid_t pid = 0;
    friend bool operator==(const LaunchedApplication&, const LaunchedApplication&) = default;
};

class ApplicationLauncher {
public:
    explicit ApplicationLauncher(LauncherConfiguration configuration);
    ~ApplicationLauncher();
    ApplicationLauncher(const ApplicationLauncher&) = delete;
    ApplicationLauncher& operator=(const ApplicationLauncher&) = delete;

    Result<pid_t> launch(const Application& app, const LaunchCaller& caller);
    void endSession(uid_t uid);
    std::vector<LaunchedApplication> running() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qsx::workspace
