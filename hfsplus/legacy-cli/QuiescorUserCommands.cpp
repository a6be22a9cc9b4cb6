// The product-user commands: add, delete and edit the users of the data block's table (at most four,
// the first of them the administrator). The new password comes from the environment so that it never
// shows in the process list.
#include "Quiescor.h"

#include "QSXDataObject.h"

#include "platform/core/Text.h"
#include "platform/core/Uuid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace quiescor {

namespace {

constexpr std::string_view kPasswordCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !#%&()*+,-.:;<=>?@{|}~";
constexpr std::string_view kNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* kNameLengthMessage = "User name has to be between 1 to 32 characters long";
// A stored name keeps a terminator in its 32-byte field; a longer new name could never log in.
constexpr std::size_t kLongestNewName = sizeof(User::name) - 1;
constexpr std::size_t kLongestLookedUpName = sizeof(User::name);

const char* const kAddExample[2] = {
    "[Example] The following is how to add a new Quiescor user named \"Student\" with password \"Pass\":",
    "QSXPSWD=password QSXNEWPSWD=Pass quiescor -u username -p addUser Student",
};
const char* const kDeleteExample[2] = {
    "[Example] The following is how to delete an existing Quiescor user named \"Student\":",
    "QSXPSWD=password quiescor -u username -p deleteUser Student",
};
const char* const kEditExample[2] = {
    "[Example] The following is how to edit the name and password of an existing user named \"Student\":",
    "QSXPSWD=password QSXNEWPSWD=newpassword quiescor -u username -p editUser Student Teacher",
};

// The length of the UTF-8 sequence that begins with `lead` (invalid leads count as one byte).
std::size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    if (lead >= 0xe0)
        return lead <= 0xef ? 3 : 1;
    if (lead >= 0xc2)
        return 2;
    return 1;
}

// The first character of `text` outside `allowed` (an ASCII set), as its UTF-8 bytes; nothing when
// every character is allowed.
std::optional<std::string> firstCharacterOutside(std::string_view text, std::string_view allowed)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        if (length != 1 || allowed.find(text[i]) == std::string_view::npos)
            return std::string(text.substr(i, length));
        i += length;
    }
    return std::nullopt;
}

// The new password of "QSXNEWPSWD" in NFC, at most 128 bytes; nothing (after the message) when it
// holds a character outside the password set.
std::optional<std::string> readNewPassword()
{
    const char* value = std::getenv("QSXNEWPSWD");
    if (!value)
        return std::string();
    const std::string password = qsx::toNFC(value);
    if (const auto bad = firstCharacterOutside(password, kPasswordCharacters)) {
        std::printf("Invalid character \"%s\" in new password.\n", bad->c_str());
        return std::nullopt;
    }
    return qsx::truncateUtf8(password, sizeof(QSXAuthRequest::password));
}

// A new user name checked for its characters; nothing (after the message) when one is not allowed.
std::optional<std::string> readNewName(const char* argument)
{
    const std::string name = nfcUtf8(argument, 255);
    if (const auto bad = firstCharacterOutside(name, kNameCharacters)) {
        std::printf("Invalid character \"%s\" in new user name.\n", bad->c_str());
        return std::nullopt;
    }
    return name;
}

std::string storedName(const User& user) { return qsx::readField(user.name, sizeof user.name); }

// The index of the first user in use named `name`, or -1.
int findUser(const QSXData& data, const std::string& name, int except = -1)
{
    for (int i = 0; i < data.numberOfUsers && i < kQSXMaxUsers; ++i)
        if (i != except && storedName(data.users[i]) == name)
            return i;
    return -1;
}

// Makes the password record; on failure the user's entry is left as it was and the command fails.
bool makePassword(CommandContext& context, const std::string& password, QSXPassword* record)
{
    QSXPassword made {};
    if (!QSXMakePasswordRecord(password, &made)) {
        std::printf("Unable to create the password record.\n");
        context.fail(kExitDriverError);
        return false;
    }
    *record = made;
    return true;
}

} // namespace

CommandResult processAddUser(CommandContext& context)
{
    const std::optional<std::string> password = readNewPassword();
    if (!password)
        return kExitBadArgument;
    if (password->empty()) {
        printIncorrectArguments(kAddExample[0], kAddExample[1]);
        return kExitBadArgument;
    }
    const char* argument = requiredArgument(context, kAddExample[0], kAddExample[1]);
    if (!argument)
        return kExitBadArgument;
    const std::optional<std::string> name = readNewName(argument);
    if (!name)
        return kExitBadArgument;

    QSXData& data = context.data;
    if (data.numberOfUsers >= kQSXMaxUsers) {
        std::printf("The number of users has reached maximum limit.\n");
        return kExitRefused;
    }
    if (name->empty() || name->size() > kLongestNewName) {
        std::printf("%s\n", kNameLengthMessage);
        return kExitBadArgument;
    }
    if (findUser(data, *name) >= 0) {
        std::printf("User %s already exists\n", name->c_str());
        context.fail(kExitBadArgument);
    }
    if (!login().isAdmin) {
        std::printf("Only Admin user can add users\n");
        context.fail(kExitPrivilege);
    }
    if (!context.success)
        return std::nullopt;

    const int index = data.numberOfUsers;
    User entry {};
    if (!makePassword(context, *password, &entry.password))
        return std::nullopt;
    qsx::copyToField(*name, entry.name, sizeof entry.name);
    const qsx::Uuid uuid = qsx::Uuid::generate();
    std::memcpy(entry.uuid, uuid.bytes().data(), sizeof entry.uuid);
    entry.isAdmin = index == 0 ? 1 : 0;
    data.users[index] = entry;
    data.numberOfUsers = static_cast<std::uint16_t>(index + 1);
    context.writeNeeded = true;
    context.valueChanged = true;
    return std::nullopt;
}

CommandResult processDeleteUser(CommandContext& context)
{
    const char* argument = requiredArgument(context, kDeleteExample[0], kDeleteExample[1]);
    if (!argument)
        return kExitBadArgument;
    const std::string name = nfcUtf8(argument, 255);
    if (!login().isAdmin) {
        std::printf("Only Admin user can delete users\n");
        context.fail(kExitPrivilege);
        return std::nullopt;
    }
    QSXData& data = context.data;
    const int index = findUser(data, name);
    if (index < 0) {
        std::printf("User \"%s\" not found\n", name.c_str());
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    if (data.users[index].isAdmin) {
        std::printf("You cannot delete the administrator.\n");
        context.fail(kExitRefused);
        return std::nullopt;
    }
    const int count = std::min<int>(data.numberOfUsers, kQSXMaxUsers);
    for (int i = index; i + 1 < count; ++i)
        data.users[i] = data.users[i + 1];
    // The entry no longer in use is cleared: a stored record keeps every unused entry all zero.
    data.users[count - 1] = User {};
    data.numberOfUsers = static_cast<std::uint16_t>(count - 1);
    context.writeNeeded = true;
    context.valueChanged = true;
    return std::nullopt;
}

CommandResult processEditUser(CommandContext& context)
{
    const std::optional<std::string> password = readNewPassword();
    if (!password)
        return kExitBadArgument;
    if (password->empty()) {
        std::printf("Password for the new user is required.\n");
        printIncorrectArguments(kEditExample[0], kEditExample[1]);
        return kExitBadArgument;
    }
    const char* currentArgument = requiredArgument(context, kEditExample[0], kEditExample[1]);
    if (!currentArgument)
        return kExitBadArgument;
    const char* newArgument = requiredArgument(context, kEditExample[0], kEditExample[1]);
    if (!newArgument)
        return kExitBadArgument;
    const std::string current = nfcUtf8(currentArgument, 255);
    const std::optional<std::string> name = readNewName(newArgument);
    if (!name)
        return kExitBadArgument;
    if (current.empty() || current.size() > kLongestLookedUpName || name->empty() || name->size() > kLongestNewName) {
        std::printf("%s\n", kNameLengthMessage);
        return kExitBadArgument;
    }

    QSXData& data = context.data;
    const int index = findUser(data, current);
    if (index < 0) {
        std::printf("User '%s' not found\n", current.c_str());
        context.fail(kExitBadArgument);
    }
    if (findUser(data, *name, index) >= 0) {
        std::printf("There is already a user with the name '%s'\n", name->c_str());
        context.fail(kExitBadArgument);
    }
    if (!login().isAdmin) {
        std::printf("Only Admin user can edit users\n");
        context.fail(kExitRefused);
    }
    if (!context.success)
        return std::nullopt;

    User& entry = data.users[index];
    if (!makePassword(context, *password, &entry.password))
        return std::nullopt;
    qsx::copyToField(*name, entry.name, sizeof entry.name);
    context.writeNeeded = true;
    context.valueChanged = true;
    return std::nullopt;
}

} // namespace quiescor
