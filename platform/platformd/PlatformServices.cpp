/*
 * Builds the services of one boot in order of dependence and takes them down when the object is
 * destroyed. Each service is a host, which holds its state, and a server made over that host,
 * whose resume() must succeed for the boot to go on. The session host calls back into State at
 * login and logout to start and stop the user's agents, and logout also ends the user's
 * applications through the launcher. The workspace host and the launcher refer to each other, so
 * the destructor has to part them. If a step of start() fails, the same destructor clears up what
 * was made so far.
 */
#include "platform/platformd/PlatformServices.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/launchd/LaunchdHost.h"
#include "platform/services/notify/NotifyServer.h"
#include "platform/services/power/PowerServer.h"
#include "platform/services/sessions/SessionsServer.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/sessions/Utmpx.h"
#include "platform/services/workspace/ApplicationLauncher.h"
#include "platform/services/workspace/WorkspaceServer.h"

#include <map>
#include <mutex>

namespace qsx::platformd {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.platformd", "services");
    return logger;
}

// Agents' folders, system ones first.
constexpr const char* kAgentFolders[] = { "/System/Library/LaunchAgents", "/Library/LaunchAgents" };

} // namespace

// Kept on the heap at a fixed address, because the session hooks capture a raw pointer to it.
struct PlatformServices::State {
    machine::Layout layout;
    std::shared_ptr<notify::NotifyHost> notifyHost;
    std::shared_ptr<sessions::SessionHost> sessionHost;
    std::shared_ptr<power::PowerHost> powerHost;
    std::shared_ptr<authorization::AuthorizationHost> authorizationHost;
    std::unique_ptr<notify::NotifyServer> notifyServer;
    std::unique_ptr<sessions::SessionsServer> sessionsServer;
    std::unique_ptr<power::PowerServer> powerServer;
    std::unique_ptr<authorization::AuthorizationServer> authorizationServer;
    std::shared_ptr<workspace::WorkspaceHost> workspaceHost;
    std::shared_ptr<workspace::ApplicationLauncher> launcher;
    std::unique_ptr<workspace::WorkspaceServer> workspaceServer;

    // Guards the map only; hosts are started and stopped outside it.
    std::mutex agentsMutex;
    std::map<std::string, std::unique_ptr<launchd::Host>> agents; // by user name

    Result<void> startAgents(const directory::User& user, const std::string& display)
    {
        // Looked up before anything is stopped, so an unknown account leaves the agents that are
        // running alone.
        QSX_TRY_ASSIGN(auto account, machine::lookUpAccount(layout, user.name));
        // A second login of the same user replaces the agents of the first instead of running two
        // sets.
        stopAgents(user.name);
        launchd::HostConfiguration config;
        config.fileSystemRoot = layout.fs();
        config.runDirectory = layout.run();
        config.environment = machine::machineEnvironment(layout, account.name, account.home);
        // The session's agents draw on its display; a session without one still runs them, offscreen.
        if (!display.empty()) {
            config.environment["DISPLAY"] = display;
            config.environment["QT_QPA_PLATFORM"] = "xcb";
        } else {
            config.environment["QT_QPA_PLATFORM"] = "offscreen";
        }
        // Keeps each user's service names apart: uid 501 gets the domain "user/501".
        config.machServiceDomain = "user/" + std::to_string(account.uid);
        config.sessionAccount = launchd::Account { account.uid, account.gid, account.groups };
        auto host = std::make_unique<launchd::Host>(std::move(config));
        int loaded = 0;
        for (const char* folder : kAgentFolders)
            loaded += host->loadDirectory(folder);
        host->start();
        log().log("started %d agents of %{public}s (uid %d) on display %{public}s", loaded, account.name,
            static_cast<int>(account.uid), display.empty() ? std::string("none") : display);
        // Taken only now, as stopAgents() above locks the same mutex, which is not recursive.
        std::lock_guard lock(agentsMutex);
        agents[account.name] = std::move(host);
        return {};
    }

    // Does nothing for a user without agents, which is why startAgents() can call it every time.
    void stopAgents(const std::string& name)
    {
        std::unique_ptr<launchd::Host> host;
        {
            std::lock_guard lock(agentsMutex);
            auto it = agents.find(name);
            if (it == agents.end())
                return;
            // Moved out under the lock and stopped after it is released: stopping waits for
            // processes to end, and other users' logins should not wait with it.
            host = std::move(it->second);
            agents.erase(it);
        }
        host->stop();
        log().log("stopped the agents of %{public}s", name);
    }

    void stopAllAgents()
    {
        // The swap empties the map in one step, so each host is stopped by whoever took it out and
        // by nobody else.
        std::map<std::string, std::unique_ptr<launchd::Host>> all;
        {
            std::lock_guard lock(agentsMutex);
            all.swap(agents);
        }
        for (auto& [name, host] : all)
            host->stop();
    }
};

PlatformServices::PlatformServices() : m_state(std::make_unique<State>()) { }

Result<std::unique_ptr<PlatformServices>> PlatformServices::start(const machine::Layout& layout)
{
    // Owned from the first line, so that an early return through QSX_TRY runs the destructor on
    // the half-built services.
    std::unique_ptr<PlatformServices> services(new PlatformServices());
    State& s = *services->m_state;
    s.layout = layout;

    // Notify comes first because the session host below is built on its host.
    s.notifyHost = std::make_shared<notify::NotifyHost>();
    notify::setBackend(s.notifyHost);
    s.notifyServer = std::make_unique<notify::NotifyServer>(s.notifyHost);
    QSX_TRY(s.notifyServer->resume());

    // A boot starts with nobody logged in.
    QSX_TRY(sessions::clearLoginRecords());
    s.sessionHost = std::make_shared<sessions::SessionHost>(s.notifyHost);
    State* state = &s;
    // These run at later logins and logouts, so they find the launcher through State at that time.
    // It is null until the end of start() and again during destruction, hence the check at logout.
    s.sessionHost->setAgentHooks({
        [state](const directory::User& user, const std::string& display) { return state->startAgents(user, display); },
        [state](const directory::User& user) {
            state->stopAgents(user.name);
            // The applications of the session end with it, as at a Mac's logout.
            if (state->launcher)
                state->launcher->endSession(user.uid);
        },
    });
    s.sessionsServer = std::make_unique<sessions::SessionsServer>(s.sessionHost);
    QSX_TRY(s.sessionsServer->resume());

    std::string events = power::PowerHost::eventsFileIn(layout.state());
    // The folder has to exist before the power host is given the path of its events file.
    QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { events })));
    s.powerHost = power::PowerHost::create(events);
    s.powerServer = std::make_unique<power::PowerServer>(s.powerHost);
    QSX_TRY(s.powerServer->resume());

    // Accounts from the machine's directory; the rights database at its place on the Data volume.
    s.authorizationHost = std::make_shared<authorization::AuthorizationHost>(nullptr);
    s.authorizationServer = std::make_unique<authorization::AuthorizationServer>(s.authorizationHost);
    QSX_TRY(s.authorizationServer->resume());

    // The machine's one registry of applications; platformd's own calls go to it directly.
    s.workspaceHost = std::make_shared<workspace::WorkspaceHost>();
    workspace::LauncherConfiguration launching;
    launching.fileSystemRoot = layout.fs();
    // The session of the caller's account: its groups and the environment its agents get.
    launching.account = [layout](uid_t uid) -> std::optional<workspace::SessionAccount> {
        auto user = directory::Directory::user(uid);
        if (!user)
            return std::nullopt;
        auto account = machine::lookUpAccount(layout, user->name);
        if (!account)
            return std::nullopt;
        return workspace::SessionAccount { account->groups, machine::machineEnvironment(layout, account->name, account->home) };
    };
    // Holds the workspace host, while the host's launch callback set below holds the launcher. The
    // destructor breaks this circle.
    launching.ended = [host = s.workspaceHost](const workspace::Application& app) { host->noteApplicationEnded(app.path); };
    s.launcher = std::make_shared<workspace::ApplicationLauncher>(std::move(launching));
    // Shared: a launch under way keeps it while the services stop.
    s.workspaceHost->setLauncher([launcher = s.launcher](const workspace::Application& app, const workspace::LaunchCaller& caller) {
        return launcher->launch(app, caller);
    });
    // Installed only once the launcher is set, so that a call from within platformd does not meet
    // a host that cannot launch.
    workspace::setBackend(s.workspaceHost);
    s.workspaceServer = std::make_unique<workspace::WorkspaceServer>(s.workspaceHost);
    QSX_TRY(s.workspaceServer->resume());

    log().log("platform services started");
    return services;
}

// Agents go first, while the services they call are still served, and notify goes last, as the
// session host is built on it. Also runs after a failed start(), when later members are still
// null: resetting those does nothing, and the workspace host is checked before use.
PlatformServices::~PlatformServices()
{
    State& s = *m_state;
    s.stopAllAgents();
    s.workspaceServer.reset();
    // Drops the host's hold on the launcher; without this the two would keep each other alive past
    // the boot. A launch under way has its own reference.
    if (s.workspaceHost)
        s.workspaceHost->setLauncher(nullptr);
    s.launcher.reset();
    workspace::setBackend(nullptr);
    s.authorizationServer.reset();
    s.powerServer.reset();
    s.sessionsServer.reset();
    s.notifyServer.reset();
    // The backend belongs to the process, not to this object, so it is cleared here and the next
    // boot installs its own.
    notify::setBackend(nullptr);
    log().log("platform services stopped");
}

// Connects to the authorization host under the caller's uid, pid and console session, so the rules
// are applied to the caller and not to platformd. Denial, a cancelled dialog and any other error
// all come back as false.
bool PlatformServices::holdsRight(uid_t uid, pid_t pid, const std::string& right) const
{
    using namespace authorization;
    auto client = m_state->authorizationHost->connect(Caller { uid, pid, consoleSessionOfUser(uid) });
    Handle handle = 0;
    if (client->create({}, {}, kAuthorizationFlagDefaults, &handle) != errAuthorizationSuccess)
        return false;
    // Extending asks for the right to be granted now, and allowing interaction lets the agent ask
    // for credentials. The null result means that only the status is wanted.
    const OSStatus status = client->copyRights(handle, AuthorizationRights { AuthorizationItem { right } }, {},
        kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
    // The status is already saved, so the reference is released whether or not the right was
    // granted.
    client->free(handle, kAuthorizationFlagDefaults);
    return status == errAuthorizationSuccess;
}

// A failure is logged and not returned, so a restart or shut-down goes on. Agents still running
// then are stopped by the destructor.
void PlatformServices::endSessions(sessions::EndKind kind)
{
    if (auto r = m_state->sessionHost->endSessions(kind); !r)
        log().error("ending the console sessions failed: %{public}@", r.error());
}

} // namespace qsx::platformd
