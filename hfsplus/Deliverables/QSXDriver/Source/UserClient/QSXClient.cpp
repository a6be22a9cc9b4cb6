// The connection: open, close, the method table and authentication.
#include "QSXClient.h"
#include "QSXClientWork.h"
#include "QSXDriver.h"

#include "platform/kernel/libkern/Crypto.h"

#include <cstring>
#include <new>

OSDefineMetaClassAndStructors(com_tessaril_driver_QSXClient, IOUserClient);

namespace {

constexpr unsigned kPasswordIterations = 75187;
constexpr size_t kPasswordFieldMax = 128;
constexpr size_t kSHA1BlockBytes = 64;
constexpr size_t kMD5PasswordBytes = 32;

using Client = com_tessaril_driver_QSXClient;

Client* clientOf(OSObject* target) { return OSDynamicCast(Client, target); }

// The base tested the count; a caller in the kernel could still give a count without the values.
bool hasScalars(const IOExternalMethodArguments* a) { return a->scalarInputCount == 0 || a->scalarInput; }

// HMAC-SHA1 with the key's inner and outer pads hashed once: every round of the derivation starts
// from these two states instead of hashing the pads again.
struct HmacSHA1 {
    SHA1_CTX inner;
    SHA1_CTX outer;

    HmacSHA1(const std::uint8_t* key, size_t keyLength)
    {
        std::uint8_t block[kSHA1BlockBytes] = {};
        if (keyLength > kSHA1BlockBytes) {
            SHA1_CTX digest;
            SHA1Init(&digest);
            SHA1Update(&digest, key, keyLength);
            SHA1Final(block, &digest);
        } else if (keyLength > 0) {
            std::memcpy(block, key, keyLength);
        }
        std::uint8_t pad[kSHA1BlockBytes];
        for (size_t i = 0; i < kSHA1BlockBytes; ++i)
            pad[i] = block[i] ^ 0x36;
        SHA1Init(&inner);
        SHA1Update(&inner, pad, sizeof(pad));
        for (size_t i = 0; i < kSHA1BlockBytes; ++i)
            pad[i] = block[i] ^ 0x5c;
        SHA1Init(&outer);
        SHA1Update(&outer, pad, sizeof(pad));
        std::memset(block, 0, sizeof(block));
        std::memset(pad, 0, sizeof(pad));
    }

    void mac(const std::uint8_t* message, size_t length, std::uint8_t out[SHA_DIGEST_LENGTH]) const
    {
        SHA1_CTX context = inner;
        SHA1Update(&context, message, length);
        std::uint8_t innerDigest[SHA_DIGEST_LENGTH];
        SHA1Final(innerDigest, &context);
        context = outer;
        SHA1Update(&context, innerDigest, sizeof(innerDigest));
        SHA1Final(out, &context);
    }
};

// Equal over `length` bytes, in a time that does not depend on where the first difference lies.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, size_t length)
{
    std::uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// --- the stubs: unpack the arguments and call the handler on the connection ---

IOReturn sOpenUserClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->openUserClient() : kIOReturnBadArgument;
}

IOReturn sCloseUserClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->closeUserClient() : kIOReturnBadArgument;
}

IOReturn sQSXStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxStatus(a->scalarInput[0], a->scalarOutput) : kIOReturnBadArgument;
}

IOReturn sQSXScheduleRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleRead(static_cast<QSXSchedule*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleWrite(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleWrite(static_cast<const QSXSchedule*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBRead(static_cast<QSXData*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBStatus(static_cast<QSXData*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientPDBWrite(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientPDBWrite(static_cast<const QSXData*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXClientAuthenticate(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxClientAuthenticate(
                        static_cast<const QSXAuthRequest*>(a->structureInput), a->structureInputSize, a->scalarOutput)
                  : kIOReturnBadArgument;
}

IOReturn sQSXSetMaintenance(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxSetMaintenance(static_cast<const QSXMaintenance*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXDeactivateAllSchedules(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxDeactivateAllSchedules() : kIOReturnBadArgument;
}

// Nothing is served here: the call is answered without looking at the connection or the driver.
IOReturn sQSXSetRebootForMaintenance(OSObject*, void*, IOExternalMethodArguments*) { return kIOReturnUnsupported; }

IOReturn sQSXScheduleGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleGet(
                        a->scalarInput[0], static_cast<QSXScheduleItem*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleAdd(static_cast<const QSXScheduleItem*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleEdit(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleEdit(static_cast<const QSXScheduleItem*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxScheduleDelete(static_cast<const QSXScheduleItem*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXScheduleDeleteAll(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxScheduleDeleteAll() : kIOReturnBadArgument;
}

IOReturn sQSXScheduleScriptHasRun(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxScheduleScriptHasRun() : kIOReturnBadArgument;
}

IOReturn sQSXGetMaintenance(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxGetMaintenance(static_cast<QSXMaintenance*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXSetFrozen(OSObject* target, void*, IOExternalMethodArguments*)
{
    Client* client = clientOf(target);
    return client ? client->qsxSetFrozen() : kIOReturnBadArgument;
}

// The count goes on whole: cut to 16 bits, 65537 would pass the handler's range test as 1.
IOReturn sQSXSetThawed(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxSetThawed(a->scalarInput[0]) : kIOReturnBadArgument;
}

IOReturn sQSXVolumesRead(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxVolumesGet(static_cast<QSXVolumeList*>(a->structureOutput), &a->structureOutputSize, false)
                  : kIOReturnBadArgument;
}

IOReturn sQSXVolumesStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxVolumesGet(static_cast<QSXVolumeList*>(a->structureOutput), &a->structureOutputSize, true)
                  : kIOReturnBadArgument;
}

IOReturn sQSXVolumeSetState(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxVolumeSetState(static_cast<const QSXVolumeEntry*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUsersGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUsersGet(static_cast<QSXUserList*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUsersReplace(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUsersReplace(static_cast<const QSXUserList*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserEdit(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUserEdit(static_cast<const QSXUserEntry*>(a->structureInput), a->structureInputSize, false)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUserEdit(static_cast<const QSXUserEntry*>(a->structureInput), a->structureInputSize, true)
                  : kIOReturnBadArgument;
}

IOReturn sQSXUserDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxUserDelete(static_cast<const QSXUserEntry*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXPDBGetStatus(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxPDBGetValue(a->scalarInput[0], a->scalarOutput, true) : kIOReturnBadArgument;
}

IOReturn sQSXPDBGetValue(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxPDBGetValue(a->scalarInput[0], a->scalarOutput, false) : kIOReturnBadArgument;
}

IOReturn sQSXPDBSetValue(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxPDBSetValue(a->scalarInput[0], a->scalarInput[1]) : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultsGet(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultsGet(static_cast<QSXKeepvaultList*>(a->structureOutput), &a->structureOutputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultAdd(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultAdd(static_cast<const QSXKeepvaultEntry*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultResize(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultResize(static_cast<const QSXKeepvaultEntry*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

IOReturn sQSXKeepvaultDelete(OSObject* target, void*, IOExternalMethodArguments* a)
{
    Client* client = hasScalars(a) ? clientOf(target) : nullptr;
    return client ? client->qsxKeepvaultDelete(static_cast<const QSXKeepvaultEntry*>(a->structureInput), a->structureInputSize)
                  : kIOReturnBadArgument;
}

constexpr uint32_t kVariable = kIOUCVariableStructureSize;

} // namespace

// Scalar counts are exact and tested by the base. A structure a selector carries is declared variable
// and its handler tests the size exactly, so that it answers in the order every handler keeps; a
// direction without a structure is declared empty, so the base refuses a stray one.
IOExternalMethodDispatch com_tessaril_driver_QSXClient::sMethods[kQSXNumberOfMethods] = {
    /* 0 */ { sOpenUserClient, 0, 0, 0, 0 },
    /* 1 */ { sCloseUserClient, 0, 0, 0, 0 },
    /* 2 */ { nullptr, 0, 0, 0, 0 }, // reserved: the base answers kIOReturnUnsupported
    /* 3 */ { sQSXStatus, 1, 0, 1, 0 },
    /* 4 */ { sQSXScheduleRead, 0, 0, 0, kVariable },
    /* 5 */ { sQSXScheduleWrite, 0, kVariable, 0, 0 },
    /* 6 */ { sQSXClientPDBRead, 0, 0, 0, kVariable },
    /* 7 */ { sQSXClientPDBStatus, 0, 0, 0, kVariable },
    /* 8 */ { sQSXClientPDBWrite, 0, kVariable, 0, 0 },
    /* 9 */ { sQSXClientAuthenticate, 0, kVariable, 1, 0 },
    /* 10 */ { sQSXSetMaintenance, 0, kVariable, 0, 0 },
    /* 11 */ { sQSXDeactivateAllSchedules, 0, 0, 0, 0 },
    /* 12 */ { nullptr, 0, 0, 0, 0 }, // reserved: the base answers kIOReturnUnsupported
    /* 13 */ { sQSXSetRebootForMaintenance, 1, 0, 0, 0 },
    /* 14 */ { sQSXScheduleGet, 1, 0, 0, kVariable },
    /* 15 */ { sQSXScheduleAdd, 0, kVariable, 0, 0 },
    /* 16 */ { sQSXScheduleEdit, 0, kVariable, 0, 0 },
    /* 17 */ { sQSXScheduleDelete, 0, kVariable, 0, 0 },
    /* 18 */ { sQSXScheduleDeleteAll, 0, 0, 0, 0 },
    /* 19 */ { sQSXScheduleScriptHasRun, 0, 0, 0, 0 },
    /* 20 */ { sQSXGetMaintenance, 0, 0, 0, kVariable },
    /* 21 */ { sQSXSetFrozen, 0, 0, 0, 0 },
    /* 22 */ { sQSXSetThawed, 1, 0, 0, 0 },
    /* 23 */ { sQSXVolumesRead, 0, 0, 0, kVariable },
    /* 24 */ { sQSXVolumesStatus, 0, 0, 0, kVariable },
    /* 25 */ { sQSXVolumeSetState, 0, kVariable, 0, 0 },
    /* 26 */ { sQSXUsersGet, 0, 0, 0, kVariable },
    /* 27 */ { sQSXUsersReplace, 0, kVariable, 0, 0 },
    /* 28 */ { sQSXUserEdit, 0, kVariable, 0, 0 },
    /* 29 */ { sQSXUserAdd, 0, kVariable, 0, 0 },
    /* 30 */ { sQSXUserDelete, 0, kVariable, 0, 0 },
    /* 31 */ { sQSXPDBGetStatus, 1, 0, 1, 0 },
    /* 32 */ { sQSXPDBGetValue, 1, 0, 1, 0 },
    /* 33 */ { sQSXPDBSetValue, 2, 0, 0, 0 },
    /* 34 */ { sQSXKeepvaultsGet, 0, 0, 0, kVariable },
    /* 35 */ { sQSXKeepvaultAdd, 0, kVariable, 0, 0 },
    /* 36 */ { sQSXKeepvaultResize, 0, kVariable, 0, 0 },
    /* 37 */ { sQSXKeepvaultDelete, 0, kVariable, 0, 0 },
};

// --- password records ---

bool qsxDerivePasswordHash(const char* password, size_t passwordField, const uint8_t salt[8], uint8_t hash[32])
{
    if (!hash || !salt || (!password && passwordField != 0))
        return false;
    const size_t field = passwordField < kPasswordFieldMax ? passwordField : kPasswordFieldMax;
    const size_t length = password ? strnlen(password, field) : 0;

    // Two 20-byte blocks give the 32 bytes; each block's first message is the salt and the block index.
    auto* work = static_cast<HmacSHA1*>(IOMalloc(sizeof(HmacSHA1)));
    if (!work)
        return false;
    new (work) HmacSHA1(reinterpret_cast<const std::uint8_t*>(password), length);
    std::uint8_t output[2 * SHA_DIGEST_LENGTH];
    for (std::uint32_t block = 1; block <= 2; ++block) {
        std::uint8_t message[12];
        std::memcpy(message, salt, 8);
        message[8] = static_cast<std::uint8_t>(block >> 24);
        message[9] = static_cast<std::uint8_t>(block >> 16);
        message[10] = static_cast<std::uint8_t>(block >> 8);
        message[11] = static_cast<std::uint8_t>(block);
        std::uint8_t u[SHA_DIGEST_LENGTH];
        work->mac(message, sizeof(message), u);
        std::uint8_t* t = output + (block - 1) * SHA_DIGEST_LENGTH;
        std::memcpy(t, u, SHA_DIGEST_LENGTH);
        for (unsigned round = 1; round < kPasswordIterations; ++round) {
            work->mac(u, sizeof(u), u);
            for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i)
                t[i] ^= u[i];
        }
    }
    std::memcpy(hash, output, 32);
    std::memset(output, 0, sizeof(output));
    std::memset(static_cast<void*>(work), 0, sizeof(HmacSHA1));
    IOFree(work, sizeof(HmacSHA1));
    return true;
}

IOReturn qsxCheckPassword(const QSXPassword& stored, const char* password, size_t passwordField)
{
    if (!password && passwordField != 0)
        return kIOReturnBadArgument;
    const size_t field = passwordField < kPasswordFieldMax ? passwordField : kPasswordFieldMax;
    const size_t length = password ? strnlen(password, field) : 0;

    if (std::memcmp(stored.type, kPBKDF2HashType, 4) == 0) {
        std::uint8_t derived[32];
        if (!qsxDerivePasswordHash(password, field, stored.salt, derived))
            return kIOReturnNoMemory;
        const bool same = sameBytes(derived, stored.hash, sizeof(derived));
        std::memset(derived, 0, sizeof(derived));
        return same ? kIOReturnSuccess : kIOReturnNotPrivileged;
    }
    if (std::memcmp(stored.type, kMD5HashType, 4) == 0) {
        std::uint8_t buffer[4 + kMD5PasswordBytes] = {};
        std::memcpy(buffer, stored.salt, 4);
        if (length > 0)
            std::memcpy(buffer + 4, password, length < kMD5PasswordBytes ? length : kMD5PasswordBytes);
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, buffer, sizeof(buffer));
        std::uint8_t digest[MD5_DIGEST_LENGTH];
        MD5Final(digest, &context);
        const bool same = sameBytes(digest, stored.hash, sizeof(digest));
        std::memset(buffer, 0, sizeof(buffer));
        return same ? kIOReturnSuccess : kIOReturnNotPrivileged;
    }
    return kIOReturnNotPrivileged;
}

// --- the connection ---

bool com_tessaril_driver_QSXClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type)
{
    return initWithTask(owningTask, securityToken, type, nullptr);
}

bool com_tessaril_driver_QSXClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type,
    OSDictionary* properties)
{
    if (!owningTask || !IOUserClient::initWithTask(owningTask, securityToken, type, properties))
        return false;
    task = owningTask;
    privileged = clientHasPrivilege(securityToken, kIOClientPrivilegeAdministrator) == kIOReturnSuccess;
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    provider = nullptr;
    return true;
}

bool com_tessaril_driver_QSXClient::start(IOService* newProvider)
{
    if (!IOUserClient::start(newProvider))
        return false;
    auto* driver = OSDynamicCast(com_tessaril_driver_QSXDriver, newProvider);
    if (!driver)
        return false;
    provider = driver;
    return true;
}

IOReturn com_tessaril_driver_QSXClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
    IOExternalMethodDispatch* dispatch, OSObject* target, void* reference)
{
    // An authentication refused for its shape, before its handler runs, must not leave an earlier
    // one standing either.
    if (selector == kQSXClientAuthenticate) {
        authenticated = false;
        authenticatedIsAdmin = false;
        std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    }
    if (selector < kQSXNumberOfMethods) {
        dispatch = &sMethods[selector];
        if (!target)
            target = this;
    }
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

IOReturn com_tessaril_driver_QSXClient::openUserClient()
{
    if (!provider)
        return kIOReturnNotAttached;
    if (!provider->open(this))
        return kIOReturnExclusiveAccess;
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::closeUserClient()
{
    if (!provider)
        return kIOReturnNotAttached;
    if (provider->isOpen(this))
        provider->close(this);
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::clientClose()
{
    // A process that never sent selector 1 must not keep the driver from every later connection.
    closeUserClient();
    provider = nullptr;
    task = nullptr;
    privileged = false;
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));
    terminate();
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::clientDied() { return IOUserClient::clientDied(); }

bool com_tessaril_driver_QSXClient::isOpener() const { return provider && provider->isOpen(this); }

IOReturn com_tessaril_driver_QSXClient::commonChecks(Privilege rule) const
{
    if (!provider)
        return kIOReturnNotAttached;
    if (!isOpener())
        return kIOReturnNotOpen;
    if (rule == kAny)
        return kIOReturnSuccess;
    const bool granted = ((rule & kRoot) && privileged) || ((rule & kAuth) && authenticated);
    return granted ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

// --- authentication ---

IOReturn com_tessaril_driver_QSXClient::qsxClientAuthenticate(const QSXAuthRequest* request, uint32_t requestSize,
    uint64_t* isAdmin)
{
    // Whatever the answer, only a success leaves the connection authenticated.
    authenticated = false;
    authenticatedIsAdmin = false;
    std::memset(authenticatedUUID, 0, sizeof(authenticatedUUID));

    if (!request || !isAdmin || requestSize != sizeof(QSXAuthRequest))
        return kIOReturnBadArgument;
    *isAdmin = 0;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> stored;
    if (IOReturn result = qsxReadStored(provider, stored, true))
        return result;

    const unsigned users = qsxUsedUsers(*stored);
    if (users == 0) {
        // An installation without users admits everyone, as an administrator.
        *isAdmin = 1;
        authenticated = true;
        authenticatedIsAdmin = true;
        return kIOReturnSuccess;
    }
    const int match = qsxFindUserByName(*stored, request->name);
    if (match < 0)
        return kIOReturnNotPrivileged;
    const User* found = &stored->users[match];
    if (IOReturn result = qsxCheckPassword(found->password, request->password, sizeof(request->password)))
        return result;

    *isAdmin = found->isAdmin;
    authenticated = true;
    authenticatedIsAdmin = found->isAdmin != 0;
    std::memcpy(authenticatedUUID, found->uuid, sizeof(authenticatedUUID));
    return kIOReturnSuccess;
}
