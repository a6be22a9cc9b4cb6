#pragma once
// What the functions of Authorization.h call: one backend per process.
//
// A backend hands out handles (non-zero numbers) for the references it holds; an AuthorizationRef
// carries the handle and the backend that made it. With none installed, the first call installs the
// client of the machine's authd (makeAuthorizationClient()). Unit tests install an in-process host's
// client with setBackend() (AuthorizationHost::connect()).
//
// Every operation returns the status the API function returns; handles unknown to the backend are
// errAuthorizationInvalidRef.
#include "platform/services/authorization/Authorization.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>

namespace qsx::authorization {

using Handle = std::uint64_t;

class AuthorizationBackend {
public:
    virtual ~AuthorizationBackend() = default;
    virtual OSStatus create(const AuthorizationRights& rights, const AuthorizationEnvironment& environment,
        AuthorizationFlags flags, Handle* handle) = 0;
    virtual OSStatus free(Handle handle, AuthorizationFlags flags) = 0;
    virtual OSStatus copyRights(Handle handle, const AuthorizationRights& rights, const AuthorizationEnvironment& environment,
        AuthorizationFlags flags, AuthorizationRights* authorizedRights) = 0;
    virtual OSStatus makeExternalForm(Handle handle, AuthorizationExternalForm* form) = 0;
    virtual OSStatus createFromExternalForm(std::span<const std::uint8_t> form, Handle* handle) = 0;
    virtual OSStatus rightGet(const std::string& name, Value* definition) = 0;
    virtual OSStatus rightSet(Handle handle, const std::string& name, const Value& definition) = 0;
    virtual OSStatus rightRemove(Handle handle, const std::string& name) = 0;
};

// Installs `backend` for the process (nullptr: back to the default client on the next call).
// References made earlier keep the backend that made them.
void setBackend(std::shared_ptr<AuthorizationBackend> backend);
// The installed backend, installing the default client first if there is none.
std::shared_ptr<AuthorizationBackend> backend();

// A backend that talks to authd (`serviceName`, system domain; QSX_RUN_DIR decides where its socket
// is). Calls are synchronous XPC requests; the caller's thread blocks on the reply without running any
// event loop. A copy that may ask the agent waits up to kAuthorizationInteractiveTimeout, every other
// call up to the 30 s default. A lost or timed-out connection is errAuthorizationInternal; handles
// made before authd restarted are then errAuthorizationInvalidRef.
std::shared_ptr<AuthorizationBackend> makeAuthorizationClient(std::string serviceName = {});

inline constexpr std::chrono::seconds kAuthorizationInteractiveTimeout { 600 };

} // namespace qsx::authorization
