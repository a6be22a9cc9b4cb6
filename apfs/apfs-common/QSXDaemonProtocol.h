/*
 * Binds each selector of the daemon's interface to its argument types and its reply block at
 * compile time. A method is one empty struct derived from xpc::Method; the two aliases at the end
 * gather the structs into protocols, whose interface() the connection helpers hand to a client
 * connection. A struct that neither alias lists belongs to neither protocol. Each colon in a
 * selector stands for one argument, the last of them for the reply block:
 * "setSchedule:active:password:reply:" has four colons, so three entries in Args and then the
 * Block.
 */
#pragma once
// What quiescord serves on "com.tessaril.quiescord", declared once for the daemon, the administration
// application and the login-window plug-in.
//
// QSXDaemonConnectionProtocol is served to a peer whose code carries the maker's identity; every other
// accepted peer gets QSXDaemonLimitedConnectionProtocol, the two limited getters alone (the full
// protocol carries them as well, so one exported object serves both).
//
// Every reply block is the product's own (Block): exactly the arguments listed, an error among them
// where the method has one. Object arguments may be nil (std::optional): the daemon answers a nil
// credential or URL itself rather than letting the layer refuse the request.
//
// Credentials. A state-changing method comes in pairs: "...authorization:reply:" carries a 32-byte
// external authorization form (Data) for one right, "...password:reply:" or "...pswdAuthorization:reply:"
// carries a product password (string). A refused right is replied as NSOSStatusErrorDomain/status
// (setPolicyChanged and setAllowLocalConfigChange: "com.tessaril.apfs.preference"/status); a wrong
// password as "com.tessaril.apfs.preference"/3108.
#include "platform/xpc/XpcProtocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qsx::daemonproto {

using Err = std::optional<ErrorObject>;
using OptData = std::optional<Data>;
using OptString = std::optional<std::string>;
using OptUrl = std::optional<Url>;
using OptArray = std::optional<Array>;
using OptDictionary = std::optional<Dictionary>;
using OptDate = std::optional<Date>;
using OptFile = std::optional<FileDescriptor>;

// A reply of the error alone.
using ErrorBlock = xpc::Block<Err>;
using BoolBlock = xpc::Block<bool, Err>;

// ---- limited protocol ---------------------------------------------------------------------------------

struct LimitedGetInMaintenanceMethod : xpc::Method<"limitedGetInMaintenanceWithReply:", xpc::Args<>, xpc::Block<bool, OptDate, Err>> { };
// Has the reply shape of GetLockOutUserMethod under a selector of its own, so a limited peer can
// ask for the flag without the full protocol. Both aliases list this struct; keep it in both.
struct LimitedGetLockOutUserMethod : xpc::Method<"limitedGetLockOutUserWithReply:", xpc::Args<>, BoolBlock> { };

// ---- freeze and thaw ------------------------------------------------------------------------------------

struct StatusMethod : xpc::Method<"statusWithReply:", xpc::Args<>, xpc::Block<std::int64_t, Err>> { };
// The credential is the only argument: no volume is named, unlike in freezeVolume: below. Nothing
// but the error comes back, so an empty one is the sign of success.
struct FreezeWithAuthorizationMethod : xpc::Method<"freezeWithAuthorization:reply:", xpc::Args<OptData>, ErrorBlock> { };
// The credential changes from Data to a string, and the selector changes with it, since a selector
// stands for one fixed argument list.
struct FreezeWithPasswordMethod : xpc::Method<"freezeWithPassword:reply:", xpc::Args<OptString>, ErrorBlock> { };
// Thawing is a request of its own and not a flag on the freeze request, so the caller chooses the
// direction by choosing the struct.
struct ThawWithAuthorizationMethod : xpc::Method<"thawWithAuthorization:reply:", xpc::Args<OptData>, ErrorBlock> { };
struct ThawWithPasswordMethod : xpc::Method<"thawWithPassword:reply:", xpc::Args<OptString>, ErrorBlock> { };
// The array lists the wanted VolumeStateValues keys, such as kQSXIsFrozenKey, so one request can
// ask for several values. The dictionary in the reply is optional and has to be tested before it
// is read.
struct VolumeValuesForKeysMethod
    : xpc::Method<"volume:valuesForKeys:reply:", xpc::Args<OptUrl, OptArray>, xpc::Block<OptDictionary, Err>> { };
// Snapshot records use kQSXSnapshotNameKey and kQSXSnapshotCreationKey for their fields.
struct SnapshotsForVolumeMethod : xpc::Method<"snapshotsForVolume:reply:", xpc::Args<OptUrl>, xpc::Block<OptArray, Err>> { };
// The volume comes first and the credential after it, an order that the other freezeVolume: and
// thawVolume: forms share.
struct FreezeVolumeAuthorizationMethod : xpc::Method<"freezeVolume:authorization:reply:", xpc::Args<OptUrl, OptData>, ErrorBlock> { };
struct FreezeVolumePasswordMethod : xpc::Method<"freezeVolume:password:reply:", xpc::Args<OptUrl, OptString>, ErrorBlock> { };
struct ThawVolumeAuthorizationMethod : xpc::Method<"thawVolume:authorization:reply:", xpc::Args<OptUrl, OptData>, ErrorBlock> { };
struct ThawVolumePasswordMethod : xpc::Method<"thawVolume:password:reply:", xpc::Args<OptUrl, OptString>, ErrorBlock> { };
// Optional in the protocol; the daemon does not implement them (the layer refuses them with 4101).
struct FreezeVolumeBothCredentialsMethod
    : xpc::Method<"freezeVolume:authorization:pswdAuthorization:reply:", xpc::Args<OptUrl, OptData, OptString>, ErrorBlock> { };
// Data precedes the string, as in the freeze form. Being listed in the full protocol does not make
// the call succeed, so a client that uses it must be ready for the refusal.
struct ThawVolumeBothCredentialsMethod
    : xpc::Method<"thawVolume:authorization:pswdAuthorization:reply:", xpc::Args<OptUrl, OptData, OptString>, ErrorBlock> { };

// ---- maintenance state ----------------------------------------------------------------------------------

struct GetLockOutUserMethod : xpc::Method<"getLockOutUserWithReply:", xpc::Args<>, BoolBlock> { };
// Read the error before the flag: the bool has no empty state, so it carries some value even when
// the request failed.
struct GetInMaintenanceMethod : xpc::Method<"getInMaintenanceWithReply:", xpc::Args<>, xpc::Block<bool, OptDate, Err>> { };
// The MaintenanceWarningInfo keys in QSXConstants.h name the fields: when to show the warning,
// when the window starts, and the text. Dictionary and error are both optional, so a client must
// also cope with a reply that holds neither.
struct GetMaintenanceWarningMethod : xpc::Method<"getMaintenanceWarningWithReply:", xpc::Args<>, xpc::Block<OptDictionary, Err>> { };

// ---- product passwords ----------------------------------------------------------------------------------

struct GetPasswordsMethod : xpc::Method<"getPasswordsWithReply:", xpc::Args<>, xpc::Block<OptArray, bool, Err>> { };
// Replies with one flag and no list, for a client that has no use for the array that
// getPasswordsWithReply: returns.
struct GetEnablePasswordsMethod : xpc::Method<"getEnablePasswordsWithReply:", xpc::Args<>, BoolBlock> { };
// The new state is a plain bool, so unlike the credential beside it, it cannot be nil.
struct SetEnablePasswordsAuthorizationMethod : xpc::Method<"setEnablePasswords:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
// The string is the credential for this change and not a password to be stored; new passwords go
// through addPassword:.
struct SetEnablePasswordsPasswordMethod : xpc::Method<"setEnablePasswords:password:reply:", xpc::Args<bool, OptString>, ErrorBlock> { };
// (new password, description, credential)
struct AddPasswordAuthorizationMethod
    : xpc::Method<"addPassword:withDescription:authorization:reply:", xpc::Args<OptString, OptString, OptData>, ErrorBlock> { };
// All three arguments have the same type, so the compiler cannot catch a swap: the new password
// comes first, its description second, and the password that authorizes the change last.
struct AddPasswordPasswordMethod
    : xpc::Method<"addPassword:withDescription:pswdAuthorization:reply:", xpc::Args<OptString, OptString, OptString>, ErrorBlock> { };
// The entry is named by its description; the UUID that a PasswordEntry also has is not part of the
// request.
struct DeletePasswordAuthorizationMethod
    : xpc::Method<"deletePasswordWithDescription:authorization:reply:", xpc::Args<OptString, OptData>, ErrorBlock> { };
// Two strings stand side by side, the description to find and then the credential. Exchanged they
// would still compile, and the password would be sent as the description.
struct DeletePasswordPasswordMethod
    : xpc::Method<"deletePasswordWithDescription:pswdAuthorization:reply:", xpc::Args<OptString, OptString>, ErrorBlock> { };
// (new password, description to find, new description, credential)
struct EditPasswordAuthorizationMethod : xpc::Method<"editPassword:withDescription:newDescription:authorization:reply:",
                                             xpc::Args<OptString, OptString, OptString, OptData>, ErrorBlock> { };
// Four strings in a row, where order alone tells them apart. With ("new", "Lab", "Lab 2",
// "current"), the request is to find the entry described as "Lab", give it the password "new" and
// the description "Lab 2", and "current" is the credential.
struct EditPasswordPasswordMethod : xpc::Method<"editPassword:withDescription:newDescription:pswdAuthorization:reply:",
                                        xpc::Args<OptString, OptString, OptString, OptString>, ErrorBlock> { };
// Carries a whole array and the switch in one request, where addPassword: and setEnablePasswords:
// need a request each. It is declared with an authorization only, so a product password cannot be
// its credential.
struct SetPasswordsAuthorizationMethod
    : xpc::Method<"setPasswords:enabled:authorization:reply:", xpc::Args<OptArray, bool, OptData>, ErrorBlock> { };
// The password gate: (matched, description of the matching entry).
struct AuthenticatePasswordMethod : xpc::Method<"authenticateQSPassword:reply:", xpc::Args<OptString>, xpc::Block<bool, OptString>> { };

// ---- Keepvaults -----------------------------------------------------------------------------------------

// (KeepvaultRequest, credential) → (volume UUID, error)
struct CreateKeepvaultMethod
    : xpc::Method<"createKeepvault:authorization:reply:", xpc::Args<OptDictionary, OptData>, xpc::Block<OptString, Err>> { };
// The volume is named by URL, whereas createKeepvault: replies with a UUID string, so a client has
// to find the URL for that UUID before it can remove what it created.
struct RemoveKeepvaultMethod : xpc::Method<"removeKeepvault:authorization:reply:", xpc::Args<OptUrl, OptData>, ErrorBlock> { };
// Takes no credential: the getters of this protocol have an empty argument list.
struct GetKeepvaultsMethod : xpc::Method<"getKeepvaultsWithReply:", xpc::Args<>, xpc::Block<OptArray, Err>> { };

// ---- settings and uninstall -----------------------------------------------------------------------------

// (hide frozen icon, hide thawed icon, error)
struct GetHideIconMethod : xpc::Method<"getHideIconWithReply:", xpc::Args<>, xpc::Block<bool, bool, Err>> { };
// getHideIconWithReply: reads both icon flags together, but they are set one at a time. Changing
// both takes two requests, each with its own credential and reply, so one may succeed while the
// other fails.
struct SetHideFrozenIconAuthorizationMethod : xpc::Method<"setHideFrozenIcon:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct SetHideFrozenIconPasswordMethod : xpc::Method<"setHideFrozenIcon:password:reply:", xpc::Args<bool, OptString>, ErrorBlock> { };
// Sets the flag that comes second in the reply of getHideIconWithReply:, after the one for the
// frozen icon.
struct SetHideThawedIconAuthorizationMethod : xpc::Method<"setHideThawedIcon:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct SetHideThawedIconPasswordMethod : xpc::Method<"setHideThawedIcon:password:reply:", xpc::Args<bool, OptString>, ErrorBlock> { };
// The number follows kPreferenceARDInfoFieldKey: 0 is off, and 1 to 4 pick a field.
struct GetARDInfoFieldMethod : xpc::Method<"getARDInfoFieldWithReply:", xpc::Args<>, xpc::Block<std::uint64_t, Err>> { };
// The type is wider than the range in use: it can hold 5 and above, so a caller has to keep to 0
// to 4 itself.
struct SetARDInfoFieldAuthorizationMethod : xpc::Method<"setARDInfoField:authorization:reply:", xpc::Args<std::uint64_t, OptData>, ErrorBlock> { };
struct SetARDInfoFieldPasswordMethod : xpc::Method<"setARDInfoField:password:reply:", xpc::Args<std::uint64_t, OptString>, ErrorBlock> { };
struct GetRestartInsteadOfLogoutMethod : xpc::Method<"getRestartInsteadOfLogoutWithReply:", xpc::Args<>, BoolBlock> { };
// The argument types equal those of the other bool setters that take an authorization, so only the
// struct chosen tells which setting is meant.
struct SetRestartInsteadOfLogoutAuthorizationMethod
    : xpc::Method<"setRestartInsteadOfLogout:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct SetRestartInsteadOfLogoutPasswordMethod
    : xpc::Method<"setRestartInsteadOfLogout:password:reply:", xpc::Args<bool, OptString>, ErrorBlock> { };
struct GetPolicyChangedMethod : xpc::Method<"getPolicyChangedWithReply:", xpc::Args<>, BoolBlock> { };
// No password form is declared, so a client that holds just a product password cannot send this.
// Code that recognizes a refusal by its error domain must handle this setter and
// setAllowLocalConfigChange: separately from the others.
struct SetPolicyChangedAuthorizationMethod : xpc::Method<"setPolicyChanged:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct GetAllowLocalConfigChangeMethod : xpc::Method<"getAllowLocalConfigChangeWithReply:", xpc::Args<>, BoolBlock> { };
struct SetAllowLocalConfigChangeAuthorizationMethod
    : xpc::Method<"setAllowLocalConfigChange:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct GetUninstallKeepKeepvaultsMethod : xpc::Method<"getUninstallKeepKeepvaultsWithReply:", xpc::Args<>, BoolBlock> { };
// Sets the stored choice, whereas uninstallKeepKeepvaults: further down carries its bool with the
// request itself.
struct SetUninstallKeepKeepvaultsAuthorizationMethod
    : xpc::Method<"setUninstallKeepKeepvaults:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
struct GetDeleteDuringPolicyUpdateMethod : xpc::Method<"getDeleteDuringPolicyUpdateWithReply:", xpc::Args<>, BoolBlock> { };
struct SetDeleteDuringPolicyUpdateAuthorizationMethod
    : xpc::Method<"setDeleteDuringPolicyUpdate:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
// Argument and reply types are the same as in setUninstallKeepKeepvaults:, so using one struct in
// place of the other still compiles. Check the name when changing a call.
struct UninstallKeepKeepvaultsAuthorizationMethod
    : xpc::Method<"uninstallKeepKeepvaults:authorization:reply:", xpc::Args<bool, OptData>, ErrorBlock> { };
// Has no bool for the Keepvaults, unlike the form above, so the caller states no choice about them
// in this request.
struct UninstallWithAuthorizationMethod : xpc::Method<"uninstallWithAuthorization:reply:", xpc::Args<OptData>, ErrorBlock> { };

// ---- maintenance schedules ------------------------------------------------------------------------------

struct GetSchedulesMethod : xpc::Method<"getSchedulesWithReply:", xpc::Args<>, xpc::Block<OptArray, Err>> { };
// The dictionary is a ScheduleEntry. Its start and end are minutes after midnight, so 22:30 is
// sent as 22 * 60 + 30 = 1350.
struct AddScheduleAuthorizationMethod : xpc::Method<"addSchedule:authorization:reply:", xpc::Args<OptDictionary, OptData>, ErrorBlock> { };
struct AddSchedulePasswordMethod : xpc::Method<"addSchedule:password:reply:", xpc::Args<OptDictionary, OptString>, ErrorBlock> { };
// A rename needs no extra argument: the new name travels in the same dictionary under
// kScheduleNewNameKey, beside kScheduleNameKey.
struct EditScheduleAuthorizationMethod : xpc::Method<"editSchedule:authorization:reply:", xpc::Args<OptDictionary, OptData>, ErrorBlock> { };
struct EditSchedulePasswordMethod : xpc::Method<"editSchedule:password:reply:", xpc::Args<OptDictionary, OptString>, ErrorBlock> { };
// Several schedules can go in one request under one credential, and a single error answers for the
// whole array.
struct DeleteSchedulesAuthorizationMethod : xpc::Method<"deleteSchedules:authorization:reply:", xpc::Args<OptArray, OptData>, ErrorBlock> { };
struct DeleteSchedulesPasswordMethod : xpc::Method<"deleteSchedules:password:reply:", xpc::Args<OptArray, OptString>, ErrorBlock> { };
// The dictionary says which schedule is meant and the bool gives its new state, so switching one
// on or off needs no edit request.
struct SetScheduleActiveAuthorizationMethod
    : xpc::Method<"setSchedule:active:authorization:reply:", xpc::Args<OptDictionary, bool, OptData>, ErrorBlock> { };
struct SetScheduleActivePasswordMethod
    : xpc::Method<"setSchedule:active:password:reply:", xpc::Args<OptDictionary, bool, OptString>, ErrorBlock> { };
// Takes an array of schedules where addSchedule: takes one. The types equal those of
// deleteSchedules:, so a mix-up of the two structs compiles and sends the list to the wrong
// operation.
struct ReplaceSchedulesAuthorizationMethod : xpc::Method<"replaceSchedules:authorization:reply:", xpc::Args<OptArray, OptData>, ErrorBlock> { };
struct ReplaceSchedulesPasswordMethod : xpc::Method<"replaceSchedules:password:reply:", xpc::Args<OptArray, OptString>, ErrorBlock> { };

// ---- maintenance scripts --------------------------------------------------------------------------------

struct GetScriptsMethod : xpc::Method<"getScriptsWithReply:", xpc::Args<>, xpc::Block<OptArray, Err>> { };
// (the open script file, its name, credential)
struct AddScriptAuthorizationMethod
    : xpc::Method<"addScript:name:authorization:reply:", xpc::Args<OptFile, OptString, OptData>, ErrorBlock> { };
// Takes an array, while addScript: sends one open file per request. Like addScript:, it has no
// form for a product password.
struct DeleteScriptsAuthorizationMethod : xpc::Method<"deleteScripts:authorization:reply:", xpc::Args<OptArray, OptData>, ErrorBlock> { };

} // namespace qsx::daemonproto

namespace qsx {

using QSXDaemonLimitedConnectionProtocol = xpc::Protocol<"QSXDaemonLimitedConnectionProtocol",
    daemonproto::LimitedGetInMaintenanceMethod, daemonproto::LimitedGetLockOutUserMethod>;

using QSXDaemonConnectionProtocol = xpc::Protocol<"QSXDaemonConnectionProtocol",
    daemonproto::StatusMethod,
    daemonproto::FreezeWithAuthorizationMethod,
    daemonproto::FreezeWithPasswordMethod,
    daemonproto::ThawWithAuthorizationMethod,
    daemonproto::ThawWithPasswordMethod,
    daemonproto::VolumeValuesForKeysMethod,
    daemonproto::SnapshotsForVolumeMethod,
    daemonproto::FreezeVolumeAuthorizationMethod,
    daemonproto::FreezeVolumePasswordMethod,
    daemonproto::ThawVolumeAuthorizationMethod,
    daemonproto::ThawVolumePasswordMethod,
    daemonproto::FreezeVolumeBothCredentialsMethod,
    daemonproto::ThawVolumeBothCredentialsMethod,
    daemonproto::GetLockOutUserMethod,
    daemonproto::GetInMaintenanceMethod,
    daemonproto::GetMaintenanceWarningMethod,
    daemonproto::GetPasswordsMethod,
    daemonproto::GetEnablePasswordsMethod,
    daemonproto::SetEnablePasswordsAuthorizationMethod,
    daemonproto::SetEnablePasswordsPasswordMethod,
    daemonproto::AddPasswordAuthorizationMethod,
    daemonproto::AddPasswordPasswordMethod,
    daemonproto::DeletePasswordAuthorizationMethod,
    daemonproto::DeletePasswordPasswordMethod,
    daemonproto::EditPasswordAuthorizationMethod,
    daemonproto::EditPasswordPasswordMethod,
    daemonproto::SetPasswordsAuthorizationMethod,
    daemonproto::AuthenticatePasswordMethod,
    daemonproto::CreateKeepvaultMethod,
    daemonproto::RemoveKeepvaultMethod,
    daemonproto::GetKeepvaultsMethod,
    daemonproto::GetHideIconMethod,
    daemonproto::SetHideFrozenIconAuthorizationMethod,
    daemonproto::SetHideFrozenIconPasswordMethod,
    daemonproto::SetHideThawedIconAuthorizationMethod,
    daemonproto::SetHideThawedIconPasswordMethod,
    daemonproto::GetARDInfoFieldMethod,
    daemonproto::SetARDInfoFieldAuthorizationMethod,
    daemonproto::SetARDInfoFieldPasswordMethod,
    daemonproto::GetRestartInsteadOfLogoutMethod,
    daemonproto::SetRestartInsteadOfLogoutAuthorizationMethod,
    daemonproto::SetRestartInsteadOfLogoutPasswordMethod,
    daemonproto::GetPolicyChangedMethod,
    daemonproto::SetPolicyChangedAuthorizationMethod,
    daemonproto::GetAllowLocalConfigChangeMethod,
    daemonproto::SetAllowLocalConfigChangeAuthorizationMethod,
    daemonproto::GetUninstallKeepKeepvaultsMethod,
    daemonproto::SetUninstallKeepKeepvaultsAuthorizationMethod,
    daemonproto::GetDeleteDuringPolicyUpdateMethod,
    daemonproto::SetDeleteDuringPolicyUpdateAuthorizationMethod,
    daemonproto::UninstallKeepKeepvaultsAuthorizationMethod,
    daemonproto::UninstallWithAuthorizationMethod,
    daemonproto::GetSchedulesMethod,
    daemonproto::AddScheduleAuthorizationMethod,
    daemonproto::AddSchedulePasswordMethod,
    daemonproto::EditScheduleAuthorizationMethod,
    daemonproto::EditSchedulePasswordMethod,
    daemonproto::DeleteSchedulesAuthorizationMethod,
    daemonproto::DeleteSchedulesPasswordMethod,
    daemonproto::SetScheduleActiveAuthorizationMethod,
    daemonproto::SetScheduleActivePasswordMethod,
    daemonproto::ReplaceSchedulesAuthorizationMethod,
    daemonproto::ReplaceSchedulesPasswordMethod,
    daemonproto::GetScriptsMethod,
    daemonproto::AddScriptAuthorizationMethod,
    daemonproto::DeleteScriptsAuthorizationMethod,
    daemonproto::LimitedGetInMaintenanceMethod,
    daemonproto::LimitedGetLockOutUserMethod>;

} // namespace qsx
