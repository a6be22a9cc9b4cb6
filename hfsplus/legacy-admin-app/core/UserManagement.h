#pragma once
// The product users' sheet: adding, editing and deleting users of the settings window's in-memory
// list (at most four); nothing reaches the driver until the settings window writes. Each action ends
// by calling `finished` once, whatever way it ended.
//
// A user is named by its "uuid" throughout, never by a row number: the table shows the list sorted,
// so the row that was clicked and the place in the list differ, and an edit must replace the very user
// whose values it copied.
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include "platform/core/Value.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qsx::control {

inline constexpr std::size_t kMaxProductUsers = 4;

// The sheet's form.
struct UserForm {
    std::string userName;
    std::string userPassword;
    std::string userVerifyPassword;
    bool isAdminUser = false;
    std::string infoMessage;
    friend bool operator==(const UserForm&, const UserForm&) = default;
};

// The sheet as the widgets show it: `done` gets the form after OK, nullopt after Cancel.
class UserSheet {
public:
    virtual ~UserSheet() = default;
    virtual void open(const UserForm& form, bool editing, std::function<void(std::optional<UserForm>)> done) = 0;
};

struct UserActionResult {
    int result = 1; // 0: the list changed; 1: cancelled or refused
    bool cancelled = false; // ended by Cancel (of the sheet or of the delete question)
    bool added = false; // a user was added
};

class UserManagement {
public:
    UserManagement(UserSheet& sheet, Prompter& prompter, SystemActions& system);

    // `users` is the settings window's list; it must outlive the action.
    void addUser(Array& users, std::size_t maxUsers, std::function<void(UserActionResult)> finished);
    void editUser(Array& users, const std::string& uuid, std::function<void(UserActionResult)> finished);
    void deleteUser(Array& users, const std::string& uuid, std::function<void(UserActionResult)> finished);

    int getResult() const { return m_result.result; }

    // The instruction above the form.
    static std::string instruction(bool isAdmin);

private:
    enum class Command { Add = 1, Edit = 2, Delete = 3 };
    void handleEditEnd(const UserForm& form);
    bool isDuplicate(const std::string& name) const;
    void refuse(const std::string& message);
    void finish();

    UserSheet& m_sheet;
    Prompter& m_prompter;
    SystemActions& m_system;
    Array* m_users = nullptr;
    std::string m_uuid; // the user being edited or deleted
    Command m_command = Command::Add;
    UserActionResult m_result;
    std::function<void(UserActionResult)> m_finished;
};

// The list's index of the user with this "uuid"; nullopt when none has it.
std::optional<std::size_t> indexOfUser(const Array& users, const std::string& uuid);
std::string stringOf(const Dictionary& dictionary, std::string_view key);

} // namespace qsx::control
