#pragma once
// The only road from user space to the freeze driver: plain functions that find the driver in the
// registry, open a connection to its user client, call one data selector (after authenticating where
// the function's rule says so) and close the connection again. Nothing is kept between calls.
//
// Every function returns a kern_return_t: 0, a code of the driver, kIOReturnNoDevice when no driver
// is found, or kIOReturnBadArgument for a missing pointer argument (then nothing is opened). Records
// cross in host byte order. Nothing is printed or logged here; callers turn codes into messages.
//
// Authentication rule per function: "never" (reads, root-only writes), "unless root" (kQSXClientAuthenticate only
// when geteuid() is not 0; a root caller may pass null user and password), "always" (user and
// password required whatever the caller).
//
// Selectors, record shapes and registry names come from the driver's contract, QSXUserClientProtocol.h.
#include "QSXData.h"
#include "QSXUserClientProtocol.h"

#include "platform/iokit/IOKitLib.h"

#include <cstdint>

// ---- Finding the driver ----------------------------------------------------------------------------
// IOService with kQSXPbdProperty true (IOPropertyMatch).
qsx::Dictionary QSXCreatePDBServiceMatching();
// The same with kQSXMasterProperty true.
qsx::Dictionary QSXCreateMasterServiceMatching();
// The class name plus kQSXPDBProperty kQSXPDBYes.
qsx::Dictionary QSXMasterServiceMatchingCreate(const char* className);
io_service_t QSXFindPDBService();
io_service_t QSXFindMasterService();
io_service_t QSXFindMasterDriver();
// The iterator's first object; every further one is released (which re-arms the notification).
io_object_t QSXMatchingNotificationFind(io_iterator_t iterator);
// kQSXStatusFrozen of the status dictionary; true whenever it cannot be read as a boolean.
bool QSXDriverIsFrozen(io_service_t service);
// kQSXPbdProperty: missing true, a boolean its value, anything else false.
bool QSXDriverHasPDB(io_service_t service);

// ---- Connections -----------------------------------------------------------------------------------
kern_return_t QSXClientOpenConnection(io_connect_t* connection);
kern_return_t QSXClientCloseConnection(io_connect_t connection);
// kQSXStatus on its own connection (PDB service, else the master driver).
kern_return_t QSXClientSendReceiveMessage(std::uint32_t query, std::uint32_t* reply);

// ---- Calls -----------------------------------------------------------------------------------------
kern_return_t QSXClientAuthenticate(const char* user, const char* password, bool* isAdmin);
kern_return_t QSXClientPDBRead(QSXData* data);
kern_return_t QSXClientPDBStatus(QSXData* data);
kern_return_t QSXClientPDBWrite(const char* user, const char* password, const QSXData* data);
kern_return_t QSXClientScheduleRead(QSXSchedule* schedule);
kern_return_t QSXClientScheduleWrite(const char* user, const char* password, const QSXSchedule* schedule);
kern_return_t QSXClientGetMaintenance(QSXMaintenance* maintenance);
kern_return_t QSXClientSetMaintenance(const QSXMaintenance* maintenance);
kern_return_t QSXClientDeactivateAllSchedules();
kern_return_t QSXClientScheduleAdd(const char* user, const char* password, const QSXScheduleItem* item);
kern_return_t QSXClientScheduleEdit(const char* user, const char* password, const QSXScheduleItem* item);
kern_return_t QSXClientScheduleDelete(const char* user, const char* password, const QSXScheduleItem* item);
kern_return_t QSXClientScheduleDeleteAll(const char* user, const char* password);
kern_return_t QSXClientScheduleScriptHasRun();
kern_return_t QSXClientSetFrozen(const char* user, const char* password);
// count 1-99: thawed for that many restarts; 0: thawed until changed; kQSXThawedLockoutUsersCount:
// thawed, users locked out.
kern_return_t QSXClientSetThawed(const char* user, const char* password, std::uint32_t count);
kern_return_t QSXClientSetThawedLockoutUser(const char* user, const char* password);
kern_return_t QSXClientVolumesRead(QSXVolumeList* list);
kern_return_t QSXClientVolumesStatus(QSXVolumeList* list);
kern_return_t QSXClientVolumeSetState(const char* user, const char* password, const QSXVolumeEntry* entry);
kern_return_t QSXClientUsersGet(QSXUserList* list);
kern_return_t QSXClientUsersReplace(const QSXUserList* list);
kern_return_t QSXClientUserEdit(const char* user, const char* password, const QSXUserEntry* entry);
kern_return_t QSXClientUserAdd(const char* user, const char* password, const QSXUserEntry* entry);
kern_return_t QSXClientUserDelete(const char* user, const char* password, const QSXUserEntry* entry);
kern_return_t QSXClientPDBGetStatus(std::uint32_t valueID, std::uint64_t* value);
kern_return_t QSXClientPDBGetValue(std::uint32_t valueID, std::uint64_t* value);
kern_return_t QSXClientPDBSetValue(const char* user, const char* password, std::uint32_t valueID, std::uint64_t value);
kern_return_t QSXClientClearGlobalKeepvaultCreate();
kern_return_t QSXClientClearUserKeepvaultCreate();
kern_return_t QSXClientClearMapUsers();
kern_return_t QSXClientKeepvaultsGet(QSXKeepvaultList* list);
kern_return_t QSXClientKeepvaultAdd(const char* user, const char* password, const QSXKeepvaultEntry* entry);
kern_return_t QSXClientKeepvaultResize(const char* user, const char* password, const QSXKeepvaultEntry* entry);
kern_return_t QSXClientKeepvaultDelete(const char* user, const char* password, const QSXKeepvaultEntry* entry);

// Flags by value id. The readers set *flag after the call, false when it failed.
kern_return_t QSXClientIsPolicyInUse(bool* flag);
kern_return_t QSXClientSetPolicyInUse(bool flag);
kern_return_t QSXClientIsPolicyEnforced(bool* flag);
kern_return_t QSXClientSetPolicyEnforced(bool flag);
kern_return_t QSXClientIsPolicyChanged(bool* flag);
kern_return_t QSXClientSetPolicyChanged(const char* user, const char* password, bool flag);
kern_return_t QSXClientGetSkipRestartWarning(bool* flag);
kern_return_t QSXClientSetSkipRestartWarning(bool flag);
kern_return_t QSXClientIsRebootNeededInFrozenState(bool* flag); // from the driver's in-memory copy
kern_return_t QSXClientSetRebootNeededInFrozenState(bool flag);
