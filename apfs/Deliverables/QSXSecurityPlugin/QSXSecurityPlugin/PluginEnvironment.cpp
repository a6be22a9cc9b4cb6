// The mechanisms' surroundings inside the plug-in's shared object.
#include "PluginEntryPoints.h"

#include "LockOutWindow.h"
#include "QSXDaemonConnection.h"

#include <dlfcn.h>
#include <filesystem>

namespace qsx::securityplugin {

namespace {

// The bundle this shared object lies in (".../QuiescorSecurityPlugin.bundle/Contents/MacOS/
// QuiescorSecurityPlugin"), found from the object itself: the host's main bundle is the login
// window's, not ours.
const Bundle& pluginBundle()
{
    static const Bundle bundle = [] {
        Dl_info info {};
        std::filesystem::path object;
        if (::dladdr(reinterpret_cast<const void*>(&pluginBundle), &info) && info.dli_fname)
            object = info.dli_fname;
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(object, ec);
        if (!ec)
            object = resolved;
        return Bundle(object.parent_path().parent_path().parent_path().string());
    }();
    return bundle;
}

} // namespace

MechanismEnvironment pluginMechanismEnvironment()
{
    MechanismEnvironment environment;
    environment.bundle = pluginBundle();
    environment.loadWindow = [](const Bundle& bundle) { return loadInMaintenanceWindow(bundle); };
    environment.makeConnection = [] { return qsxDaemonLimitedConnection(); };
    return environment;
}

} // namespace qsx::securityplugin
