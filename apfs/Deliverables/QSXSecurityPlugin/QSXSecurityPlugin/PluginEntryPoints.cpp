/*
 * Connects the C-style authorization plug-in interface to the C++ mechanism objects. The engine
 * gets a table of functions and two kinds of opaque reference: one points to a PluginRecord, the
 * other to a heap-allocated shared_ptr. Each entry point casts its reference back, checks it and
 * forwards to the mechanism, turning bad arguments into error codes.
 */
#include "PluginEntryPoints.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"

#include <new>

namespace qsx::securityplugin {

namespace {

// The order matters: the pointer is tested before the magic is read, and the callbacks before
// their version.
bool isUsableRecord(const PluginRecord* record)
{
    return record && record->magic == kPluginMagic && record->callbacks && record->callbacks->version >= kAuthorizationCallbacksVersion;
}

// The result can be non-null and still hold an empty shared_ptr, which is why callers test both
// levels.
MechanismHolder* holderOf(AuthorizationMechanismRef mechanism)
{
    return static_cast<MechanismHolder*>(mechanism);
}

OSStatus pluginDestroy(AuthorizationPluginRef plugin)
{
    auto* record = static_cast<PluginRecord*>(plugin);
    if (!isUsableRecord(record))
        return paramErr;
    delete record;
    return 0;
}

OSStatus mechanismCreate(AuthorizationPluginRef plugin, AuthorizationEngineRef engine, AuthorizationMechanismId mechanismId,
    AuthorizationMechanismRef* outMechanism)
{
    auto* record = static_cast<PluginRecord*>(plugin);
    if (!isUsableRecord(record) || !engine || !mechanismId || !outMechanism)
        return errAuthorizationInternal;
    // Every mechanism name of this plug-in gets the same mechanism.
    try {
        // The mechanism must be owned by a shared_ptr, since it calls shared_from_this() as soon
        // as it is invoked.
        auto* holder = new MechanismHolder(std::make_shared<QSXMaintenanceAuthMechanism>(record->callbacks, engine, pluginMechanismEnvironment()));
        *outMechanism = holder;
        return 0;
    } catch (...) {
        // No exception may cross into the engine's C code; outMechanism stays unwritten in this
        // case.
        return errAuthorizationInternal;
    }
}

OSStatus mechanismInvoke(AuthorizationMechanismRef mechanism)
{
    if (!mechanism || !*holderOf(mechanism))
        return errAuthorizationInternal;
    return (*holderOf(mechanism))->invoke();
}

OSStatus mechanismDeactivate(AuthorizationMechanismRef mechanism)
{
    if (!mechanism || !*holderOf(mechanism))
        return errAuthorizationInternal;
    return (*holderOf(mechanism))->deactivate();
}

OSStatus mechanismDestroy(AuthorizationMechanismRef mechanism)
{
    if (!mechanism)
        return 0;
    MechanismHolder* holder = holderOf(mechanism);
    // Ended explicitly before the reference goes: a pending reply could otherwise keep the object,
    // and its lock-out screen, alive after the engine has let go.
    if (*holder)
        (*holder)->destroyed();
    // Replies still on their way hold the object until they have run; they find it ended.
    delete holder;
    return 0;
}

// Filled by position, so the order must match the interface's declaration.
const AuthorizationPluginInterface kPluginInterface = {
    kAuthorizationPluginInterfaceVersion,
    pluginDestroy,
    mechanismCreate,
    mechanismInvoke,
    mechanismDeactivate,
    mechanismDestroy,
};

} // namespace

} // namespace qsx::securityplugin

OSStatus AuthorizationPluginCreate(
    const AuthorizationCallbacks* callbacks, AuthorizationPluginRef* outPlugin, const AuthorizationPluginInterface** outPluginInterface)
{
    using namespace qsx::securityplugin;
    if (!callbacks || !outPlugin || !outPluginInterface)
        return qsx::paramErr;
    // Keeps the engine's pointer, so the callback table must outlive the record. The nothrow form
    // turns a failed allocation into memFullErr with a null plug-in reference.
    auto* record = new (std::nothrow) PluginRecord { kPluginMagic, callbacks };
    *outPlugin = record;
    *outPluginInterface = &kPluginInterface;
    const OSStatus err = record ? 0 : qsx::memFullErr;
    qsx::Logger().debug("AuthorizationPluginCreate: err=%ld, *outPlugin=%p, *outPluginInterface=%p", static_cast<long>(err),
        static_cast<const void*>(*outPlugin), static_cast<const void*>(*outPluginInterface));
    return err;
}
