#pragma once
// The wire contract of authd: its service name, its XPC interface, the encoding of item sets and agent
// messages, and the decoder that turns a request into checked values.
//
// Every reply starts with the status (Integer, an OSStatus); what follows it depends on the method.
// Reference handles are per connection: a handle from another connection is errAuthorizationInvalidRef.
//
// Agent methods: a program of the console session becomes the agent by calling
// "agentNextRequestWithReply:", which is answered when authd needs a prompt: {"id", "right",
// "prompt", "uid", "pid", "attempt"}, or {"status": n} when it may not be the agent (another agent is
// registered). It answers with "agentAnswer:reply:" {"id", "user", "password"} or {"id", "cancel":
// true}, then asks for the next request. While an agent's connection lives it stays the agent.
#include "platform/core/Value.h"
#include "platform/services/authorization/AuthorizationAgent.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/xpc/XpcInterface.h"

#include <string_view>
#include <variant>

namespace qsx::authorization {

inline constexpr const char* kAuthorizationServiceName = "com.qsx.platform.authorization";

inline constexpr const char* kCreateSelector = "createRights:environment:flags:reply:";
inline constexpr const char* kFreeSelector = "free:flags:reply:";
inline constexpr const char* kCopyRightsSelector = "copyRights:rights:environment:flags:reply:";
inline constexpr const char* kMakeExternalFormSelector = "makeExternalForm:reply:";
inline constexpr const char* kCreateFromExternalFormSelector = "createFromExternalForm:reply:";
inline constexpr const char* kRightGetSelector = "rightGet:reply:";
inline constexpr const char* kRightSetSelector = "rightSet:name:definition:reply:";
inline constexpr const char* kRightRemoveSelector = "rightRemove:name:reply:";
inline constexpr const char* kAgentNextRequestSelector = "agentNextRequestWithReply:";
inline constexpr const char* kAgentAnswerSelector = "agentAnswer:reply:";

// Limits a request must keep.
inline constexpr std::size_t kMaxItemsPerSet = 64;
inline constexpr std::size_t kMaxNameLength = 1024;
inline constexpr std::size_t kMaxItemValueLength = 64 * 1024;
inline constexpr std::size_t kMaxCredentialLength = 1024;

const XpcInterface& authorizationInterface();

// Item sets: an array of {"name": string, "value": data (optional), "flags": unsigned (optional)}.
Array encodeItems(const AuthorizationItemSet& items);

Dictionary encodeAgentRequest(const AgentRequest& request);
std::optional<AgentRequest> decodeAgentRequest(const Dictionary& message);
Dictionary encodeAgentAnswer(std::uint64_t id, const AgentAnswer& answer);

struct AuthorizationRequest {
    enum class Method { Create, Free, CopyRights, MakeExternalForm, CreateFromExternalForm, RightGet, RightSet, RightRemove, AgentNextRequest, AgentAnswer };
    Method method = Method::Create;
    Handle handle = 0;
    AuthorizationRights rights;
    AuthorizationEnvironment environment;
    AuthorizationFlags flags = 0;
    Data form;
    std::string name;
    Value definition;
    std::uint64_t answerId = 0;
    AgentAnswer answer;
};

// Checks and decodes one request (the selector and its arguments as they arrived). Any value that is
// missing, of the wrong kind, too long or out of range gives the status to reply instead:
// errAuthorizationInvalidSet (item sets, names, definitions), errAuthorizationInvalidRef (forms),
// errAuthorizationInvalidFlags (flags beyond 32 bits), errAuthorizationInternal (an unknown selector
// or a malformed agent answer). Pure: no state, never throws.
std::variant<AuthorizationRequest, OSStatus> decodeAuthorizationRequest(std::string_view selector, const Array& args);

// The reply of `selector` that carries only `status` (the other values empty).
Array authorizationErrorReply(std::string_view selector, OSStatus status);

} // namespace qsx::authorization
