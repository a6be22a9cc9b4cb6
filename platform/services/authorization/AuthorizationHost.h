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

#include <memory>
#include <sys/types.h>

namespace qsx::authorization {

inline constexpr const char* kRightsDatabasePath = "/private/var/db/auth.db.plist";
inline constexpr const char* kConsoleLoginRight = "system.login.console";

// Who calls: the peer's audit as authd sees it.
struct Caller {
    uid_t uid = 0;
    pid_t pid = 0;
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

    // The console session's agent (nullptr: none, so prompts cannot be shown).
    void setAgent(std::shared_ptr<AuthorizationAgent> agent);
    // Installs `agent` only when there is none; false if another agent holds the place.
    bool installAgent(std::shared_ptr<AuthorizationAgent> agent);
    std::shared_ptr<AuthorizationAgent> agent() const;
    // Replaces the agent only if `expected` is the current one (an agent that goes away clears itself
    // without removing a successor).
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
