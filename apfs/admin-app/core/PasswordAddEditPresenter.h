#pragma once
// The sheet in which one product password is entered (a new one, or a new description and password
// for an existing one): its texts, the checks made before anything goes to the daemon, and which
// warning and field the person is sent back to when a check fails.
#include "apfs/admin-app/core/AppServices.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {

// What the passwords page hands the sheet.
struct PasswordSheetSetup {
    std::string messageText;
    std::string defaultButtonTitle;
    std::string cancelButtonTitle;
    std::vector<std::string> currentPasswords;       // the descriptions of all rows
    std::optional<std::string> passwordDescription;  // preset in the description field
    std::optional<std::string> passwordToEdit;       // the row being edited; nullopt when adding
};

// How the sheet ended: code 1 (the default button, all checks passed) or 0 (cancelled), with the
// fields' values at that moment.
struct PasswordSheetResult {
    int code = 0;
    std::optional<std::string> passwordDescription;
    std::optional<std::string> password;
};

class PasswordAddEditPresenter {
public:
    enum class Warning { None, Name, Password };

    // The outcome of the checks: nullopt when they all pass; otherwise the warning mark to show, the
    // message, and the field that gets the focus (the description for Name, the password for Password).
    struct Failure {
        Warning warning;
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    static std::optional<Failure> check(const std::string& description, const std::string& password,
        const std::string& verify, const std::vector<std::string>& currentPasswords,
        const std::optional<std::string>& passwordToEdit);

    PasswordAddEditPresenter(PasswordSheetSetup setup, SystemActions* system);

    const PasswordSheetSetup& setup() const { return m_setup; }
    const std::string& messageText() const { return m_setup.messageText; }
    const std::string& defaultButtonTitle() const { return m_setup.defaultButtonTitle; }
    const std::string& cancelButtonTitle() const { return m_setup.cancelButtonTitle; }

    // The fields, as the sheet's widgets show them.
    std::string passwordDescription() const { return m_description; }
    void setPasswordDescription(std::string text) { m_description = std::move(text); }
    std::string password() const { return m_password; }
    void setPassword(std::string text) { m_password = std::move(text); }
    void setVerify(std::string text) { m_verify = std::move(text); }

    Warning warning() const { return m_warning; }
    const std::string& errorMessage() const { return m_errorMessage; }

    // Told when the warning, the message or the focus request changed, and when the sheet ends.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }
    void setOnFocusRequest(std::function<void(Warning field)> onFocus) { m_onFocus = std::move(onFocus); }
    void setOnEnd(std::function<void(PasswordSheetResult)> onEnd) { m_onEnd = std::move(onEnd); }

    // The default button: the checks in order; a failure beeps, shows its warning and message and
    // sends the focus to its field; success ends the sheet with 1.
    void add();
    // Ends the sheet with 0.
    void cancel();
    // Editing of a field began: both warnings hidden, the message cleared.
    void editingBegan();
    bool ended() const { return m_ended; }

private:
    void end(int code);
    void changed() const
    {
        if (m_onChange)
            m_onChange();
    }

    PasswordSheetSetup m_setup;
    SystemActions* m_system;
    std::string m_description;
    std::string m_password;
    std::string m_verify;
    Warning m_warning = Warning::None;
    std::string m_errorMessage;
    bool m_ended = false;
    std::function<void()> m_onChange;
    std::function<void(Warning)> m_onFocus;
    std::function<void(PasswordSheetResult)> m_onEnd;
};

} // namespace qsx::app
