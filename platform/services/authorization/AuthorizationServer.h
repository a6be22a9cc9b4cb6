#pragma once
// authd over XPC: serves an AuthorizationHost to the processes of the machine (system domain), and
// links an agent program to authd.
//
// Each connection is one peer: a client of the host (AuthorizationHost::connect with the peer's uid and
// pid); when it ends, its references end. Requests are checked with decodeRequest: a request that does
// not pass is answered with its status, never served. Calls that may wait for the agent (create with
// rights, copy, right set and remove) run on the global concurrent queue, so neither the connection's
// other requests nor any other client waits behind a prompt.
//
// Sessions: each peer belongs to the console session of a user, or to none (Options::consoleSession
// decides when the peer connects; by default a process of a user logged in at the console belongs to
// that user's session, any other process to none). A prompt goes to the agent of the session the
// requesting peer belongs to; a peer outside every session has no agent to ask.
//
// The agent: a connection that calls AgentNextRequestMethod becomes the agent of its console session
// until its connection ends, when it is that session's user's own process (its uid is the session's
// user) and the session has no agent yet; prompts waiting on it then end with errAuthorizationInternal.
// Any other caller (root, a user without a console session, a second agent of a session) is refused
// with errAuthorizationInternal.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/AuthorizationProtocol.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qsx::authorization {

class AuthorizationServer {
public:
    struct Options {
        // Overrides the uid authd sees for a peer's pid (nothing: the peer's real effective uid). Lets a
        // test run simulated users' processes under one host account.
        std::function<std::optional<uid_t>(pid_t)> peerUid;
        // The console session (by its user's uid) a peer with this pid and uid belongs to (nothing: the
        // default, consoleSessionOfUser(uid)).
        std::function<std::optional<uid_t>(pid_t, uid_t)> consoleSession;
    };

    explicit AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName = kAuthorizationServiceName);
    AuthorizationServer(std::shared_ptr<AuthorizationHost> host, std::string serviceName, Options options);
    ~AuthorizationServer();
    AuthorizationServer(const AuthorizationServer&) = delete;
    AuthorizationServer& operator=(const AuthorizationServer&) = delete;

    Result<void> resume();
    std::size_t connectionCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The console session of user `uid` if that user is logged in at the console (utmpx's console records
// and the machine's directory), else nothing. Root is never a console user.
std::optional<uid_t> consoleSessionOfUser(uid_t uid);

// The agent program's side: registers `agent` with authd and answers each of authd's prompts with it
// (ask() runs on a thread of its own, so it may block for as long as the person takes). If authd
// restarts, the link registers again. Destroying the link ends the registration.
class AuthorizationAgentLink {
public:
    explicit AuthorizationAgentLink(std::shared_ptr<AuthorizationAgent> agent, std::string serviceName = kAuthorizationServiceName);
    ~AuthorizationAgentLink();
    AuthorizationAgentLink(const AuthorizationAgentLink&) = delete;
    AuthorizationAgentLink& operator=(const AuthorizationAgentLink&) = delete;

    // Whether authd refused this link because another agent is registered.
    bool refused() const;
    // Waits until authd has taken `n` answers of this agent (an agent that ends right after answering
    // waits here, or its answer goes with its connection); false at the deadline.
    bool waitForAnswersTaken(std::size_t n, std::chrono::milliseconds deadline) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qsx::authorization
