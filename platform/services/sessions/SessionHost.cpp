/*
 * Runs console logins and logouts by keeping the utmpx record, the user's agents and the posted
 * notifications in step. Whether someone is logged in is read from the utmpx records, not from a
 * member. One mutex is held for the whole of a login or logout, hooks included, so a hook that
 * calls back into either would deadlock.
 */
#include "platform/services/sessions/SessionHost.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/services/sessions/Utmpx.h"

#include <algorithm>

namespace qsx::sessions {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.sessions", "host");
    return logger;
}

constexpr const char* kConsoleLine = "console";

// Null means a plain logout, which has no such notification: endSessions then posts none, and
// cancelEnd refuses.
const char* initiatedName(EndKind kind)
{
    switch (kind) {
    case EndKind::Restart:
        return kRestartInitiatedNotification;
    case EndKind::ShutDown:
        return kShutdownInitiatedNotification;
    case EndKind::SoftwareUpdateLogout:
        return kSoftwareUpdateLogoutInitiatedNotification;
    case EndKind::Logout:
        break;
    }
    return nullptr;
}

bool loggedIn(const std::string& name)
{
    auto users = consoleUsers();
    return std::any_of(users.begin(), users.end(), [&](const Utmpx& u) { return u.user == name; });
}

} // namespace

SessionHost::SessionHost(std::shared_ptr<notify::NotifyBackend> notifier) : m_notifier(std::move(notifier)) { }

void SessionHost::setAgentHooks(AgentHooks hooks)
{
    std::lock_guard lock(m_mutex);
    m_hooks = std::move(hooks);
}

// A failed post, or a missing notifier, is only logged, so it does not stop a login or logout.
void SessionHost::post(const char* name)
{
    const std::uint32_t status = m_notifier ? m_notifier->post(name) : notify::NOTIFY_STATUS_FAILED;
    if (status != notify::NOTIFY_STATUS_OK)
        log().error("posting %{public}s failed: %u", name, status);
    else
        log().info("posted %{public}s", name);
}

// The record is written before the agents start, and the session change is posted only once both
// have succeeded.
Result<void> SessionHost::login(std::string_view userName, std::string_view display)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto user, directory::Directory::user(userName));
    if (loggedIn(user.name))
        return posixError(DarwinErrno::kEALREADY, user.name + " is already logged in at the console");
    Utmpx entry;
    entry.type = USER_PROCESS;
    entry.user = user.name;
    // The same id goes into the DEAD_PROCESS entry at logout, which ties it to this record.
    entry.id = user.name;
    entry.line = kConsoleLine;
    entry.time = currentClock().now();
    QSX_TRY(pututxline(entry));
    if (m_hooks.startAgents) {
        if (auto started = m_hooks.startAgents(user, std::string(display)); !started) {
            log().error("the agents of %{public}s did not start: %{public}@", user.name, started.error());
            // A failed undo is only logged; the caller gets the error that made the agents fail.
            Utmpx dead = entry;
            dead.type = DEAD_PROCESS;
            if (auto undone = pututxline(dead); !undone)
                log().error("cannot remove the console record of %{public}s: %{public}@", user.name, undone.error());
            return std::move(started).error();
        }
    }
    log().info("%{public}s logged in at the console", user.name);
    post(kGUISessionUserChangedNotification);
    return {};
}

// Needs m_mutex held by the caller. The order matters: first the notice that the logout is final,
// then the agents stop, and only then does the record end.
Result<void> SessionHost::logoutLocked(const directory::User& user)
{
    post(kLogoutNoReturnNotification);
    if (m_hooks.stopAgents)
        m_hooks.stopAgents(user);
    Utmpx dead;
    dead.type = DEAD_PROCESS;
    dead.user = user.name;
    dead.id = user.name;
    dead.line = kConsoleLine;
    dead.time = currentClock().now();
    auto written = pututxline(dead);
    if (!written)
        log().error("cannot remove the console record of %{public}s: %{public}@", user.name, written.error());
    else
        log().info("%{public}s logged out", user.name);
    // Posted also when the record could not be removed: the session is over either way.
    post(kGUISessionUserChangedNotification);
    return written;
}

Result<void> SessionHost::logout(std::string_view userName)
{
    std::lock_guard lock(m_mutex);
    QSX_TRY_ASSIGN(auto user, directory::Directory::user(userName));
    if (!loggedIn(user.name))
        return posixError(DarwinErrno::kEINVAL, user.name + " is not logged in at the console");
    return logoutLocked(user);
}

Result<void> SessionHost::endSessions(EndKind kind)
{
    std::lock_guard lock(m_mutex);
    if (const char* initiated = initiatedName(kind))
        post(initiated);
    // Keeps the first error while the remaining sessions still end: if the second and third of
    // three users fail, the second one's error is returned.
    Result<void> result;
    for (const Utmpx& entry : consoleUsers()) {
        auto user = directory::Directory::user(entry.user);
        if (!user) {
            // A record of a user who is no longer in the directory still ends.
            directory::User gone;
            // Only the name is filled in, so the stopAgents hook can be given a user without other
            // details.
            gone.name = entry.user;
            user = gone;
        }
        if (auto r = logoutLocked(*user); !r && result)
            result = std::move(r).error();
    }
    return result;
}

Result<void> SessionHost::cancelEnd(EndKind kind)
{
    const char* initiated = initiatedName(kind);
    if (!initiated)
        return posixError(DarwinErrno::kEINVAL, "a plain logout has nothing to cancel");
    std::lock_guard lock(m_mutex);
    post(initiated);
    post(kLogoutCancelledNotification);
    return {};
}

// Takes no lock, so it answers during a slow login, and can then list a user whose agents are
// still starting.
Result<std::vector<std::string>> SessionHost::loggedInUsers()
{
    std::vector<std::string> names;
    for (const Utmpx& u : consoleUsers())
        names.push_back(u.user);
    return names;
}

} // namespace qsx::sessions
