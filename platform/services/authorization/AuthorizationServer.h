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
// The agent: the first connection that calls AgentNextRequestMethod while no agent is installed
// becomes the console session's agent until its connection ends; prompts waiting on it then end with
// errAuthorizationInternal. Other connections calling it meanwhile are refused with that status.
//
// Error contract: resume() returns the listener's binding error.
#include "platform/core/Result.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/AuthorizationProtocol.h"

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

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qsx::authorization
