/*
 * Runs the add, edit and delete dialogs on a user list that the caller owns. Each action stores
 * the list, uuid, command and callback in members, then opens a sheet or alert whose callback
 * carries on from them. Submitted forms meet in handleEditEnd, refusals go through refuse, and all
 * endings reach finish. Because the members are shared, one action must end before the next
 * begins, and the object must outlive an open dialog.
 */
#include "hfsplus/legacy-admin-app/core/UserManagement.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Uuid.h"

namespace qsx::control {

// A missing key and a value of another type both read as an empty string.
std::string stringOf(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = find(dictionary, key);
    return value && value->string() ? *value->string() : std::string();
}

// Entries that are not dictionaries are skipped, so a returned index always names a dictionary;
// callers dereference it on that ground.
std::optional<std::size_t> indexOfUser(const Array& users, const std::string& uuid)
{
    for (std::size_t i = 0; i < users.size(); ++i)
        if (const Dictionary* user = users[i].dictionary(); user && stringOf(*user, "uuid") == uuid)
            return i;
    return std::nullopt;
}

UserManagement::UserManagement(UserSheet& sheet, Prompter& prompter, SystemActions& system)
    : m_sheet(sheet), m_prompter(prompter), m_system(system)
{
    // Before any action getResult() gives 0, whereas a default UserActionResult starts at 1.
    m_result.result = 0;
}

std::string UserManagement::instruction(bool isAdmin)
{
    return localized(isAdmin ? "Enter the new Quiescor administrator name and password."
                             : "Enter the new Quiescor user name and password.");
}

void UserManagement::addUser(Array& users, std::size_t maxUsers, std::function<void(UserActionResult)> finished)
{
    m_users = &users;
    m_uuid.clear();
    m_command = Command::Add;
    m_finished = std::move(finished);
    m_result = {};
    if (users.size() >= maxUsers) {
        m_result.result = 1;
        refuse(localized("Maximum number of users reached!"));
        return;
    }
    UserForm form;
    // The first user of an empty list is proposed as the administrator. Later proposals count on
    // from the list's size: with two users the form opens with "new3". It is only a proposal;
    // handleEditEnd decides whether the name is free.
    if (users.empty()) {
        form.userName = "admin";
        form.isAdminUser = true;
    } else {
        form.userName = "new" + std::to_string(users.size() + 1);
    }
    form.infoMessage = instruction(form.isAdminUser);
    m_sheet.open(form, false, [this](std::optional<UserForm> answer) {
        if (!answer) {
            m_result = { 1, true, false };
            finish();
            return;
        }
        handleEditEnd(*answer);
    });
}

void UserManagement::editUser(Array& users, const std::string& uuid, std::function<void(UserActionResult)> finished)
{
    m_users = &users;
    m_uuid = uuid;
    m_command = Command::Edit;
    m_finished = std::move(finished);
    m_result = {};
    const auto index = indexOfUser(users, uuid);
    if (!index) {
        m_result.result = 1;
        finish();
        return;
    }
    const Dictionary& user = *users[*index].dictionary();
    // The password fields stay empty, and handleEditEnd refuses an empty pair, so each edit needs
    // the password entered anew.
    UserForm form;
    form.userName = stringOf(user, "name");
    const Value* admin = find(user, "isAdmin");
    form.isAdminUser = admin && admin->boolValue();
    form.infoMessage = instruction(form.isAdminUser);
    m_sheet.open(form, true, [this](std::optional<UserForm> answer) {
        if (!answer) {
            m_result = { 1, true, false };
            finish();
            return;
        }
        handleEditEnd(*answer);
    });
}

void UserManagement::deleteUser(Array& users, const std::string& uuid, std::function<void(UserActionResult)> finished)
{
    m_users = &users;
    m_uuid = uuid;
    m_command = Command::Delete;
    m_finished = std::move(finished);
    m_result = {};
    const auto index = indexOfUser(users, uuid);
    const Value* admin = index ? find(*users[*index].dictionary(), "isAdmin") : nullptr;
    // Deletion goes ahead only for a user whose "isAdmin" is present, numeric and false. An
    // unknown uuid or a missing flag is refused with the same message as the administrator.
    if (!admin || !admin->isNumber() || admin->boolValue()) {
        m_result.result = 1;
        refuse(localized("You cannot delete the administrator!"));
        return;
    }
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Are you sure you want to delete this user?");
    alert.informativeText = localized("You cannot undo this action.");
    alert.buttons = { localized("Delete"), localized("Cancel") };
    m_system.beep();
    m_prompter.showAlert(alert, Modality::Sheet, [this](int button) {
        if (button == 0) {
            // The position is looked up again because the list belongs to the caller and may have
            // changed while the question was open. If the user is already gone, nothing is erased
            // and the result is still 0.
            if (auto at = indexOfUser(*m_users, m_uuid))
                m_users->erase(m_users->begin() + static_cast<std::ptrdiff_t>(*at));
            m_result = { 0, false, false };
        } else {
            m_result = { 1, true, false };
        }
        finish();
    });
}

// Names are compared exactly, so "Admin" and "admin" are different. During an edit the user's own
// entry is left out, which allows changing the password while keeping the name.
bool UserManagement::isDuplicate(const std::string& name) const
{
    for (const Value& value : *m_users) {
        const Dictionary* user = value.dictionary();
        if (!user || stringOf(*user, "name") != name)
            continue;
        if (m_command == Command::Edit && stringOf(*user, "uuid") == m_uuid)
            continue;
        return true;
    }
    return false;
}

void UserManagement::handleEditEnd(const UserForm& form)
{
    // Starts as refused but not cancelled, so the early exits below need not set a result; only
    // the end of the method turns it into 0.
    m_result = { 1, false, false };
    if (isDuplicate(form.userName) || form.userName.empty()) {
        refuse(localized("You cannot have two users with the same name, or a user with no name."));
        return;
    }
    // Catches only the case of both fields empty. One empty and one filled field falls through to
    // the mismatch message.
    if (form.userPassword.empty() && form.userVerifyPassword.empty()) {
        refuse(localized("You cannot have a user with no password."));
        return;
    }
    if (form.userPassword != form.userVerifyPassword) {
        refuse(localized("The passwords entered are different!"));
        return;
    }
    if (m_command == Command::Edit) {
        const auto index = indexOfUser(*m_users, m_uuid);
        if (!index) {
            finish();
            return;
        }
        // The copy keeps "uuid", "isAdmin" and "passwordsalt"; the same user is taken out that the
        // copy was made of, and the copy goes to the end of the list.
        Dictionary edited = *(*m_users)[*index].dictionary();
        edited["name"] = form.userName;
        edited["password"] = form.userPassword;
        // The erase destroys the original entry, so the copy has to be complete before it. `index`
        // is valid only up to this point.
        m_users->erase(m_users->begin() + static_cast<std::ptrdiff_t>(*index));
        m_users->push_back(std::move(edited));
    } else {
        Dictionary added;
        added["name"] = form.userName;
        added["password"] = form.userPassword;
        added["isAdmin"] = form.isAdminUser;
        // The fresh id is what later edits and deletions find this user by.
        added["uuid"] = Uuid::generate().string();
        m_users->push_back(std::move(added));
        m_result.added = true;
    }
    m_result.result = 0;
    finish();
}

// m_result must be set before the call: finish() passes it on once the alert is answered, not when
// refuse returns.
void UserManagement::refuse(const std::string& message)
{
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = message;
    alert.buttons = { localized("OK") };
    m_system.beep();
    m_prompter.showAlert(alert, Modality::Sheet, [this](int) { finish(); });
}

void UserManagement::finish()
{
    // The callback is run from a local copy, because it may start another action, which would
    // replace m_finished while it is still executing.
    auto finished = m_finished;
    if (finished)
        finished(m_result);
}

} // namespace qsx::control
