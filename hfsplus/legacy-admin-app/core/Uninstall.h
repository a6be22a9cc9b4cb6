#pragma once
// The settings window's uninstall: the confirmation, the removal run as root by quiescorhelperd
// (command 1, the administrator asked for by the authorization agent), and the restart prompt.
//
// The daemon answers success whatever its best-effort removal managed, so a success is believed only
// when the driver and its data file are gone from the disk as well: a restart would otherwise bring
// the product back up, frozen. That case, and every code but a cancelled password dialog, shows the failure instead of the
// restart prompt; a cancelled dialog changes nothing and shows nothing.
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include <cstdint>
#include <functional>

namespace qsx::control {

// Where the driver and its data file are installed; while either is there, the product is.
inline constexpr const char* kInstalledDriverPath = "/Library/Extensions/QSXDriver.kext";
inline constexpr const char* kInstalledDataFilePath = "/.qsxdata.dat";

class UninstallTask {
public:
    virtual ~UninstallTask() = default;
    // Runs the removal and waits for it: the task client's code (0 success, 4 cancelled, ...).
    virtual std::uint32_t run(bool keepKeepvaults) = 0;
    // Whether the driver or its data file is still installed after a removal the daemon reported done.
    virtual bool productStillInstalled() = 0;
};

// The task through quiescorhelperd with an authorization reference of its own, destroyed afterwards.
class HelperUninstallTask final : public UninstallTask {
public:
    std::uint32_t run(bool keepKeepvaults) override;
    bool productStillInstalled() override;
};

class Uninstall {
public:
    // `forgetEdits` marks the window and the Keepvault list unedited, so that quitting asks nothing.
    Uninstall(Prompter& prompter, SystemActions& system, UninstallTask& task, std::function<void()> forgetEdits)
        : m_prompter(prompter), m_system(system), m_task(task), m_forgetEdits(std::move(forgetEdits))
    {
    }

    // The Uninstall button: the confirmation sheet, then (on "Uninstall") the removal.
    void uninstall(bool keepKeepvaults);

private:
    void run(bool keepKeepvaults);

    Prompter& m_prompter;
    SystemActions& m_system;
    UninstallTask& m_task;
    std::function<void()> m_forgetEdits;
};

} // namespace qsx::control
