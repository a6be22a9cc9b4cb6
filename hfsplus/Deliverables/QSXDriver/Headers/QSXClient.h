#pragma once
// The user client of the master driver: the only road from user space to the data block, the
// schedules, the users, the volume and Keepvault tables. One object per connection; the client
// library opens one connection per call (kQSXOpenUserClient, at most one authentication, one data
// selector, kQSXCloseUserClient).
//
// Privilege. `privileged` is fixed when the connection is made (the owning task runs as root);
// `authenticated` follows the last authentication of this connection. The open (kQSXOpenUserClient) is
// exclusive, so one connection at a time uses the data selectors, which is what serialises the
// read-change-write of user-space calls against each other.
//
// Holding the open. A connection of root, or one that authenticated, keeps the open until it gives it
// back. Any other connection can reach nothing but the reads and the authentication, and must not keep
// root and the product's users out for as long as its process lives: a root connection takes the open
// from it at once, and any other connection once it has held it kUnauthenticatedHoldNanos of the
// kernel's uptime. The connection it was taken from then answers kIOReturnNotOpen.
//
// Password guesses. Authentications are spaced per caller's user id on the schedule of
// QSXPasswordThrottle.h; one that comes within the spacing is refused at once with
// kIOReturnNotPermitted, without looking at the password, so that it never waits holding the open.
//
// Every handler checks in one order: argument presence and exact size (kIOReturnBadArgument),
// provider (kIOReturnNotAttached), opener (kIOReturnNotOpen), privilege (kIOReturnNotPrivileged),
// work buffer (kIOReturnNoMemory), then the record read, whose error is passed on. A refusal never
// writes; a change is made on a fresh read of the stored record and written once.
//
// The selectors, and what each takes and gives, are declared in QSXUserClientProtocol.h; sMethods is
// built from that declaration.
#include "QSXData.h"
#include "QSXUserClientProtocol.h"

#include "platform/kernel/userclient/IOUserClient.h"

#include <array>
#include <atomic>

class com_tessaril_driver_QSXDriver;

// The work of password records, shared by authentication and the user methods.
// PBKDF2-HMAC-SHA1 of `password` (its bytes before the first NUL, at most 128) with an 8-byte salt,
// 75187 rounds, 32 bytes out; false when no memory could be had.
bool qsxDerivePasswordHash(const char* password, size_t passwordField, const uint8_t salt[8], uint8_t hash[32]);
// Whether `password` (a NUL-padded clear-text field) matches a stored record of type "   0" or " MD5".
IOReturn qsxCheckPassword(const QSXPassword& stored, const char* password, size_t passwordField);

class com_tessaril_driver_QSXClient : public IOUserClient {
    OSDeclareDefaultStructors(com_tessaril_driver_QSXClient);

public:
    // How long a connection that is neither root nor authenticated keeps the open against a connection
    // that is not root.
    static constexpr UInt64 kUnauthenticatedHoldNanos = 1'000'000'000;

    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type) override;
    // The form a user client is made with (IOService::newUserClient); the three-argument form ends here.
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override;
    bool start(IOService* provider) override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
        IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr, void* reference = nullptr) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;

    virtual IOReturn openUserClient();
    virtual IOReturn closeUserClient();

    // --- connection and authentication ---
    IOReturn qsxClientAuthenticate(const QSXAuthRequest* request, uint32_t requestSize, uint64_t* isAdmin);

    // --- data block, schedules, maintenance ---
    IOReturn qsxStatus(uint64_t query, uint64_t* reply);
    IOReturn qsxScheduleRead(QSXSchedule* out, uint32_t* outSize);
    IOReturn qsxScheduleWrite(const QSXSchedule* in, uint32_t inSize);
    IOReturn qsxClientPDBRead(QSXData* out, uint32_t* outSize);
    IOReturn qsxClientPDBStatus(QSXData* out, uint32_t* outSize);
    IOReturn qsxClientPDBWrite(const QSXData* in, uint32_t inSize);
    IOReturn qsxSetMaintenance(const QSXMaintenance* in, uint32_t inSize);
    IOReturn qsxDeactivateAllSchedules();
    IOReturn qsxScheduleGet(uint64_t index, QSXScheduleItem* out, uint32_t* outSize);
    IOReturn qsxScheduleAdd(const QSXScheduleItem* in, uint32_t inSize);
    IOReturn qsxScheduleEdit(const QSXScheduleItem* in, uint32_t inSize);
    IOReturn qsxScheduleDelete(const QSXScheduleItem* in, uint32_t inSize);
    IOReturn qsxScheduleDeleteAll();
    IOReturn qsxScheduleScriptHasRun();
    IOReturn qsxGetMaintenance(QSXMaintenance* out, uint32_t* outSize);

    // --- volumes, users, values, Keepvaults ---
    IOReturn qsxSetFrozen();
    IOReturn qsxSetThawed(uint64_t count);
    // `fromStaticCopy`: kQSXVolumesStatus (else kQSXVolumesRead, the stored record).
    IOReturn qsxVolumesGet(QSXVolumeList* out, uint32_t* outSize, bool fromStaticCopy);
    IOReturn qsxVolumeSetState(const QSXVolumeEntry* in, uint32_t inSize);
    IOReturn qsxUsersGet(QSXUserList* out, uint32_t* outSize);
    IOReturn qsxUsersReplace(const QSXUserList* in, uint32_t inSize);
    // `add`: kQSXUserAdd (else kQSXUserEdit).
    IOReturn qsxUserEdit(const QSXUserEntry* in, uint32_t inSize, bool add);
    IOReturn qsxUserDelete(const QSXUserEntry* in, uint32_t inSize);
    // `fromStaticCopy`: kQSXPDBGetStatus (else kQSXPDBGetValue, the stored record).
    IOReturn qsxPDBGetValue(uint64_t valueID, uint64_t* value, bool fromStaticCopy);
    IOReturn qsxPDBSetValue(uint64_t valueID, uint64_t value);
    IOReturn qsxKeepvaultsGet(QSXKeepvaultList* out, uint32_t* outSize);
    IOReturn qsxKeepvaultAdd(const QSXKeepvaultEntry* in, uint32_t inSize);
    IOReturn qsxKeepvaultResize(const QSXKeepvaultEntry* in, uint32_t inSize);
    IOReturn qsxKeepvaultDelete(const QSXKeepvaultEntry* in, uint32_t inSize);

    // --- state, read by tests ---
    com_tessaril_driver_QSXDriver* getProvider() const { return provider; }
    bool isPrivileged() const { return privileged; }
    bool isAuthenticated() const { return authenticated; }

    static std::array<IOExternalMethodDispatch, kQSXNumberOfMethods> sMethods;

private:
    // The steps of the common check order after the argument test: provider, opener, then the
    // privilege rule given (any of the flags set grants it). kIOReturnSuccess when all pass.
    enum Privilege : unsigned { kAny = 0, kRoot = 1, kAuth = 2, kRootOrAuth = 3 };
    IOReturn commonChecks(Privilege rule) const;
    // Whether this connection holds the provider open.
    bool isOpener() const;
    // Whether this connection may take the open from `holder`, which has held it `heldNanos`; the
    // provider's open lock held.
    bool mayTakeOpenFrom(const com_tessaril_driver_QSXClient* holder, UInt64 heldNanos) const;

    com_tessaril_driver_QSXDriver* provider = nullptr;
    task_t task = nullptr;
    bool privileged = false;
    // Read under the provider's open lock by a connection deciding whether it may take the open.
    std::atomic<bool> authenticated = false;
    // Who authenticated on this connection (valid while `authenticated`).
    bool authenticatedIsAdmin = false;
    uint8_t authenticatedUUID[16] = {};
};
