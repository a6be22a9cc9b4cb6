#pragma once
// authd's state and logic, in-process: the records behind references and external forms, rule
// evaluation, the agent, and the rules database. Unit tests use it directly; platformd serves it with
// AuthorizationServer. Authorization.h describes the behaviour the clients see.
//
//     auto host = std::make_shared<AuthorizationHost>(accounts);
//     authorization::setBackend(host->connect({ getuid(), getpid() }));   // this process is a client
//
// Each connect() is one client (one process's connection): its references are its own handles, and
// they end when the returned backend is destroyed. Every client's calls may run at once on different
// threads; a copy waiting for the agent holds no lock, so other clients' checks go on meanwhile.
//
// Time is the current clock's monotonic line (qsx::currentClock()), so a VirtualClock or the machine's
// clock page moves expiry.
//
// The rules database is a property list at kRightsDatabasePath (through the path mapper): a dictionary
// {"rights": {name: definition}}. It is read once, when the host is made; when missing it is created
// with the seed (the console login right "system.login.console"). Each change rewrites it atomically
// (mode 0644). An unreadable file is logged and left untouched until the next successful change
// replaces it; a change that cannot be written is not applied (errAuthorizationInternal).
#include "platform/services/authorization/AuthorizationAccounts.h"
#include "platform/services/authorization/AuthorizationAgent.h"
#include "platform/services/authorization/AuthorizationBackend.h"

#include <map>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace qsx::authorization {

inline constexpr const char* kRightsDatabasePath = "/private/var/db/auth.db.plist";
inline constexpr const char* kConsoleLoginRight = "system.login.console";

// Who calls: the peer's audit as authd sees it, and the console session the caller belongs to (named by
// the uid of that session's user; nothing for a process outside every console session, such as a
// daemon or a user who is not at the console).
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
    std::optional<uid_t> session;
};

// The definition of kConsoleLoginRight that a new database holds.
Value seededConsoleLoginRight();

class AuthorizationHost {
public:
    // `accounts` nullptr: the machine's directory (DirectoryAccounts).
    explicit AuthorizationHost(std::shared_ptr<AuthorizationAccounts> accounts);
    ~AuthorizationHost();
    AuthorizationHost(const AuthorizationHost&) = delete;
    AuthorizationHost& operator=(const AuthorizationHost&) = delete;

    // Prompts go to the agent of the caller's console session. A caller outside every session is asked
    // through the agent set here (nullptr: none, so its prompts cannot be shown); only in-process hosts
    // set it, authd over XPC never does.
    void setAgent(std::shared_ptr<AuthorizationAgent> agent);
    // Installs `agent` as the agent of the console session of user `session`, only when that session
    // has none; false if another agent holds the place.
    bool installAgent(uid_t session, std::shared_ptr<AuthorizationAgent> agent);
    // The agent of the console session of user `session` (nullptr: none).
    std::shared_ptr<AuthorizationAgent> agentOf(uid_t session) const;
    // Removes `expected` wherever it is installed (an agent that goes away clears itself without
    // removing a successor).
    void clearAgent(const AuthorizationAgent* expected);

    // A new client acting as `caller`.
    std::shared_ptr<AuthorizationBackend> connect(Caller caller);

    // External forms that would be accepted now (their record lives), for tests and diagnostics.
    std::size_t liveFormCount() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qsx::authorization
