/*
 * Puts pointer and length checks in front of an authorization backend and leaves decisions about
 * rights to it. Creating a reference takes the process's current backend, asks it for a handle and
 * wraps both in one heap object. Later calls on that reference go to the backend stored in it,
 * whatever the current one is by then. AuthorizationRightGet takes no reference and so asks the
 * current backend. A reference stays usable until AuthorizationFree deletes it.
 */
#include "platform/services/authorization/Authorization.h"

#include "platform/core/BackendSlot.h"
#include "platform/services/authorization/AuthorizationBackend.h"

namespace qsx {

// A handle means something only to the backend that issued it, so the two travel together. Shared
// ownership keeps that backend alive for as long as the reference exists, even after setBackend
// has installed another.
struct AuthorizationOpaqueRef {
    std::shared_ptr<authorization::AuthorizationBackend> backend;
    authorization::Handle handle = 0;
};

namespace authorization {

namespace {

BackendSlot<AuthorizationBackend>& slot()
{
    // Built on the first call, so code running during static initialisation can use it whatever
    // the order of the source files. The lambda supplies the default backend.
    static BackendSlot<AuthorizationBackend> s([] { return makeAuthorizationClient(); });
    return s;
}

} // namespace

// Affects references made from now on; existing ones keep the backend they were created with.
void setBackend(std::shared_ptr<AuthorizationBackend> b)
{
    slot().set(std::move(b));
}

std::shared_ptr<AuthorizationBackend> backend()
{
    return slot().get();
}

} // namespace authorization

namespace {

// Lets the backend take sets by reference without null checks; it cannot tell a null set from an
// empty one. The empty set is static because the returned reference must outlive this call.
const AuthorizationItemSet& orEmpty(const AuthorizationItemSet* set)
{
    static const AuthorizationItemSet empty;
    return set ? *set : empty;
}

// Last step of both ways to make a reference, reached only after the backend reported success, so
// a failed call leaves `*out` untouched. The caller owns the new object and gives it up through
// AuthorizationFree.
OSStatus adopt(std::shared_ptr<authorization::AuthorizationBackend> backend, authorization::Handle handle, AuthorizationRef* out)
{
    *out = new AuthorizationOpaqueRef { std::move(backend), handle };
    return errAuthorizationSuccess;
}

} // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment, AuthorizationFlags flags,
    AuthorizationRef* authorization)
{
    // Checked before the backend is asked: a handle with nowhere to be stored could never be
    // freed.
    if (!authorization)
        return errAuthorizationInvalidPointer;
    auto backend = authorization::backend();
    authorization::Handle handle = 0;
    if (OSStatus s = backend->create(orEmpty(rights), orEmpty(environment), flags, &handle); s != errAuthorizationSuccess)
        return s;
    return adopt(std::move(backend), handle, authorization);
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // The status decides whether the object goes too. With any status not listed below, such as
    // errAuthorizationInvalidFlags, the reference stays valid and the caller still has to free it.
    OSStatus s = authorization->backend->free(authorization->handle, flags);
    // The handle is gone either way: a reference authd no longer knows cannot be freed twice.
    if (s == errAuthorizationSuccess || s == errAuthorizationInvalidRef || s == errAuthorizationInternal)
        delete authorization;
    return s;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
    const AuthorizationEnvironment* environment, AuthorizationFlags flags, AuthorizationRights* authorizedRights)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    // Null is refused here, unlike in AuthorizationCreate, where it counts as an empty set. An
    // empty set passes this check and is left to the backend.
    if (!rights)
        return errAuthorizationInvalidSet;
    return authorization->backend->copyRights(authorization->handle, *rights, orEmpty(environment), flags, authorizedRights);
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm* externalForm)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    if (!externalForm)
        return errAuthorizationInvalidPointer;
    return authorization->backend->makeExternalForm(authorization->handle, externalForm);
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* externalForm, AuthorizationRef* authorization)
{
    if (!externalForm)
        return errAuthorizationInvalidPointer;
    // The span covers the whole array, so its length is 32 and passes the overload's length check.
    // The overload also checks `authorization` for null.
    return AuthorizationCreateFromExternalForm(std::span<const std::uint8_t>(externalForm->bytes), authorization);
}

OSStatus AuthorizationCreateFromExternalForm(std::span<const std::uint8_t> externalForm, AuthorizationRef* authorization)
{
    if (!authorization)
        return errAuthorizationInvalidPointer;
    // A form of 31 or 33 bytes is refused without asking the backend, which therefore sees only
    // spans of exactly 32 bytes.
    if (externalForm.size() != kAuthorizationExternalFormLength)
        return errAuthorizationInvalidRef;
    auto backend = authorization::backend();
    authorization::Handle handle = 0;
    if (OSStatus s = backend->createFromExternalForm(externalForm, &handle); s != errAuthorizationSuccess)
        return s;
    // This reference has its own handle and needs its own AuthorizationFree, separate from that of
    // the reference the form came from.
    return adopt(std::move(backend), handle, authorization);
}

OSStatus AuthorizationRightGet(const char* rightName, Value* rightDefinition)
{
    if (!rightName)
        return errAuthorizationInvalidPointer;
    // The temporary pointer returned by backend() lives until the end of this statement, so the
    // backend stays alive throughout the call.
    return authorization::backend()->rightGet(rightName, rightDefinition);
}

OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName, const Value& rightDefinition, const char*,
    const void*, const char*)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    if (!rightName)
        return errAuthorizationInvalidPointer;
    // The definition is passed on unexamined; whether it is acceptable is for the backend to say.
    return authorization->backend->rightSet(authorization->handle, rightName, rightDefinition);
}

OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName)
{
    if (!authorization)
        return errAuthorizationInvalidRef;
    if (!rightName)
        return errAuthorizationInvalidPointer;
    return authorization->backend->rightRemove(authorization->handle, rightName);
}

std::string SecCopyErrorMessageString(OSStatus status)
{
    switch (status) {
    case errAuthorizationSuccess: return "No error.";
    case errAuthorizationInvalidSet: return "The set of authorization rights is not valid.";
    case errAuthorizationInvalidRef: return "The authorization reference is not valid.";
    case errAuthorizationInvalidTag: return "The authorization tag is not valid.";
    case errAuthorizationInvalidPointer: return "The pointer for the returned authorization is not valid.";
    case errAuthorizationDenied: return "Authorization was denied.";
    case errAuthorizationCanceled: return "The user canceled the authorization.";
    case errAuthorizationInteractionNotAllowed: return "Authorization was denied because no user interaction was possible.";
    case errAuthorizationInternal: return "An internal error prevented the authorization.";
    case errAuthorizationExternalizeNotAllowed: return "This authorization may not be turned into an external form.";
    case errAuthorizationInternalizeNotAllowed: return "This authorization may not be made from an external form.";
    case errAuthorizationInvalidFlags: return "The option flags are not valid for this authorization operation.";
    case errAuthorizationToolExecuteFailure: return "The privileged program could not be run.";
    case errAuthorizationToolEnvironmentError: return "The privileged program returned an invalid status.";
    case errAuthorizationBadAddress: return "The socket address is not valid.";
    case unimpErr: return "The operation is not implemented.";
    case paramErr: return "A parameter is not valid.";
    case memFullErr: return "Memory could not be allocated.";
    case userCanceledErr: return "The user canceled the operation.";
    case errSecNotAvailable: return "The security service is not available.";
    case errSecAuthFailed: return "The name or password is not correct.";
    case errSecDuplicateItem: return "The item already exists.";
    case errSecItemNotFound: return "The item could not be found.";
    case errSecInteractionNotAllowed: return "User interaction is not allowed.";
    case errSecDecode: return "The data could not be decoded.";
    // Keeps the number readable when no text is listed: 12345 gives "OSStatus 12345". A new case
    // needs a value not already listed, since duplicate case values do not compile.
    default: return "OSStatus " + std::to_string(status);
    }
}

} // namespace qsx
