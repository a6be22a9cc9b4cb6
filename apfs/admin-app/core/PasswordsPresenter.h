#pragma once
// The passwords page: switching the product passwords on and off, and adding, editing and removing up
// to four of them. Every change goes to the daemon through QSXPreferences with the logged-in product
// password, or else with the external form of the password right obtained through the window's
// authorization. The list is read once when the page loads and afterwards kept by local edits after
// each successful reply.
//
// Everything runs on the main thread; the daemon's replies are moved to the main queue first.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/PasswordAddEditPresenter.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {

inline constexpr const char* kPasswordRightName = "com.tessaril.apfs.quiescor.password";
// The daemon keeps at most this many product passwords.
inline constexpr std::size_t kMaximumPasswords = 4;

class PasswordsPresenter {
public:
    // Opens the add/edit sheet on the page's window; `done` runs once, when it ends.
    using SheetOpener = std::function<void(const PasswordSheetSetup& setup, std::function<void(PasswordSheetResult)> done)>;

    PasswordsPresenter(AppContext& context, SheetOpener openSheet);
    ~PasswordsPresenter();
    PasswordsPresenter(const PasswordsPresenter&) = delete;
    PasswordsPresenter& operator=(const PasswordsPresenter&) = delete;

    // The rows as shown, sorted by "Description": dictionaries with "Description" and "UUID".
    const Array& rows() const { return m_rows; }
    std::vector<std::string> descriptions() const;
    std::optional<std::size_t> selectedRow() const { return m_selected; }
    void setSelectedRow(std::optional<std::size_t> row);

    bool passwordsEnabled() const { return m_switchOn; } // the switch's state
    bool allowEnablePasswords() const { return m_allowEnablePasswords; }
    bool enableAddPasswords() const { return m_enableAdd; }
    bool enableEditPasswords() const { return m_enableEdit; }
    bool enableRemovePasswords() const { return m_enableRemove; }
    bool sheetOpen() const { return m_sheetOpen; }

    // Told after every change of the state above.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

    // Reads the list and the enabled flag.
    void viewDidLoad();
    // The switch has already taken `on`, its new state.
    void onEnablePasswordChange(bool on);
    void add();
    void remove();
    // The edit button.
    void edit();
    // The table's double click on `clickedRow` (nullopt: below the last row).
    void editClickedRow(std::optional<std::size_t> clickedRow);
    void showLocalHelp();
    void enableDisableButtons();
    // An application-modal alert with one button; the system beep sounds before it.
    void showAlertDialog(const std::string& message, const std::string& informativeText, AlertStyle style,
        const std::string& buttonTitle);

    // The page's wording of the preference domain's errors; every other error passes unchanged.
    static ErrorObject willPresentError(ErrorObject error);

private:
    struct Operation;
    void presentError(const ErrorObject& error);
    // Chooses the credential for a change with `prompt`; on a failure logs the operation's line, shows
    // what must be shown and returns nullopt.
    std::optional<Credential> credentialFor(const Operation& operation, const std::string& prompt);
    void openSheet(PasswordSheetSetup setup, std::function<void(PasswordSheetResult)> done);
    void finishRemove(const std::string& description, bool wasLoggedIn, std::optional<ErrorObject> error);
    void finishEdit(const std::string& oldDescription, const std::string& newDescription, const std::string& newPassword,
        std::optional<ErrorObject> error);
    void finishAdd(const std::string& description, std::optional<ErrorObject> error);
    // Sorts the rows and keeps the selection on `select` (a description) when given.
    void rearrange(const std::optional<std::string>& select);
    // Hands `block` to the main queue; it is dropped when the page is gone by then. Callable from any
    // thread, so replies never touch a page that was closed while they were under way.
    static void onMain(std::weak_ptr<PasswordsPresenter*> weak, std::function<void(PasswordsPresenter&)> block);
    std::weak_ptr<PasswordsPresenter*> weakSelf() const { return m_self; }
    void changed() const
    {
        if (m_onChange)
            m_onChange();
    }

    AppContext& m_context;
    SheetOpener m_openSheet;
    Array m_rows;
    std::optional<std::size_t> m_selected;
    bool m_switchOn = false;
    bool m_allowEnablePasswords = false;
    bool m_enableAdd = false;
    bool m_enableEdit = false;
    bool m_enableRemove = false;
    bool m_sheetOpen = false;
    std::function<void()> m_onChange;
    std::shared_ptr<PasswordsPresenter*> m_self;
};

} // namespace qsx::app
