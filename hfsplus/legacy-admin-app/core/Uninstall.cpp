/*
 * Takes the product's removal from the confirmation sheet through the privileged helper to the
 * restart prompt. uninstall() only asks; run() executes the task and then chooses between the
 * failure sheet and the restart sheet. HelperUninstallTask holds one authorization reference for
 * the length of one removal. The sheet callbacks capture `this`, so the Uninstall object must
 * outlive an open sheet.
 */
#include "hfsplus/legacy-admin-app/core/Uninstall.h"

#include "hfsplus/legacy-admin-app/core/PrivilegedTask.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Files.h"
#include "platform/services/authorization/Authorization.h"

namespace qsx::control {

std::uint32_t HelperUninstallTask::run(bool keepKeepvaults)
{
    AuthorizationRef reference = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &reference) != errAuthorizationSuccess)
        return kQSXPrivilegeReturnNotAuthorized;
    // The inner scope destroys the task before the reference it was given is freed; the code is
    // copied out first because it must survive the task.
    std::uint32_t code = kQSXPrivilegeReturnNoReply;
    {
        QSXPrivilegedTaskUninstall task;
        task.uninstallWithAuthorization(reference, keepKeepvaults);
        task.waitUntilFinished();
        code = task.returnCode();
    }
    AuthorizationFree(reference, kAuthorizationFlagDestroyRights);
    return code;
}

bool HelperUninstallTask::productStillInstalled()
{
    return files::exists(kInstalledDriverPath) || files::exists(kInstalledDataFilePath);
}

void Uninstall::uninstall(bool keepKeepvaults)
{
    Alert confirm { AlertStyle::Critical, localized("Click the Uninstall button to uninstall Quiescor."),
        localized("The computer needs to be restarted to complete the process."),
        { localized("Uninstall"), localized("Cancel") } };
    m_prompter.showAlert(confirm, Modality::Sheet, [this, keepKeepvaults](int button) {
        // Buttons are numbered in the order of the alert's list: 0 is "Uninstall", 1 is "Cancel".
        if (button == 0)
            run(keepKeepvaults);
    });
}

void Uninstall::run(bool keepKeepvaults)
{
    const std::uint32_t code = m_task.run(keepKeepvaults);
    if (code == kQSXPrivilegeReturnCancelled)
        return;
    // The disk is looked at only after a success code, because || stops at the first true operand;
    // the choice of detail text below relies on the same split.
    if (code != kQSXPrivilegeReturnSuccess || m_task.productStillInstalled()) {
        // No restart prompt: restarting would only bring the product back.
        const std::string detail = code == kQSXPrivilegeReturnSuccess
            ? localized("Its driver is still installed. The computer has not been restarted.")
            : messageWithCode("The privileged helper could not uninstall Quiescor.", code, true);
        m_prompter.showAlert({ AlertStyle::Critical, localized("Quiescor could not be uninstalled."), detail, {} },
            Modality::Sheet, [](int) {});
        return;
    }
    m_forgetEdits();
    m_system.beep();
    // There is a single button, so the callback ignores its index and restarts.
    m_prompter.showAlert({ AlertStyle::Critical, localized("Click restart to complete the uninstallation process."), {},
                             { localized("Restart") } },
        Modality::Sheet, [this](int) { m_system.restartComputer(); });
}

} // namespace qsx::control
