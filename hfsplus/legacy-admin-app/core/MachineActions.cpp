#include "hfsplus/legacy-admin-app/core/MachineActions.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXRestart.h"

#include "platform/dispatch/Queue.h"
#include "platform/services/workspace/Workspace.h"

namespace qsx::control {

void MachineActions::beep() { workspace::beep(); }

void MachineActions::openURL(const std::string& url) { workspace::openURL(Url { url }); }

void MachineActions::restartComputer()
{
    // The request may take a moment; nothing waits for it.
    dispatch::Queue::global().async([] { RestartMachine(); });
}

void MachineActions::log(const std::string& line) { logLine(line); }

} // namespace qsx::control
