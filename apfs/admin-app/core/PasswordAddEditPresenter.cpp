/*
 * Holds the state of one password entry sheet and decides when it may close. The widgets write the
 * fields through the setters; the default button runs check over them and either ends the sheet or
 * stores a warning and message for the widgets to show. Both ways out go through end, and once
 * m_ended is set, add and cancel do nothing, so the end handler runs at most once.
 */
#include "apfs/admin-app/core/PasswordAddEditPresenter.h"

#include "apfs/admin-app/core/Strings.h"

#include <algorithm>

namespace qsx::app {

std::optional<PasswordAddEditPresenter::Failure> PasswordAddEditPresenter::check(const std::string& description,
    const std::string& password, const std::string& verify, const std::vector<std::string>& currentPasswords,
    const std::optional<std::string>& passwordToEdit)
{
    // The row being edited may keep its own description; the comparison is exact, so "abc" and "ABC"
    // are two descriptions.
    const bool unique = std::none_of(currentPasswords.begin(), currentPasswords.end(), [&](const std::string& entry) {
        // With rows "a" and "b", editing "a" may keep "a" but not take "b"; when adding, both are
        // refused.
        return entry == description && !(passwordToEdit && entry == *passwordToEdit);
    });
    if (description.empty())
        return Failure { Warning::Name, localized("Description cannot be empty") };
    if (!unique)
        return Failure { Warning::Name, localized("Description must be unique") };
    if (password.empty())
        return Failure { Warning::Password, localized("Password cannot be empty") };
    if (verify.empty() || verify != password)
        return Failure { Warning::Password, localized("Passwords do not match") };
    return std::nullopt;
}

PasswordAddEditPresenter::PasswordAddEditPresenter(PasswordSheetSetup setup, SystemActions* system)
    : m_setup(std::move(setup))
    , m_system(system)
    , m_description(m_setup.passwordDescription.value_or(std::string()))
{
}

void PasswordAddEditPresenter::add()
{
    if (m_ended)
        return;
    auto failure = check(m_description, m_password, m_verify, m_setup.currentPasswords, m_setup.passwordToEdit);
    if (!failure) {
        end(1);
        return;
    }
    if (m_system)
        m_system->beep();
    // Stored before changed() so that the listener reads the new warning; the focus request comes
    // last.
    m_warning = failure->warning;
    m_errorMessage = failure->message;
    changed();
    if (m_onFocus)
        m_onFocus(failure->warning);
}

void PasswordAddEditPresenter::cancel()
{
    if (!m_ended)
        end(0);
}

void PasswordAddEditPresenter::editingBegan()
{
    if (m_warning == Warning::None && m_errorMessage.empty())
        return;
    m_warning = Warning::None;
    m_errorMessage.clear();
    changed();
}

void PasswordAddEditPresenter::end(int code)
{
    // Set before m_onEnd runs, so an add or cancel made from inside the handler has no effect.
    m_ended = true;
    PasswordSheetResult result;
    result.code = code;
    if (!m_description.empty())
        result.passwordDescription = m_description;
    if (!m_password.empty())
        result.password = m_password;
    if (m_onEnd)
        m_onEnd(std::move(result));
}

} // namespace qsx::app
