/*
 * Holds one authorization reference and obtains rights through it, either blocking the caller or
 * on a global queue. The reference sits in a shared State, so an obtain still running in the
 * background keeps it alive after the owning object is gone. A failed creation is remembered and
 * returned by later calls.
 */
#include "apfs/admin-app/core/SFAuthorization.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Queue.h"

#include <mutex>
#include <utility>

namespace qsx::app {

// The reference outlives the object while an asynchronous obtain still uses it.
struct SFAuthorization::State {
    AuthorizationRef ref = nullptr;
    OSStatus createStatus = errAuthorizationSuccess;

    State() { createStatus = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref); }
    ~State()
    {
        if (ref)
            AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }

    OSStatus obtain(const std::string& right, AuthorizationFlags flags, const std::string& prompt)
    {
        // Without a reference the creation status explains why; errAuthorizationInvalidRef covers
        // a null reference with a success status, so callers cannot mistake it for a granted
        // right.
        if (!ref)
            return createStatus != errAuthorizationSuccess ? createStatus : errAuthorizationInvalidRef;
        AuthorizationRights rights { AuthorizationItem { right, {}, 0 } };
        AuthorizationEnvironment environment {
            AuthorizationItem { kAuthorizationEnvironmentPrompt, Data(prompt.begin(), prompt.end()), 0 }
        };
        return AuthorizationCopyRights(ref, &rights, &environment, flags, nullptr);
    }
};

SFAuthorization::SFAuthorization()
    : m_state(std::make_shared<State>())
{
}

SFAuthorization::~SFAuthorization() = default;

std::optional<ErrorObject> SFAuthorization::obtainWithRight(const std::string& right, AuthorizationFlags flags, const std::string& prompt)
{
    const OSStatus status = m_state->obtain(right, flags, prompt);
    if (status == errAuthorizationSuccess)
        return std::nullopt;
    return osStatusError(status);
}

void SFAuthorization::obtainWithRightAsync(const std::string& right, AuthorizationFlags flags, const std::string& prompt,
    std::function<void(OSStatus)> done)
{
    // Captures the state and not this, since the object may be destroyed while the dialog is open.
    // The completion is called without a test, so it must not be empty.
    dispatch::Queue::global().async([state = m_state, right, flags, prompt, done = std::move(done)] {
        done(state->obtain(right, flags, prompt));
    });
}

OSStatus SFAuthorization::makeExternalForm(Data& form)
{
    if (!m_state->ref)
        return m_state->createStatus != errAuthorizationSuccess ? m_state->createStatus : errAuthorizationInvalidRef;
    AuthorizationExternalForm external;
    const OSStatus status = AuthorizationMakeExternalForm(m_state->ref, &external);
    // On failure the caller's buffer keeps its previous contents, so the status must be checked
    // before using it.
    if (status == errAuthorizationSuccess)
        form.assign(external.bytes.begin(), external.bytes.end());
    return status;
}

} // namespace qsx::app
