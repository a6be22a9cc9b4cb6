/*
 * Loading gives nullptr, so callers must cope without a window.
 */
#include "LockOutWindow.h"

namespace qsx::securityplugin {

std::unique_ptr<LockOutWindow> loadInMaintenanceWindow(const Bundle&)
{
    return nullptr;
}

} // namespace qsx::securityplugin
