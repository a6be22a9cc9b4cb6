#pragma once
// The wire contract of authd: its service name, its methods, the encoding of item sets and agent
// messages, and the checks that turn a request's arguments into values authd may act on.
//
// Every method answers with its results, or with an error of NSOSStatusErrorDomain whose code is the
// OSStatus that refused it (osStatusOf turns any failed reply back into the status the API returns).
// Reference handles are per connection: a handle from another connection is errAuthorizationInvalidRef.
// Object arguments may arrive nil: each check below says which status a nil or malformed one gives.
//
// Agent methods: a program of the console session becomes the agent by calling AgentNextRequestMethod,
// a long poll (platform/xpc/LongPollMailbox.h) answered with the prompts authd needs shown, oldest
// first, each {"id", "right", "prompt", "uid", "pid", "attempt"}; an empty answer only means "ask
// again". It fails with errAuthorizationInternal when the caller may not be the agent (another agent is
// registered). The agent answers each prompt with AgentAnswerMethod {"id", "user", "password"} or
// {"id", "cancel": true}. While an agent's connection lives it stays the agent.
#include "platform/core/Errors.h"
#include "platform/core/Value.h"
#include "platform/services/authorization/AuthorizationAgent.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/xpc/XpcProtocol.h"

#include <optional>
#include <string_view>
#include <variant>

namespace qsx::authorization {

inline constexpr const char* kAuthorizationServiceName = "com.qsx.platform.authorization";

// A method that answers with a handle.
template <xpc::Name Selector, typename A>
using HandleMethod = xpc::Method<Selector, A, xpc::Returns<std::uint64_t>>;

// Item sets travel as arrays (encodeItems); handles and flags as unsigned numbers.
struct CreateMethod
    : HandleMethod<"createRights:environment:flags:reply:", xpc::Args<std::optional<Array>, std::optional<Array>, std::uint64_t>> { };
struct FreeMethod : xpc::Method<"free:flags:reply:", xpc::Args<std::uint64_t, std::uint64_t>, xpc::Returns<>> { };
struct CopyRightsMethod : xpc::Method<"copyRights:rights:environment:flags:reply:",
                              xpc::Args<std::uint64_t, std::optional<Array>, std::optional<Array>, std::uint64_t>, xpc::Returns<Array>> { };
struct MakeExternalFormMethod : xpc::Method<"makeExternalForm:reply:", xpc::Args<std::uint64_t>, xpc::Returns<Data>> { };
struct CreateFromExternalFormMethod : HandleMethod<"createFromExternalForm:reply:", xpc::Args<std::optional<Data>>> { };
struct RightGetMethod : xpc::Method<"rightGet:reply:", xpc::Args<std::optional<std::string>>, xpc::Returns<Dictionary>> { };
struct RightSetMethod : xpc::Method<"rightSet:name:definition:reply:",
                            xpc::Args<std::uint64_t, std::optional<std::string>, std::optional<Dictionary>>, xpc::Returns<>> { };
struct RightRemoveMethod
    : xpc::Method<"rightRemove:name:reply:", xpc::Args<std::uint64_t, std::optional<std::string>>, xpc::Returns<>> { };
struct AgentNextRequestMethod : xpc::Method<"agentNextRequestWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
struct AgentAnswerMethod : xpc::Method<"agentAnswer:reply:", xpc::Args<std::optional<Dictionary>>, xpc::Returns<>> { };

using AuthorizationProtocol = xpc::Protocol<"AuthorizationProtocol", CreateMethod, FreeMethod, CopyRightsMethod,
    MakeExternalFormMethod, CreateFromExternalFormMethod, RightGetMethod, RightSetMethod, RightRemoveMethod,
    AgentNextRequestMethod, AgentAnswerMethod>;

// Limits a request must keep.
inline constexpr std::size_t kMaxItemsPerSet = 64;
inline constexpr std::size_t kMaxNameLength = 1024;
inline constexpr std::size_t kMaxItemValueLength = 64 * 1024;
inline constexpr std::size_t kMaxCredentialLength = 1024;

// The error a status other than errAuthorizationSuccess travels as.
ErrorObject errorOfStatus(OSStatus status);
// The status a failed reply stands for: the status authd answered with; errAuthorizationInternal for
// anything else (authd not reachable, the connection lost or timed out, a reply of the wrong shape).
OSStatus osStatusOf(const ErrorObject& error);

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

// One request checked: the values to act on, or the status to answer instead. Any value that is
// missing, malformed, too long or out of range gives errAuthorizationInvalidSet (item sets, names,
// definitions), errAuthorizationInvalidRef (handle 0, forms that are not 32 bytes),
// errAuthorizationInvalidFlags (flags beyond 32 bits) or errAuthorizationInternal (a malformed agent
// answer). Pure: no state, never throws.
using DecodedRequest = std::variant<AuthorizationRequest, OSStatus>;

DecodedRequest decodeRequest(CreateMethod, const std::optional<Array>& rights, const std::optional<Array>& environment, std::uint64_t flags);
DecodedRequest decodeRequest(FreeMethod, std::uint64_t handle, std::uint64_t flags);
DecodedRequest decodeRequest(CopyRightsMethod, std::uint64_t handle, const std::optional<Array>& rights,
    const std::optional<Array>& environment, std::uint64_t flags);
DecodedRequest decodeRequest(MakeExternalFormMethod, std::uint64_t handle);
DecodedRequest decodeRequest(CreateFromExternalFormMethod, const std::optional<Data>& form);
DecodedRequest decodeRequest(RightGetMethod, const std::optional<std::string>& name);
DecodedRequest decodeRequest(RightSetMethod, std::uint64_t handle, const std::optional<std::string>& name,
    const std::optional<Dictionary>& definition);
DecodedRequest decodeRequest(RightRemoveMethod, std::uint64_t handle, const std::optional<std::string>& name);
DecodedRequest decodeRequest(AgentNextRequestMethod);
DecodedRequest decodeRequest(AgentAnswerMethod, const std::optional<Dictionary>& answer);

// The same for a request as it arrived (a selector and arguments of the interface's kinds):
// errAuthorizationInternal for a selector that is not authd's.
DecodedRequest decodeAuthorizationRequest(std::string_view selector, const Array& args);

} // namespace qsx::authorization
