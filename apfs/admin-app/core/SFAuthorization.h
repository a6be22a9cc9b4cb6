#pragma once
// The application's authorization object: one reference of authd's (platform/services/authorization)
// that collects the rights obtained through it, each for its rule's timeout. The main window owns one
// and every tab uses it; the uninstall and the login make their own.
#include "platform/core/Value.h"
#include "platform/services/authorization/Authorization.h"

#include <functional>
#include <optional>
#include <string>

namespace qsx::app {

// Interaction allowed, extend rights, pre-authorize: what every request of the application asks with.
inline constexpr AuthorizationFlags kObtainFlags
    = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
static_assert(kObtainFlags == 19);

class SFAuthorization {
public:
    // A new, empty reference. When authd cannot make one, every later call fails with its status.
    SFAuthorization();
    ~SFAuthorization();
    SFAuthorization(const SFAuthorization&) = delete;
    SFAuthorization& operator=(const SFAuthorization&) = delete;

    // Obtains one right (no value, no flags) with the environment item "prompt" = `prompt` in UTF-8.
    // Blocks the caller while authd asks the console's agent. nullopt on success, else an error of
    // NSOSStatusErrorDomain with the status as code (-60006 when the person cancelled).
    std::optional<ErrorObject> obtainWithRight(const std::string& right, AuthorizationFlags flags, const std::string& prompt);
    // The same without blocking: `done` runs with the status on another thread.
    void obtainWithRightAsync(const std::string& right, AuthorizationFlags flags, const std::string& prompt,
        std::function<void(OSStatus)> done);
    // The 32 bytes that name this reference in another process; the status otherwise.
    OSStatus makeExternalForm(Data& form);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qsx::app
