#pragma once
// The interface between the authorization engine (the login window's host here) and an authorization
// plug-in: a shared object in "/Library/Security/SecurityAgentPlugins/<Name>.bundle/Contents/MacOS/<Name>"
// that exports AuthorizationPluginCreate by its C name. A right of class "evaluate-mechanisms" lists
// mechanisms as "<Name>:<mechanism>"; for each, the engine loads <Name> once, creates a mechanism,
// invokes it and waits for its result, which the mechanism may give later, from any thread, through
// the engine's SetResult callback.
//
// The engine's side of the contract:
//   - `callbacks` stays valid until the plug-in is destroyed; its `version` tells which entries exist
//     (3 and later: all of those below);
//   - after MechanismDeactivate the engine waits for DidDeactivate before it destroys the mechanism,
//     and ignores results that come after the evaluation ended;
//   - MechanismDestroy is called once per created mechanism, PluginDestroy once per plug-in, last.
#include "platform/core/Errors.h"

#include <cstdint>

extern "C" {

using OSStatus = qsx::OSStatus;
using AuthorizationPluginRef = void*;
using AuthorizationMechanismRef = void*;
using AuthorizationMechanismId = const char*;
struct __OpaqueAuthorizationEngine;
using AuthorizationEngineRef = __OpaqueAuthorizationEngine*;

enum AuthorizationResult : std::uint32_t {
    kAuthorizationResultAllow = 0,
    kAuthorizationResultDeny = 1,
    kAuthorizationResultUndefined = 2,
    kAuthorizationResultUserCanceled = 3,
};

// The engine's callbacks as of version 3.
inline constexpr std::uint32_t kAuthorizationCallbacksVersion = 3;
struct AuthorizationCallbacks {
    std::uint32_t version;
    OSStatus (*SetResult)(AuthorizationEngineRef inEngine, AuthorizationResult inResult);
    OSStatus (*RequestInterrupt)(AuthorizationEngineRef inEngine);
    OSStatus (*DidDeactivate)(AuthorizationEngineRef inEngine);
};

inline constexpr std::uint32_t kAuthorizationPluginInterfaceVersion = 0;
struct AuthorizationPluginInterface {
    std::uint32_t version;
    OSStatus (*PluginDestroy)(AuthorizationPluginRef inPlugin);
    OSStatus (*MechanismCreate)(AuthorizationPluginRef inPlugin, AuthorizationEngineRef inEngine,
        AuthorizationMechanismId mechanismId, AuthorizationMechanismRef* outMechanism);
    OSStatus (*MechanismInvoke)(AuthorizationMechanismRef inMechanism);
    OSStatus (*MechanismDeactivate)(AuthorizationMechanismRef inMechanism);
    OSStatus (*MechanismDestroy)(AuthorizationMechanismRef inMechanism);
};

// The one symbol the engine looks up in a plug-in.
using AuthorizationPluginCreateFunction = OSStatus (*)(const AuthorizationCallbacks* callbacks,
    AuthorizationPluginRef* outPlugin, const AuthorizationPluginInterface** outPluginInterface);
inline constexpr const char* kAuthorizationPluginCreateSymbol = "AuthorizationPluginCreate";

} // extern "C"
