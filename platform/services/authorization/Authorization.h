#pragma once
// Authorization: the client API of the machine's authorization daemon (authd).
//
//     AuthorizationRef ref = nullptr;
//     AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
//     AuthorizationRights rights { { "com.example.right" } };
//     AuthorizationEnvironment env { { kAuthorizationEnvironmentPrompt, bytes("Example wants to ...") } };
//     OSStatus s = AuthorizationCopyRights(ref, &rights, &env,
//         kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize, nullptr);
//     AuthorizationExternalForm form;
//     AuthorizationMakeExternalForm(ref, &form);          // 32 bytes for another process
//     AuthorizationFree(ref, kAuthorizationFlagDefaults);
//
// Every call goes to the process's backend (AuthorizationBackend.h): by default the XPC client of
// authd in the machine; unit tests install an in-process host. A reference lives in authd; the
// AuthorizationRef is this process's handle to it and remembers the backend it was made with.
//
// Model (what authd keeps):
// - A reference names a record: its creator (uid, pid) and the rights granted so far, each with the
//   time of the grant on the monotonic clock. A granted right holds for its rule's "timeout" seconds
//   (no "timeout": while the record lives; 0: only for the call that granted it).
// - The external form is 32 random bytes naming the record. AuthorizationCreateFromExternalForm turns
//   it into a new reference to the same record, in any process, as often as wanted while the record
//   lives. A record lives while any reference to it does; references end with AuthorizationFree or
//   when the process (its connection to authd) ends. So the creator's form dies with the creator's
//   connection unless another process still holds a reference made from it.
//   AuthorizationFree with kAuthorizationFlagDestroyRights revokes the record for every holder at once:
//   its grants are dropped and its form stops being accepted.
// - A reference made from an external form has no agent: a right it lacks fails at once, even with
//   kAuthorizationFlagInteractionAllowed, as errAuthorizationDenied, and nobody is asked. A daemon's
//   check of a client's form therefore never shows a prompt.
// - Rules: "class" "allow" / "deny" / "user" (with "group", normally "admin"), "allow-root" (a record
//   created by root is granted without credentials), "timeout", "shared" (credentials obtained for a
//   shared right serve later shared rights of the same creator uid within the timeout), "tries",
//   "authenticate-user" false (the creator's own membership of "group" suffices), "version" and
//   "comment" (kept, not interpreted). "evaluate-mechanisms" rules are run by the login window, not
//   here: copying such a right is denied. A right may instead name rules under "rule" (no class, or
//   class "rule"): a name or an array of names, every one of which must hold: "allow", "deny" and
//   "authenticate-admin" (class user, group admin, not shared, timeout 30); any other name is denied.
// - Class "user" needs credentials: with kAuthorizationFlagExtendRights and
//   kAuthorizationFlagInteractionAllowed authd asks the console session's agent for a name and password
//   (showing the "prompt" environment item), verifies them and requires membership of the rule's group.
//   Wrong credentials are asked again up to "tries" (3) times, then errAuthorizationDenied; a cancelled
//   prompt is errAuthorizationCanceled. Without ExtendRights a right needing credentials is denied;
//   without InteractionAllowed (or with no agent registered) it is errAuthorizationInteractionNotAllowed.
//
// Status values are those of platform/core/Errors.h (errAuthorization..., -60001 to -60033).
#include "platform/core/Errors.h"
#include "platform/core/Value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qsx {

using AuthorizationFlags = std::uint32_t;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

// Environment item names.
inline constexpr const char* kAuthorizationEnvironmentPrompt = "prompt";

// One item of a rights or environment set: a name, an optional value and flags.
struct AuthorizationItem {
    std::string name;
    Data value;
    std::uint32_t flags = 0;
    friend bool operator==(const AuthorizationItem&, const AuthorizationItem&) = default;
};
using AuthorizationItemSet = std::vector<AuthorizationItem>;
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
struct AuthorizationExternalForm {
    std::array<std::uint8_t, kAuthorizationExternalFormLength> bytes {};
};

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// A new reference. `rights`, when given and not empty, are copied at once with `flags` (as
// AuthorizationCopyRights would); on failure no reference is made. errAuthorizationInvalidPointer
// when `authorization` is null.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
    AuthorizationFlags flags, AuthorizationRef* authorization);

// Releases `authorization` (any flags but kAuthorizationFlagDestroyRights: only this reference).
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// Grants `rights` to the reference or says why not. Without kAuthorizationFlagPartialRights it is all
// or nothing and the first refusal's status is returned; with it, whatever can be granted is, the
// status is errAuthorizationSuccess, and `authorizedRights` lists what was granted. `authorizedRights`
// may be null. errAuthorizationInvalidSet for a null or empty rights set or an item without a name,
// errAuthorizationInvalidFlags for unknown flag bits.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
    const AuthorizationEnvironment* environment, AuthorizationFlags flags, AuthorizationRights* authorizedRights);

OSStatus AuthorizationMakeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm* externalForm);
OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm* externalForm, AuthorizationRef* authorization);
// The same from bytes as they arrived from another process: any length but 32, or bytes no live
// record answers to, is errAuthorizationInvalidRef.
OSStatus AuthorizationCreateFromExternalForm(std::span<const std::uint8_t> externalForm, AuthorizationRef* authorization);

// The rules database. RightGet needs no reference: errAuthorizationDenied when the right is not
// defined, else the definition (a dictionary) in `rightDefinition` when given. RightSet and
// RightRemove write the database (authd is its only writer): allowed to a reference created by root,
// otherwise only with an administrator's credentials obtained through the agent for the right
// "config.modify.<name>" ("config.add.<name>" for a new right, "config.remove.<name>" to remove one).
// `descriptionKey`, `bundle` and `localeTableName` are accepted and ignored (no localisation here).
// errAuthorizationInvalidSet for an empty name or a definition that is not a dictionary; RightRemove of
// an undefined right is errAuthorizationDenied.
OSStatus AuthorizationRightGet(const char* rightName, Value* rightDefinition);
OSStatus AuthorizationRightSet(AuthorizationRef authorization, const char* rightName, const Value& rightDefinition,
    const char* descriptionKey = nullptr, const void* bundle = nullptr, const char* localeTableName = nullptr);
OSStatus AuthorizationRightRemove(AuthorizationRef authorization, const char* rightName);

// The system's text for a status (authorization, security and common ones), as log lines show it;
// "OSStatus <n>" for a number it does not know.
std::string SecCopyErrorMessageString(OSStatus status);

} // namespace qsx
