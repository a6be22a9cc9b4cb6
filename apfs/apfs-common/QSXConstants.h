#pragma once
// The names every program of the APFS generation agrees on: preference and record keys, error domains,
// snapshot names, the Mach service name and paths. Programs refer to these constants and never spell
// the strings themselves. Several constants share a value (the record kinds are separate
// dictionaries); they stay separate constants. Compare values by string equality, never by address.
//
// The definitions have external linkage with C names, so a program that loads the login-window
// plug-in can resolve them from it by name.

// Default visibility: the login-window plug-in exports exactly this table by name.
#define QSX_CONSTANT extern __attribute__((visibility("default")))

extern "C" {
QSX_CONSTANT const char* const kQSXPreferenceErrorDomain; // error domain of preference and password errors 3101 to 3111
QSX_CONSTANT const char* const kPreferenceFrozenKey; // preference: BOOL, the computer is frozen
QSX_CONSTANT const char* const kPreferenceLockOutUserKey; // preference: BOOL, lock users out of the login window during maintenance
QSX_CONSTANT const char* const kPreferenceThawedVolumesKey; // preference: array of volume UUID strings left thawed when the computer freezes
QSX_CONSTANT const char* const kPreferenceHideFrozenIconKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceHideThawedIconKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceARDInfoFieldKey; // preference: integer, 0 off, 1 to 4 the Remote Desktop field
QSX_CONSTANT const char* const kPreferenceRestartInsteadOfLogoutKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceEnablePassKey; // preference: BOOL, product passwords switched on
QSX_CONSTANT const char* const kPreferencePasswordsKey; // preference: array of PasswordEntry
QSX_CONSTANT const char* const kPreferenceDescKey; // PasswordEntry: description text
QSX_CONSTANT const char* const kPreferencePasswordKey; // PasswordEntry: dictionary of type, salt and hash
QSX_CONSTANT const char* const kPreferenceHashKey; // PasswordEntry password: 32-byte hash
QSX_CONSTANT const char* const kPreferenceSaltKey; // PasswordEntry password: 8-byte salt
QSX_CONSTANT const char* const kPreferenceTypeKey; // PasswordEntry password: 4-byte type tag
QSX_CONSTANT const char* const kPreferenceUUIDKey; // PasswordEntry: UUID string
QSX_CONSTANT const char* const kPreferencePolicyChangedKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceAllowLocalConfigChangeKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceUninstallKeepKeepvaultsKey; // preference: BOOL, keep the Keepvault volumes at uninstall
QSX_CONSTANT const char* const kPreferenceDeleteDuringUpdateKey; // preference: BOOL
QSX_CONSTANT const char* const kPreferenceKeepvaultsKey; // preference: array of KeepvaultEntry
QSX_CONSTANT const char* const kKeepvaultNameKey; // KeepvaultEntry / KeepvaultRequest: volume name
QSX_CONSTANT const char* const kKeepvaultGroupKey; // KeepvaultRequest: owning group
QSX_CONSTANT const char* const kKeepvaultIsGlobalKey; // KeepvaultEntry / KeepvaultRequest: BOOL, the shared Keepvault
QSX_CONSTANT const char* const kKeepvaultUUIDKey; // KeepvaultEntry: volume UUID string
QSX_CONSTANT const char* const kKeepvaultPermissionsKey; // KeepvaultRequest: POSIX mode
QSX_CONSTANT const char* const kPreferenceSchedulesKey; // preference: array of ScheduleEntry
QSX_CONSTANT const char* const kScheduleNameKey; // ScheduleEntry: display name
QSX_CONSTANT const char* const kScheduleNewNameKey; // edit request: new name
QSX_CONSTANT const char* const kScheduleUUIDKey; // ScheduleEntry: UUID string
QSX_CONSTANT const char* const kScheduleActiveKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleOnceOnlyKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleStartTimeKey; // ScheduleEntry: minutes after midnight
QSX_CONSTANT const char* const kScheduleEndTimeKey; // ScheduleEntry: minutes after midnight
QSX_CONSTANT const char* const kScheduleDayOfWeekKey; // ScheduleEntry: day-of-week mask
QSX_CONSTANT const char* const kScheduleInstallUpdatesKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleShutdownAfterKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleLockOutUserKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleScriptNameKey; // ScheduleEntry: script file name
QSX_CONSTANT const char* const kScheduleWarnUserKey; // ScheduleEntry: BOOL
QSX_CONSTANT const char* const kScheduleWarningMinutesKey; // ScheduleEntry: warning lead in minutes
QSX_CONSTANT const char* const kScheduleWarningMessageKey; // ScheduleEntry: warning text
QSX_CONSTANT const char* const kPreferenceMaintenanceKey; // preference: MaintenancePeriod of the window in progress
QSX_CONSTANT const char* const kMaintenanceNameKey; // MaintenancePeriod: schedule name
QSX_CONSTANT const char* const kMaintenanceStartKey; // MaintenancePeriod: date
QSX_CONSTANT const char* const kMaintenanceEndKey; // MaintenancePeriod: date
QSX_CONSTANT const char* const kMaintenanceInstallUpdatesKey; // MaintenancePeriod: BOOL
QSX_CONSTANT const char* const kMaintenanceShutdownAfterKey; // MaintenancePeriod: BOOL
QSX_CONSTANT const char* const kMaintenanceScriptNameKey; // MaintenancePeriod: script file name
QSX_CONSTANT const char* const kScriptNameKey; // script record: file name
QSX_CONSTANT const char* const kScriptPermissonKey; // script record: POSIX mode
QSX_CONSTANT const char* const kScriptOwnerKey; // script record: the owner's numeric user id
QSX_CONSTANT const char* const kScriptGroupKey; // script record: the numeric group id
QSX_CONSTANT const char* const kWarningDateKey; // MaintenanceWarningInfo: when to show the warning
QSX_CONSTANT const char* const kWarningMaintenanceDateKey; // MaintenanceWarningInfo: when the window starts
QSX_CONSTANT const char* const kWarningMessageKey; // MaintenanceWarningInfo: text
QSX_CONSTANT const char* const kQSXUpdateStatusInfoPath; // path of the StatusInfo property list
QSX_CONSTANT const char* const kQSXDaemonMachServiceName; // Mach service of quiescord
QSX_CONSTANT const char* const kQSXFrozenSnapshotName; // name of the freeze-point snapshot
QSX_CONSTANT const char* const kQSXThawedSnapshotName; // name of the will-be-thawed snapshot
QSX_CONSTANT const char* const kQSXFreezeThawErrorDomain; // error domain of freeze and thaw errors 1000 to 1004
QSX_CONSTANT const char* const kQSXActionKey; // user-info key of freezethaw errors 1003 and 1004
QSX_CONSTANT const char* const kQSXActionFreeze; // value of kQSXActionKey
QSX_CONSTANT const char* const kQSXActionThaw; // value of kQSXActionKey
QSX_CONSTANT const char* const kQSXIsFrozenKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXIsThawedKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXRemountRequiredKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXSupportsSnapshotsKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXDateFrozenKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXWillBeThawedKey; // VolumeStateValues key
QSX_CONSTANT const char* const kQSXSnapshotNameKey; // snapshot record: snapshot name
QSX_CONSTANT const char* const kQSXSnapshotCreationKey; // snapshot record: creation date
}
