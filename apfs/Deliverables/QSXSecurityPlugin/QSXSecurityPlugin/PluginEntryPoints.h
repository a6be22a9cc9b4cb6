#pragma once
// The plug-in's side of the authorization plug-in interface: AuthorizationPluginCreate (exported by its
// C name) and the five entry points of the interface table it hands out.
#include "QSXMaintenanceAuthMechanism.h"

#include "platform/services/authorization/AuthorizationPlugin.h"

#include <cstdint>

namespace qsx::securityplugin {

// 'PlgN': marks a record this plug-in allocated.
inline constexpr std::uint32_t kPluginMagic = 0x506C674E;

// One per loaded plug-in, from AuthorizationPluginCreate to PluginDestroy.
struct PluginRecord {
    std::uint32_t magic;
    const AuthorizationCallbacks* callbacks; // the engine's own table, not a copy
};

// What the engine's mechanism reference points to: the engine's one reference to the mechanism.
using MechanismHolder = std::shared_ptr<QSXMaintenanceAuthMechanism>;

// The mechanisms' surroundings in this process: defined by the plug-in's shared object (its own
// bundle, the lock-out window, quiescord), and by tests that exercise the entry points.
MechanismEnvironment pluginMechanismEnvironment();

} // namespace qsx::securityplugin

extern "C" __attribute__((visibility("default"))) OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin, const AuthorizationPluginInterface** outPluginInterface);
