#pragma once
// What the main window hands down to every tab (the bindings of "authorization" and
// "allowLocalChanges"): read at the moment of use, so a tab always sees the window's current object.
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/SFAuthorization.h"

#include <memory>

namespace qsx::app {

struct AppContext {
    std::shared_ptr<SFAuthorization> authorization; // replaced by the standard login's
    bool allowLocalChanges = true;
    Prompter* prompter = nullptr;   // sheets on the main window
    SystemActions* system = nullptr;
};

} // namespace qsx::app
