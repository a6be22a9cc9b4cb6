#pragma once
// The agent: whoever asks the person at the console for a name and password on authd's behalf.
//
// authd asks one question at a time per copy: which right, the prompt text the client gave, who asks
// (uid, pid) and which attempt this is (1, 2, ... after wrong credentials). The answer is a name and
// password, or a cancel. ask() blocks until the person answers; nullopt means the agent cannot answer
// (it went away), which authd reports as errAuthorizationInternal.
//
// In a booted machine the agent is a program of the console session that registers with authd over
// XPC (AuthorizationAgentLink in AuthorizationServer.h); tests use ScriptedAgent.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qsx::authorization {

struct AgentRequest {
    std::uint64_t id = 0;
    std::string right;
    std::string prompt;
    uid_t requesterUid = 0;
    pid_t requesterPid = 0;
    int attempt = 1;
};

struct AgentAnswer {
    bool cancelled = false;
    std::string user;
    std::string password;

    static AgentAnswer cancel() { return { true, {}, {} }; }
    static AgentAnswer credentials(std::string user, std::string password) { return { false, std::move(user), std::move(password) }; }
};

class AuthorizationAgent {
public:
    virtual ~AuthorizationAgent() = default;
    virtual std::optional<AgentAnswer> ask(const AgentRequest& request) = 0;
};

} // namespace qsx::authorization
