#pragma once
// Putting the product's Remote Desktop task templates into Remote Desktop's saved tasks, and filing
// them in its list's groups: the APFS templates and the HFS+ templates, each merged on its own.
//
// The wizard hands over what its fields hold (InstallerInputs); the installers read Remote Desktop's
// preferences (the sandboxed container's file when it exists, else the user's preferences domain),
// merge the templates of the main bundle's resources "QuiescorAPFSTasks.plist" and
// "QuiescorHFSPlusTasks.plist", and write back only when something changed. Nothing is written before
// the final step, so a failure leaves Remote Desktop's preferences as they were.
#include "platform/core/Bundle.h"
#include "platform/core/Errors.h"

#include <functional>
#include <optional>
#include <string>

namespace qsx::tasks {

struct InstallerInputs {
    bool installAPFS = false;    // the APFS install check box is on
    bool installHFSPlus = false; // the HFS+ install check box is on
    bool useQSPassword = false;  // a product password goes into the APFS tasks
    std::optional<std::string> passwordForApfs;
    std::optional<std::string> username; // the legacy administrator, for the HFS+ tasks
    std::optional<std::string> password;
};

// What the Done step shows.
struct InstallerOutcome {
    bool restartRequired = false;
    std::optional<std::string> installMessage;
    std::optional<std::string> secondInstallMessage;
};

class TaskInstaller {
public:
    // A write of the sandboxed file that failed, shown as a window-modal error on the wizard's window.
    using ErrorPresenter = std::function<void(const ErrorObject& error)>;

    // `bundle` holds the templates and the string table the messages come from.
    TaskInstaller(const Bundle& bundle, ErrorPresenter presentError);

    // Each returns true when the templates are merged and written, or when nothing had to change; a
    // false may come with outcome.installMessage already set.
    bool installQSXTasksForAPFS(const InstallerInputs& inputs, InstallerOutcome& outcome);
    bool installQSXTasksForHFSPlus(const InstallerInputs& inputs, InstallerOutcome& outcome);
    // Runs the installers of the boxes that are on and sets the restart flag and the Done step's lines.
    InstallerOutcome installTasks(const InstallerInputs& inputs);

private:
    struct Merge; // one installer's run, from reading the preferences to writing them
    const Bundle& m_bundle;
    ErrorPresenter m_presentError;
};

} // namespace qsx::tasks
