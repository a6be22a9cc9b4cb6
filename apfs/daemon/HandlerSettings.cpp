// The settings methods of the connection handler: icon hiding, the Remote Desktop status field, restart
// instead of logout, the four policy flags and the maintenance warning. Each setting is one key of the
// preferences, read and written whole on the preferences queue.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "apfs/daemon/PreferenceChange.h"

#include "QSXConstants.h"
#include "platform/services/notify/Notify.h"

namespace qsx::quiescord {

using namespace daemonproto;

namespace {

// Reads and writes the individual daemon settings and exposes them over XPC. A getter takes its
// key out of the dictionary that withPreferences delivers, or replies a neutral value with the
// error if there is none. A setter holds the handler alive, moves to the preferences queue and
// goes through storeSetting; the daemon state, notification and log line follow only after the
// write. bindSettings binds the reads directly and the writes behind a right, four of them behind
// a password as well.
inline constexpr const char* kStealthChangedNotification = "com.tessaril.apfs.quiescor.stealthchanged";
inline constexpr std::int64_t kBadArgumentError = 3105;
// The highest accepted field value, itself included: the setter compares with >, so 0 to 4 pass
// and 5 is refused.
inline constexpr std::uint64_t kArdFieldCount = 4;

// A key that is missing or holds something other than a number reads as false, so a setting that
// was never written counts as off and a stored string does not turn it on.
bool boolOf(const Dictionary& preferences, const char* key)
{
    const Value* v = find(preferences, key);
    return v && v->isNumber() && v->boolValue();
}

// Falls back to 0 for a missing or non-numeric entry, so a caller can't tell an unset field from a
// stored 0.
std::uint64_t ardFieldOf(const Dictionary& preferences)
{
    const Value* v = find(preferences, kPreferenceARDInfoFieldKey);
    return v && v->isNumber() ? v->uint64Value() : 0;
}

// The setter worker, on the preferences queue: stores `value` under `key` with a whole write and, only
// once it is written, runs `after` with the preferences as they were before; replies exactly once.
void storeSetting(QuiescorDaemon& daemon, const char* key, Value value, const DaemonConnectionHandler::ErrorReply& reply,
    const std::function<void(const Dictionary& before)>& after)
{
    // The value is moved into the dictionary, so this change function is good for a single run; a
    // second one would store a moved-from value. Returning nullopt raises no error, as a plain
    // store has nothing to refuse.
    changePreferences(daemon, reply, [&](Dictionary& preferences) -> std::optional<ErrorObject> {
        preferences[key] = std::move(value);
        return std::nullopt;
    }, after);
}

// The four policy flags only log their change, at debug level.
void logFlag(bool set, const char* setLine, const char* clearedLine)
{
    DaemonConnectionHandler::log().debug(set ? setLine : clearedLine);
}

} // namespace

// ---- getters --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::getHideIcon(std::function<void(bool, bool, std::optional<ErrorObject>)> reply)
{
    // Without a reply nobody would receive the values, so no preference read is queued.
    if (!reply)
        return;
    withPreferences([reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        // Both flags are sent as false beside the error, so a receiver has to look at the error
        // before it trusts them.
        if (!preferences)
            return reply(false, false, error);
        reply(boolOf(*preferences, kPreferenceHideFrozenIconKey), boolOf(*preferences, kPreferenceHideThawedIconKey), std::nullopt);
    });
}

void DaemonConnectionHandler::getARDInfoField(std::function<void(std::uint64_t, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    withPreferences([reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        if (!preferences)
            return reply(0, error);
        reply(ardFieldOf(*preferences), std::nullopt);
    });
}

// Shared by the five plain on/off settings bound below. The lambda keeps the pointer and not the
// text, so key must outlive the queued read; pass a constant, not the buffer of a temporary
// string.
void DaemonConnectionHandler::getBoolSetting(const char* key, std::function<void(bool, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    withPreferences([key, reply = std::move(reply)](const std::optional<Dictionary>& preferences, const ErrorObject& error) {
        if (!preferences)
            return reply(false, error);
        reply(boolOf(*preferences, key), std::nullopt);
    });
}

void DaemonConnectionHandler::getMaintenanceWarning(std::function<void(std::optional<Dictionary>, std::optional<ErrorObject>)> reply)
{
    if (!reply)
        return;
    // Unlike the other getters this one asks the daemon and not the preferences dictionary, so it
    // queues its own block, has no error to pass on, and needs self to keep the handler alive
    // until the block runs.
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, reply = std::move(reply)] { reply(self->m_daemon.maintenanceWarning(), std::nullopt); });
}

// ---- setters --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::setHideFrozenIcon(bool hide, ErrorReply reply)
{
    // The block runs after this method has returned, when the connection may have dropped its
    // handler; the shared pointer keeps the handler, and so its m_daemon member, usable. It
    // requires that a shared_ptr already owns the handler.
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, hide, reply = std::move(reply)] {
        // The follow-up step captures by reference, so it must run before storeSetting returns. It
        // ignores the earlier preferences: hiding an icon that is already hidden logs and notifies
        // again.
        storeSetting(self->m_daemon, kPreferenceHideFrozenIconKey, Value(hide), reply, [&](const Dictionary&) {
            log().log(hide ? "Hide frozen icon in menubar" : "Show frozen icon in menubar");
            // Posted after the write, so a listener that reads the setting back finds the new
            // value. The notification carries no value, and both icon setters post the same name,
            // so a listener can't tell which icon changed.
            notify::notify_post(kStealthChangedNotification);
        });
    });
}

void DaemonConnectionHandler::setHideThawedIcon(bool hide, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, hide, reply = std::move(reply)] {
        storeSetting(self->m_daemon, kPreferenceHideThawedIconKey, Value(hide), reply, [&](const Dictionary&) {
            log().log(hide ? "Hide thawed icon in menubar" : "Show thawed icon in menubar");
            notify::notify_post(kStealthChangedNotification);
        });
    });
}

// Checks the range, stores the field, then passes it to the daemon only if it differs from the
// earlier one.
void DaemonConnectionHandler::setARDInfoField(std::uint64_t field, ErrorReply reply)
{
    // The check comes before the queue hop: a refused value stores nothing, and its reply is
    // called on the caller's thread before this method returns.
    if (field > kArdFieldCount) {
        // The cast matches the signed %ld, so a huge value is logged as negative:
        // 18446744073709551615 appears as -1.
        log().error("%ld is not a valid value for ARD Info Field", static_cast<std::int64_t>(field));
        if (reply)
            reply(ErrorObject { kQSXPreferenceErrorDomain, kBadArgumentError, {} });
        return;
    }
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, field, reply = std::move(reply)] {
        storeSetting(self->m_daemon, kPreferenceARDInfoFieldKey, Value(field), reply, [&](const Dictionary& before) {
            // Compares with the preferences from before the write, since afterwards the two would
            // always match. With 2 stored, setting 2 again skips both daemon calls while setting 3
            // makes them. A first-time 0 also skips them, because a missing key reads as 0.
            if (ardFieldOf(before) == field)
                return;
            self->m_daemon.writeArdInfoField(static_cast<std::int64_t>(field));
            self->m_daemon.setArdInfoField(static_cast<std::int64_t>(field));
        });
    });
}

void DaemonConnectionHandler::setRestartInsteadOfLogout(bool restart, ErrorReply reply)
{
    auto self = shared_from_this();
    QuiescorDaemon::prefsQueue().async([self, restart, reply = std::move(reply)] {
        // The wish is stored as given, but the daemon's live switch also depends on the frozen
        // flag: with restart true and frozen false, the preference becomes true and the daemon
        // receives false. Reading the flag from the earlier preferences is sound because this
        // change touches only the restart key.
        storeSetting(self->m_daemon, kPreferenceRestartInsteadOfLogoutKey, Value(restart), reply, [&](const Dictionary& before) {
            // Restarting at logout only brings back the frozen state; a thawed computer keeps its changes.
            self->m_daemon.setRestartInsteadOfLogout(restart && boolOf(before, kPreferenceFrozenKey));
            log().log(restart ? "Enabled restart instead of logout" : "Disabled restart instead of logout");
        });
    });
}

// The common body of the four policy setters. Key and both log lines travel to the queue as bare
// pointers, so they must stay valid after the call, as string literals do.
void DaemonConnectionHandler::setFlag(const char* key, bool set, const char* setLine, const char* clearedLine, ErrorReply reply)
{
    QuiescorDaemon::prefsQueue().async([self = shared_from_this(), key, set, setLine, clearedLine, reply = std::move(reply)] {
        storeSetting(self->m_daemon, key, Value(set), reply, [&](const Dictionary&) { logFlag(set, setLine, clearedLine); });
    });
}

void DaemonConnectionHandler::setPolicyChanged(bool set, ErrorReply reply)
{
    setFlag(kPreferencePolicyChangedKey, set, "Policy changed flag has been set", "Policy changed flag has been cleared", std::move(reply));
}

void DaemonConnectionHandler::setAllowLocalConfigChange(bool set, ErrorReply reply)
{
    setFlag(kPreferenceAllowLocalConfigChangeKey, set, "Allow local policy changed flag has been set",
        "Allow local policy changed flag has been cleared", std::move(reply));
}

void DaemonConnectionHandler::setUninstallKeepKeepvaults(bool keep, ErrorReply reply)
{
    // uninstallWithStoredChoice reads this same key to decide whether the Keepvaults stay; a value
    // never set counts there as false.
    setFlag(kPreferenceUninstallKeepKeepvaultsKey, keep, "Uninstall keep Keepvaults flag has been set",
        "Uninstall keep Keepvaults flag has been cleared", std::move(reply));
}

void DaemonConnectionHandler::setDeleteDuringPolicyUpdate(bool set, ErrorReply reply)
{
    setFlag(kPreferenceDeleteDuringUpdateKey, set, "Delete during policy update flag has been set",
        "Delete during policy update flag has been cleared", std::move(reply));
}

// ---- binding --------------------------------------------------------------------------------------------

void DaemonConnectionHandler::bindSettings(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>& peer)
{
    exports.on<GetMaintenanceWarningMethod>([this](xpc::Responder<GetMaintenanceWarningMethod> reply) {
        // A std::function needs a copyable callable, so the responder is moved into a holder that
        // the reply callback captures by copy and dereferences to answer.
        auto r = hold(std::move(reply));
        getMaintenanceWarning([r](std::optional<Dictionary> warning, std::optional<ErrorObject> e) { (*r)(std::move(warning), std::move(e)); });
    });
    exports.on<GetHideIconMethod>([this](xpc::Responder<GetHideIconMethod> reply) {
        auto r = hold(std::move(reply));
        getHideIcon([r](bool frozen, bool thawed, std::optional<ErrorObject> e) { (*r)(frozen, thawed, std::move(e)); });
    });
    exports.on<GetARDInfoFieldMethod>([this](xpc::Responder<GetARDInfoFieldMethod> reply) {
        auto r = hold(std::move(reply));
        getARDInfoField([r](std::uint64_t field, std::optional<ErrorObject> e) { (*r)(field, std::move(e)); });
    });
    // The outer lambda may capture exports by reference because it is used only within this
    // method; the bound handler runs later and so takes this and key by value.
    auto boolGetter = [&]<typename M>(const char* key) {
        exports.on<M>([this, key](xpc::Responder<M> reply) {
            auto r = hold(std::move(reply));
            getBoolSetting(key, [r](bool value, std::optional<ErrorObject> e) { (*r)(value, std::move(e)); });
        });
    };
    // The method type appears in no argument, so it can't be deduced and the call operator has to
    // be named with its template argument.
    boolGetter.operator()<GetRestartInsteadOfLogoutMethod>(kPreferenceRestartInsteadOfLogoutKey);
    boolGetter.operator()<GetPolicyChangedMethod>(kPreferencePolicyChangedKey);
    boolGetter.operator()<GetAllowLocalConfigChangeMethod>(kPreferenceAllowLocalConfigChangeKey);
    boolGetter.operator()<GetUninstallKeepKeepvaultsMethod>(kPreferenceUninstallKeepKeepvaultsKey);
    boolGetter.operator()<GetDeleteDuringPolicyUpdateMethod>(kPreferenceDeleteDuringUpdateKey);

    // One callable serves both routes, so a request admitted by right and one admitted by password
    // end in the same setter.
    auto hideFrozen = [this](bool hide, ErrorReply reply) { setHideFrozenIcon(hide, std::move(reply)); };
    onRight<SetHideFrozenIconAuthorizationMethod, bool>(exports, kAdvancedRight, "setHideFrozenIcon:reply:", hideFrozen);
    onPassword<SetHideFrozenIconPasswordMethod, bool>(exports, peer, "setHideFrozenIcon:reply:", hideFrozen);

    auto hideThawed = [this](bool hide, ErrorReply reply) { setHideThawedIcon(hide, std::move(reply)); };
    onRight<SetHideThawedIconAuthorizationMethod, bool>(exports, kAdvancedRight, "setHideThawedIcon:reply:", hideThawed);
    onPassword<SetHideThawedIconPasswordMethod, bool>(exports, peer, "setHideThawedIcon:reply:", hideThawed);

    auto ard = [this](std::uint64_t field, ErrorReply reply) { setARDInfoField(field, std::move(reply)); };
    onRight<SetARDInfoFieldAuthorizationMethod, std::uint64_t>(exports, kAdvancedRight, "setARDInfoField:reply:", ard);
    onPassword<SetARDInfoFieldPasswordMethod, std::uint64_t>(exports, peer, "setARDInfoField:reply:", ard);

    auto restart = [this](bool value, ErrorReply reply) { setRestartInsteadOfLogout(value, std::move(reply)); };
    onRight<SetRestartInsteadOfLogoutAuthorizationMethod, bool>(exports, kAdvancedRight, "setRestartInsteadOfLogout:reply:", restart);
    onPassword<SetRestartInsteadOfLogoutPasswordMethod, bool>(exports, peer, "setRestartInsteadOfLogout:reply:", restart);

    // A refused right of the two policy setters is replied in the preference domain.
    onRight<SetPolicyChangedAuthorizationMethod, bool>(exports, kAdvancedRight, "setPolicyChanged:reply:",
        [this](bool value, ErrorReply reply) { setPolicyChanged(value, std::move(reply)); }, true);
    // The policy flags are bound by right alone; they have no password route.
    onRight<SetAllowLocalConfigChangeAuthorizationMethod, bool>(exports, kAdvancedRight, "setAllowLocalConfigChange:reply:",
        [this](bool value, ErrorReply reply) { setAllowLocalConfigChange(value, std::move(reply)); }, true);
    // Takes the uninstall right and not the advanced one, the same right that both uninstall
    // requests ask for, since this flag steers what an uninstall keeps.
    onRight<SetUninstallKeepKeepvaultsAuthorizationMethod, bool>(exports, kUninstallRight, "setUninstallKeepKeepvaults:reply:",
        [this](bool value, ErrorReply reply) { setUninstallKeepKeepvaults(value, std::move(reply)); });
    onRight<SetDeleteDuringPolicyUpdateAuthorizationMethod, bool>(exports, kAdvancedRight, "setDeleteDuringPolicyUpdate:reply:",
        [this](bool value, ErrorReply reply) { setDeleteDuringPolicyUpdate(value, std::move(reply)); });
}

} // namespace qsx::quiescord
