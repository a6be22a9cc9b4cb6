// The product-password methods of the connection handler: listing, switching, adding, deleting, editing
// and replacing the passwords, each a read, a change and a whole write on the preferences queue.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "apfs/daemon/PreferenceChange.h"
#include "apfs/daemon/ProductPasswords.h"

namespace qsx::quiescord {

using namespace daemonproto;

// Reads and changes the product passwords held in the daemon's preferences. The two getters go
// through withPreferences, and each change is queued on the preferences queue, where
// changePreferences is given a closure that edits the dictionary. The rules for the passwords
// themselves are in the free functions those closures call. The binding at the end offers most
// changes twice, behind the password right and behind a product password, with one shared action
// for both.
void DaemonConnectionHandler::getPasswords(std::function<void(std::optional<Array>, bool, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    withPreferences([reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        // When the preferences cannot be read, the caller gets no list, and false here means
        // unknown. The error tells this apart from passwords that are switched off.
        if (!preferences)
            return reply(std::nullopt, false, error);
        reply(listPasswords(*preferences), passwordsEnabled(*preferences), std::nullopt);
    });
}

// Gives the switch alone, without building the list. As in getPasswords, false together with an
// error does not mean that passwords are off.
void DaemonConnectionHandler::getEnablePasswords(std::function<void(bool, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    withPreferences([reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        if (!preferences)
            return reply(false, error);
        reply(passwordsEnabled(*preferences), std::nullopt);
    });
}

void DaemonConnectionHandler::setEnablePasswords(bool enabled, ErrorReply reply)
{
    // The block may run after the caller has let go of the handler, so it holds a shared pointer.
    // The other changes do the same.
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, enabled, reply = std::move(reply)] {
        // The first closure edits the dictionary and returns an error or nothing; switching cannot
        // fail, so it returns nothing. The second closure only writes the log line.
        changePreferences(self->m_daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            setPasswordsEnabled(preferences, enabled);
            return std::nullopt;
        }, [&](const Dictionary&) { log().log(enabled ? "Enabled Quiescor passwords" : "Disabled Quiescor passwords"); });
    });
}

void DaemonConnectionHandler::addPassword(std::optional<std::string> password, std::optional<std::string> description, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, password = std::move(password), description = std::move(description), reply = std::move(reply)] {
        // The namespace is spelled out because the member function of the same name would
        // otherwise hide the free one. The free function's result is passed on, so a rejected
        // password or description reaches the caller as an error.
        changePreferences(self->m_daemon, reply, [&](Dictionary& preferences) { return quiescord::addPassword(preferences, password, description); });
    });
}

void DaemonConnectionHandler::deletePassword(std::optional<std::string> description, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, description = std::move(description), reply = std::move(reply)] {
        // Set by the change closure and read by the logging closure. Both hold it by reference, so
        // it has to live in this block, around the call that uses them.
        bool lastDeleted = false;
        changePreferences(self->m_daemon, reply,
            [&](Dictionary& preferences) { return quiescord::deletePassword(preferences, description, &lastDeleted); },
            [&](const Dictionary&) {
                log().log("Quiescor password with description \"%{public}@\" deleted", description.value_or(std::string()));
                // Deleting the last password also switches passwords off, and this gets its own
                // log line because the caller did not ask for it directly.
                if (lastDeleted)
                    log().log("Disabled Quiescor passwords (Last password was deleted)");
            });
    });
}

// The current description picks the entry to edit, and the new password and new description are
// handed on as optionals. The checks and the change are made by the free function of the same
// name.
void DaemonConnectionHandler::editPassword(std::optional<std::string> newPassword, std::optional<std::string> description,
    std::optional<std::string> newDescription, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, newPassword = std::move(newPassword), description = std::move(description),
                                           newDescription = std::move(newDescription), reply = std::move(reply)] {
        changePreferences(self->m_daemon, reply,
            [&](Dictionary& preferences) { return quiescord::editPassword(preferences, newPassword, description, newDescription); });
    });
}

// Replaces the list and the switch in one change, so no reader on the preferences queue sees the
// new list with the old switch. The closure has no error of its own to return.
void DaemonConnectionHandler::setPasswords(std::optional<Array> passwords, bool enabled, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, passwords = std::move(passwords), enabled, reply = std::move(reply)] {
        changePreferences(self->m_daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
            replacePasswords(preferences, passwords, enabled);
            return std::nullopt;
        });
    });
}

// ---- binding --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::bindPasswords(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    // This method is the password check itself, so it is bound without a right or a password in
    // front. It needs the peer, which the lambda keeps alive by holding its shared pointer.
    exports.on<AuthenticatePasswordMethod>([this, peer](OptString password, xpc::Responder<AuthenticatePasswordMethod> reply) {
        auto r = hold(std::move(reply));
        authenticateQSPassword(*peer, std::move(password),
            [r](bool matched, std::optional<std::string> description) { (*r)(matched, std::move(description)); });
    });
    exports.on<GetPasswordsMethod>([this](xpc::Responder<GetPasswordsMethod> reply) {
        auto r = hold(std::move(reply));
        getPasswords([r](std::optional<Array> list, bool enabled, std::optional<ErrorObject> e) { (*r)(std::move(list), enabled, std::move(e)); });
    });
    exports.on<GetEnablePasswordsMethod>([this](xpc::Responder<GetEnablePasswordsMethod> reply) {
        auto r = hold(std::move(reply));
        getEnablePasswords([r](bool enabled, std::optional<ErrorObject> e) { (*r)(enabled, std::move(e)); });
    });

    // The selector text is the same for both bindings and leaves out the kind of credential, as it
    // names the action and not the way in.
    auto enable = [this](bool enabled, ErrorReply reply) { setEnablePasswords(enabled, std::move(reply)); };
    onRight<SetEnablePasswordsAuthorizationMethod, bool>(exports, kPasswordRight, "setEnablePasswords:reply:", enable);
    onPassword<SetEnablePasswordsPasswordMethod, bool>(exports, peer, "setEnablePasswords:reply:", enable);

    auto add = [this](OptString password, OptString description, ErrorReply reply) {
        addPassword(std::move(password), std::move(description), std::move(reply));
    };
    onRight<AddPasswordAuthorizationMethod, OptString, OptString>(exports, kPasswordRight, "addPassword:withDescription:reply:", add);
    onPassword<AddPasswordPasswordMethod, OptString, OptString>(exports, peer, "addPassword:withDescription:reply:", add);

    auto remove = [this](OptString description, ErrorReply reply) { deletePassword(std::move(description), std::move(reply)); };
    onRight<DeletePasswordAuthorizationMethod, OptString>(exports, kPasswordRight, "deletePasswordWithDescription:reply:", remove);
    onPassword<DeletePasswordPasswordMethod, OptString>(exports, peer, "deletePasswordWithDescription:reply:", remove);

    auto edit = [this](OptString newPassword, OptString description, OptString newDescription, ErrorReply reply) {
        editPassword(std::move(newPassword), std::move(description), std::move(newDescription), std::move(reply));
    };
    onRight<EditPasswordAuthorizationMethod, OptString, OptString, OptString>(exports, kPasswordRight,
        "editPassword:withDescription:newDescription:reply:", edit);
    onPassword<EditPasswordPasswordMethod, OptString, OptString, OptString>(exports, peer,
        "editPassword:withDescription:newDescription:reply:", edit);

    // Replacing the whole list is bound only behind the right. The single changes above can also
    // be made with a product password.
    onRight<SetPasswordsAuthorizationMethod, OptArray, bool>(exports, kPasswordRight, "setPasswords:enabled:reply:",
        [this](OptArray passwords, bool enabled, ErrorReply reply) { setPasswords(std::move(passwords), enabled, std::move(reply)); });
}

} // namespace qsx::quiescord
