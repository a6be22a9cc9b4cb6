// The mechanisms' surroundings inside the plug-in's shared object.
#include "PluginEntryPoints.h"

#include "LockOutWindow.h"
#include "QSXDaemonConnection.h"

#include "platform/core/Files.h"

#include <dlfcn.h>
#include <string>

namespace qsx::securityplugin {

namespace {

// The bundle this shared object lies in (".../QuiescorSecurityPlugin.bundle/Contents/MacOS/
// QuiescorSecurityPlugin"), found from the object itself: the host's main bundle is the login
// window's, not ours.
const Bundle& pluginBundle()
{
    static const Bundle bundle = [] {
        Dl_info info {};
        std::string object;
        if (::dladdr(reinterpret_cast<const void*>(&pluginBundle), &info) && info.dli_fname)
            object = files::canonical(files::HostPath { info.dli_fname });
        auto up = [](const std::string& path) {
            const auto slash = path.rfind('/');
            return slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : path.substr(0, slash);
        };
        return Bundle(up(up(up(object))));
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
