#pragma once
// The Scripts folder as the schedule editor uses it: its scripts and their states read directly, the
// changes made by quiescorhelperd (the folder belongs to root), and revealing a script.
#include "hfsplus/legacy-admin-app/core/DriverAccess.h"
#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"

#include <memory>

namespace qsx::control {

// A script may run as root only when root owns it, its group is wheel and its mode is exactly 0755.
bool isUsableScript(std::uint32_t uid, std::uint32_t gid, std::uint32_t permissions);

// The editor's authorization reference lives as long as the returned object.
std::unique_ptr<ScriptServices> makeDaemonScriptServices(std::shared_ptr<DriverAccess> driver);

} // namespace qsx::control
