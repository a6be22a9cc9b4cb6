#pragma once
// The program around the wizard: the Qt application, the main-queue driver, the wizard's window with
// the bundle's installer, the About window and the restart request. runApplication() is all that
// main() does.
#include "apfs/task-installer/core/ViewController.h"
#include "apfs/task-installer/views/TasksWindow.h"

namespace qsx::tasks {

// The restart request goes to platformd's launchd from a worker queue, and its answer is not looked at;
// terminating quits the event loop once the current event has been handled.
class WidgetWizardSystem final : public WizardSystem {
public:
    void requestRestart() override;
    void terminate() override;
};

// The installer of the main bundle's templates (TaskInstaller), presenting its errors with
// `presentError`.
ViewController::Installer bundleInstaller(TaskInstaller::ErrorPresenter presentError);

int runApplication(int argc, char** argv);

} // namespace qsx::tasks
