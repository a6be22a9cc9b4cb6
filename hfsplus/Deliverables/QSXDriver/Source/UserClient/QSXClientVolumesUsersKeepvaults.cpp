// The methods of the freeze state, volumes, users, single values and Keepvaults.
//
// Each change follows one road: the request is tested whole, then the common checks, then a fresh
// read of the stored record into a work buffer, the change, and one write. Every refusal answers
// before the write, so the data file and the static copy stay as they were.
#include "QSXBootState.h"
#include "QSXClient.h"
#include "QSXClientWork.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Crypto.h"

#include <cstring>

namespace {

// The byte size the volume, user and Keepvault lists ask of the caller's buffer.
constexpr uint32_t kListBytes = 4096;
constexpr uint16_t kKeepCount = kQSXThawedLockoutUsersCount; // the client library's "thawed, users locked out"
// The highest number of restarts a thawed state can be given. qsxSetThawed takes 0 as well, but
// with another meaning: thawed until changed.
constexpr uint16_t kMaxThawedCount = 99;
constexpr uint32_t kMaxKeepvaultMB = 120000;
// The array is as wide as a name field, so qsxKeepvaultsGet can copy a full field from it without
// reading past its end.
constexpr char kGlobalKeepvaultName[32] = "KEEPVAULT";

// A name that fills its field has no room for the terminator the table keeps: stored, it would be a
// different (shorter) name than the one the caller goes on using.
bool fitsStoredName(const char (&name)[32]) { return std::memchr(name, 0, sizeof(name)) != nullptr; }

void storeName(char (&to)[32], const char (&from)[32])
{
    // The field is cleared first and at most 31 bytes are copied, so the result is terminated and
    // no bytes of a longer earlier name remain. A name of 32 bytes would lose its last one, which
    // is why callers test it with fitsStoredName beforehand.
    std::memset(to, 0, sizeof(to));
    std::memcpy(to, from, strnlen(from, sizeof(from) - 1));
}

// The window is open now and the machine runs thawed until changed: leaving that state ends it.
void endOpenWindowWhenThawed(QSXData* data)
{
    // The test reads the bootHow still in the record, so callers must run this before they assign
    // the new one; afterwards it would look at the wrong state.
    if (data->bootHow == 2 && qsxWindowOpen(data->maintenance, qsxCalendarSeconds())) {
        data->maintenance.start = 0;
        data->maintenance.end = 0;
    }
}

// The count starts at 0 so that the list methods can raise it as they fill entries, or set it
// outright.
void writeListHeader(QSXListHeader* header)
{
    header->version = kQSXDataVersion;
    header->version2 = kQSXDataVersion;
    header->count = 0;
}

// The request checks of the Keepvault add, resize and delete, before anything else.
IOReturn checkKeepvaultRequest(const QSXKeepvaultEntry* in, uint32_t inSize, bool needsSize)
{
    if (!in || inSize != sizeof(QSXKeepvaultEntry) || in->name[0] == 0)
        return kIOReturnBadArgument;
    // The size must be 1 to 120000 MB for an add or a resize. A delete passes false and its size
    // field is ignored.
    if (needsSize && (in->sizeInMB < 1 || in->sizeInMB > kMaxKeepvaultMB))
        return kIOReturnBadArgument;
    // Flag and name must agree in both directions: the global flag with another name is refused,
    // and so is the reserved name without the flag. After this the methods can branch on isGlobal
    // alone.
    if ((in->isGlobal != 0) != qsxNamesEqual(in->name, kGlobalKeepvaultName))
        return kIOReturnBadArgument;
    return qsxIsUsableKeepvaultName(in->name) ? kIOReturnSuccess : kIOReturnBadArgument;
}

// The per-user Keepvault of that name, or -1.
int findKeepvault(const QSXData& data, const char (&name)[32])
{
    // Free slots have a blank name and are stepped over. They can lie between used ones, so the
    // search goes through the whole table.
    for (int i = 0; i < kQSXMaxKeepvaults; ++i)
        if (data.userKeepvault[i].name[0] && qsxNamesEqual(data.userKeepvault[i].name, name))
            return i;
    return -1;
}

} // namespace

IOReturn com_tessaril_driver_QSXClient::qsxSetFrozen()
{
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;
    // Must come before bootHow is set to 0, since the helper acts only while the record still says
    // 2.
    endOpenWindowWhenThawed(data.get());
    data->bootHow = 0;
    // Both flags belong to the thawed state, so freezing drops them along with it.
    data->lockoutUser = 0;
    data->rebootNeededInFrozenState = 0;
    return provider->qsxWritePDB(data.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxSetThawed(uint64_t count)
{
    // A count is 16 bits wide: a larger scalar is refused, never cut down to one that looks valid.
    if (count > 0xFFFF || (count != kKeepCount && count > kMaxThawedCount))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;
    // A count of 5 gives bootHow 1 with howManyTimes 5. Both 0 and kKeepCount take the other
    // branch and give bootHow 2.
    if (count >= 1 && count <= kMaxThawedCount) {
        // Moving from thawed until changed to a counted thaw leaves that state and ends an open
        // window. The other branch does not call this, because the machine then stays in, or
        // enters, the state the window needs.
        endOpenWindowWhenThawed(data.get());
        data->bootHow = 1;
        data->howManyTimes = static_cast<uint16_t>(count);
        data->rebootNeededInFrozenState = 0;
    } else {
        // howManyTimes keeps its stored value here, as it has no part in this state.
        data->bootHow = 2;
    }
    // Only kKeepCount locks users out. Any other accepted count also lifts a lockout set earlier.
    data->lockoutUser = count == kKeepCount ? 1 : 0;
    return provider->qsxWritePDB(data.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxVolumesGet(QSXVolumeList* out, uint32_t* outSize, bool fromStaticCopy)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, kListBytes))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> data;
    if (!data.ok())
        return kIOReturnNoMemory;
    // The flag picks the source, the static copy or the stored record, and the list is built the
    // same way from either.
    const IOReturn read = fromStaticCopy ? provider->qsxReadStaticPDB(data.get()) : provider->qsxReadPDB(data.get(), false);
    if (read)
        return read;

    writeListHeader(&out->header);
    // Slot i answers table index i, so a reader sees the gaps the table has.
    for (int i = 0; i < kQSXMaxVolumes; ++i) {
        const VolInfo& volume = data->volume[i];
        // An unused slot leaves its entry as it was prepared and is not counted. With volumes in
        // slots 0 and 3 the count is 2, so a reader has to look through all slots and not just the
        // first two.
        if (!volume.bsd_name[0])
            continue;
        QSXVolumeEntry& entry = out->entries[i];
        // At most the field size less one byte is copied and no terminator is written, so the
        // entry must already be zeroed when it gets here.
        std::memcpy(entry.bsd_name, volume.bsd_name, strnlen(volume.bsd_name, sizeof(entry.bsd_name) - 1));
        entry.isFrozen = volume.isFrozen;
        ++out->header.count;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxVolumeSetState(const QSXVolumeEntry* in, uint32_t inSize)
{
    // A blank name is refused because it would match the first unused slot of the table and set a
    // state on it.
    if (!in || inSize != sizeof(QSXVolumeEntry) || !in->bsd_name[0])
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;
    for (VolInfo& volume : data->volume) {
        // Compared over the full field width, so a name that is merely the beginning of another
        // does not match. The first match is changed and written at once.
        if (std::strncmp(volume.bsd_name, in->bsd_name, sizeof(volume.bsd_name)) == 0) {
            volume.isFrozen = in->isFrozen;
            return provider->qsxWritePDB(data.get());
        }
    }
    // An unknown volume is reported and not added; this method changes only volumes already in the
    // table.
    return kIOReturnNotFound;
}

IOReturn com_tessaril_driver_QSXClient::qsxUsersGet(QSXUserList* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, kListBytes))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    writeListHeader(&out->header);
    out->header.count = qsxUsedUsers(*data);
    // Role, uuid and name are copied one by one. The password field of the entry is not filled, so
    // neither salt nor hash goes out with the list.
    for (uint32_t i = 0; i < out->header.count; ++i) {
        const User& user = data->users[i];
        QSXUserEntry& entry = out->entries[i];
        entry.isAdmin = user.isAdmin;
        std::memcpy(entry.uuid, user.uuid, sizeof(entry.uuid));
        std::memcpy(entry.name, user.name, sizeof(entry.name));
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxUsersReplace(const QSXUserList* in, uint32_t inSize)
{
    if (!in || inSize != sizeof(QSXUserList))
        return kIOReturnBadArgument;
    const uint32_t count = in->header.count;
    // The count is bounded before it indexes the entries. Zero is refused, so a replacement cannot
    // leave the product without users.
    if (count == 0 || count > static_cast<uint32_t>(kQSXMaxUsers))
        return kIOReturnBadArgument;
    bool hasAdmin = false;
    for (uint32_t i = 0; i < count; ++i) {
        const QSXUserEntry& entry = in->entries[i];
        // The password field must begin with the PBKDF2 type, so this call takes finished password
        // records. A plain password belongs to qsxUserEdit, which makes the hash itself.
        if (!entry.name[0] || !fitsStoredName(entry.name) || qsxIsNullUUID(entry.uuid)
            || std::memcmp(entry.password, kPBKDF2HashType, sizeof(kPBKDF2HashType)) != 0)
            return kIOReturnBadArgument;
        // Compares each entry with the earlier ones, so two users can share neither a name nor a
        // uuid and later lookups by either stay unambiguous.
        for (uint32_t j = 0; j < i; ++j)
            if (qsxNamesEqual(in->entries[j].name, entry.name)
                || std::memcmp(in->entries[j].uuid, entry.uuid, sizeof(entry.uuid)) == 0)
                return kIOReturnBadArgument;
        hasAdmin = hasAdmin || entry.isAdmin;
    }
    if (!hasAdmin)
        return kIOReturnBadArgument;

    // Root only, as the call replaces all users and passwords at once; a product user's login does
    // not count here.
    if (IOReturn result = commonChecks(kRoot))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    // The old table is wiped whole, so a shorter list leaves no former users behind it. No stored
    // password is carried over, unlike in qsxClientPDBWrite.
    std::memset(data->users, 0, sizeof(data->users));
    data->numberOfUsers = static_cast<uint16_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const QSXUserEntry& entry = in->entries[i];
        User& user = data->users[i];
        storeName(user.name, entry.name);
        std::memcpy(user.uuid, entry.uuid, sizeof(user.uuid));
        user.isAdmin = entry.isAdmin;
        // The entry's bytes are taken over as they are, so they must have the layout of the stored
        // password: type, salt and hash.
        std::memcpy(&user.password, entry.password, sizeof(user.password));
    }
    const IOReturn result = provider->qsxWritePDB(data.get());
    if (result == kIOReturnSuccess)
        provider->removeProperty(kQSXFirstRunProperty);
    return result;
}

IOReturn com_tessaril_driver_QSXClient::qsxUserEdit(const QSXUserEntry* in, uint32_t inSize, bool add)
{
    // The password must not be blank, even for an edit that only changes the name, because the
    // hash is made anew each time.
    if (!in || inSize != sizeof(QSXUserEntry) || !in->name[0] || !fitsStoredName(in->name) || !in->password[0]
        || qsxIsNullUUID(in->uuid))
        return kIOReturnBadArgument;
    // Privilege needs the stored table (the first administrator of a new installation), so it is
    // decided after the read.
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;
    const int users = static_cast<int>(qsxUsedUsers(*data));

    // The one case that needs no login: an add to an empty table that asks for the administrator
    // role. As soon as a user is stored it no longer applies.
    const bool firstAdministrator = add && users == 0 && in->isAdmin;
    if (!firstAdministrator) {
        if (!authenticated)
            return kIOReturnNotPrivileged;
        // Managing users is an administrator's work; anyone else may only change its own password.
        if (add && !authenticatedIsAdmin)
            return kIOReturnNotPrivileged;
        // An edit by someone who is no administrator must carry the uuid that person logged in
        // with.
        if (!add && !authenticatedIsAdmin && std::memcmp(in->uuid, authenticatedUUID, sizeof(in->uuid)) != 0)
            return kIOReturnNotPrivileged;
    }

    const int match = qsxFindUserByUUID(*data, in->uuid);
    int slot;
    uint8_t isAdmin;
    if (add) {
        if (match >= 0)
            return kIOReturnBadArgument;
        if (users + 1 > kQSXMaxUsers)
            return kIOReturnNoSpace;
        slot = users;
        // The role sent matters only for the first-administrator test above. Whoever fills slot 0
        // becomes administrator, and a user added to slot 1 or later does not, even if the request
        // asks for it.
        isAdmin = slot == 0 ? 1 : 0;
    } else {
        if (match < 0)
            return kIOReturnNotFound;
        slot = match;
        // An edit keeps the stored role, so nobody can raise or drop a role through this call.
        isAdmin = data->users[slot].isAdmin;
    }
    // On an edit the user's own slot is skipped, so keeping the name is allowed. On an add the
    // slot equals the number of users, so all stored names are compared.
    for (int i = 0; i < users; ++i)
        if (i != slot && qsxNamesEqual(data->users[i].name, in->name))
            return kIOReturnBadArgument;

    User& user = data->users[slot];
    // Clears the old salt and hash as well. Only the work copy is touched, so a failure below
    // leaves the stored user as it was.
    std::memset(&user, 0, sizeof(user));
    storeName(user.name, in->name);
    std::memcpy(user.uuid, in->uuid, sizeof(user.uuid));
    user.isAdmin = isAdmin;
    std::memcpy(user.password.type, kPBKDF2HashType, sizeof(kPBKDF2HashType));
    // A new salt is drawn each time, so setting the same password again gives a different hash. It
    // has to be filled before the hash is derived from it.
    read_random(user.password.salt, sizeof(user.password.salt));
    if (!qsxDerivePasswordHash(in->password, sizeof(in->password), user.password.salt, user.password.hash))
        return kIOReturnNoMemory;
    data->numberOfUsers = static_cast<uint16_t>(add ? users + 1 : users);

    const IOReturn result = provider->qsxWritePDB(data.get());
    // Only a stored user ends the first-run mark; a failed write leaves the property for the next
    // attempt.
    if (result == kIOReturnSuccess && data->numberOfUsers > 0)
        provider->removeProperty(kQSXFirstRunProperty);
    return result;
}

IOReturn com_tessaril_driver_QSXClient::qsxUserDelete(const QSXUserEntry* in, uint32_t inSize)
{
    // Either key is enough, and the lookup below prefers the uuid when both are given.
    if (!in || inSize != sizeof(QSXUserEntry) || (qsxIsNullUUID(in->uuid) && !in->name[0]))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kAuth))
        return result;
    // Removing a user is an administrator's work.
    if (!authenticatedIsAdmin)
        return kIOReturnNotPrivileged;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    const int users = static_cast<int>(qsxUsedUsers(*data));
    const int found = qsxIsNullUUID(in->uuid) ? qsxFindUserByName(*data, in->name) : qsxFindUserByUUID(*data, in->uuid);
    if (found < 0)
        return kIOReturnNotFound;
    // An administrator cannot be deleted here, whoever asks. That also keeps the table from losing
    // its last administrator through this call.
    if (data->users[found].isAdmin)
        return kIOReturnBadArgument;
    // Closes the gap so that used entries stay at the front: with 3 users and the match at 1, slot
    // 2 moves to 1, slot 2 is cleared and the count becomes 2.
    for (int i = found; i + 1 < users; ++i)
        data->users[i] = data->users[i + 1];
    // Since a user was found there is at least one, so the start index is not negative. The loop
    // wipes the moved user's old place, hash included.
    for (int i = users - 1; i < kQSXMaxUsers; ++i)
        std::memset(&data->users[i], 0, sizeof(User));
    data->numberOfUsers = static_cast<uint16_t>(users - 1);
    return provider->qsxWritePDB(data.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxPDBGetValue(uint64_t valueID, uint64_t* value, bool fromStaticCopy)
{
    if (!value)
        return kIOReturnBadArgument;
    *value = 0;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> data;
    if (!data.ok())
        return kIOReturnNoMemory;
    // The flag picks between the static copy and the stored record, so the two answers may differ
    // after a change.
    const IOReturn read = fromStaticCopy ? provider->getStaticPDB(data.get()) : provider->qsxReadPDB(data.get(), false);
    if (read)
        return read;

    const QSXData& d = *data;
    // Each value is widened to 64 bits and returned as stored. howManyTimes, for one, is answered
    // whatever bootHow is, so a caller has to read both to know whether it applies.
    switch (valueID) {
    case QSXPDBValueVersion: *value = d.version; break;
    case QSXPDBValueBootHow: *value = d.bootHow; break;
    case QSXPDBValueHowManyTimes: *value = d.howManyTimes; break;
    case QSXPDBValueArdInfoField: *value = d.ardInfoField; break;
    case QSXPDBValueDontBadgeFrozenPartitions: *value = d.dontBadgeFrozenPartitions; break;
    case QSXPDBValueHideThawedIcon: *value = d.hideThawedIcon; break;
    case QSXPDBValueHideFrozenIcon: *value = d.hideFrozenIcon; break;
    case QSXPDBValueRestartInsteadOfLogoff: *value = d.restartInsteadOfLogoff; break;
    case QSXPDBValueCreateUserKVOnFirstRun: *value = d.createUserKVOnFirstRun; break;
    case QSXPDBValueSizeOfUserKV: *value = d.sizeOfUserKV; break;
    case QSXPDBValueCreateKVOnFirstRun: *value = d.createKVOnFirstRun; break;
    case QSXPDBValueGlobalKVSize: *value = d.globalKVSize; break;
    case QSXPDBValuePolicyInUse: *value = d.policyInUse; break;
    case QSXPDBValuePolicyChanged: *value = d.policyChanged; break;
    case QSXPDBValueRebootNeededInFrozenState: *value = d.rebootNeededInFrozenState; break;
    case QSXPDBValueMapUsersOnFirstRun: *value = d.mapUsersOnFirstRun; break;
    case QSXPDBValueLockoutUser: *value = d.lockoutUser; break;
    case QSXPDBValuePolicyEnforced: *value = d.policyEnforced; break;
    case QSXPDBValueSkipRestartWarning: *value = d.skipRestartWarning; break;
    default:
        // The reserved ids name no field.
        return kIOReturnBadArgument;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxPDBSetValue(uint64_t valueID, uint64_t value)
{
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    QSXData& d = *data;
    // Flags are stored as 0 or 1, so any nonzero value switches one on.
    const uint8_t on = value != 0 ? 1 : 0;
    switch (valueID) {
    case QSXPDBValueVersion:
    case QSXPDBValueBootHow:
    case QSXPDBValueSizeOfUserKV:
    case QSXPDBValueGlobalKVSize:
    case QSXPDBValueLockoutUser:
        // Each has its own selector, which keeps the fields that belong with it consistent.
        return kIOReturnNotWritable;
    case QSXPDBValueHowManyTimes:
        // The range is tested on the full 64-bit value before it is narrowed: 65537 cut to 16 bits
        // would look like a valid 1. Setting the count does not change bootHow.
        if (value < 1 || value > kMaxThawedCount)
            return kIOReturnBadArgument;
        d.howManyTimes = static_cast<uint16_t>(value);
        break;
    case QSXPDBValueArdInfoField:
        // Also tested before narrowing, as 260 cut to 8 bits would pass as 4.
        if (value > 4)
            return kIOReturnBadArgument;
        d.ardInfoField = static_cast<uint8_t>(value);
        break;
    case QSXPDBValueDontBadgeFrozenPartitions: d.dontBadgeFrozenPartitions = on; break;
    case QSXPDBValueHideThawedIcon: d.hideThawedIcon = on; break;
    case QSXPDBValueHideFrozenIcon: d.hideFrozenIcon = on; break;
    case QSXPDBValueRestartInsteadOfLogoff: d.restartInsteadOfLogoff = on; break;
    case QSXPDBValueCreateUserKVOnFirstRun:
    case QSXPDBValueCreateKVOnFirstRun:
    case QSXPDBValueMapUsersOnFirstRun:
        // First-run work is set up by a whole-record write; one value can only call it off.
        if (value != 0)
            return kIOReturnBadArgument;
        if (valueID == QSXPDBValueCreateUserKVOnFirstRun)
            d.createUserKVOnFirstRun = 0;
        else if (valueID == QSXPDBValueCreateKVOnFirstRun)
            d.createKVOnFirstRun = 0;
        else
            d.mapUsersOnFirstRun = 0;
        break;
    case QSXPDBValuePolicyInUse:
        if (!privileged)
            return kIOReturnNotPrivileged;
        d.policyInUse = on;
        // Switching the policy off takes its two dependent flags with it, which keeps the rule
        // that neither is set without a policy in use.
        if (!on) {
            d.policyEnforced = 0;
            d.policyChanged = 0;
        }
        break;
    // Without a policy in use the flag is stored as 0 and the call still succeeds, while the
    // enforced flag below is refused in that case.
    case QSXPDBValuePolicyChanged: d.policyChanged = on && d.policyInUse ? 1 : 0; break;
    case QSXPDBValueRebootNeededInFrozenState:
        if (!privileged)
            return kIOReturnNotPrivileged;
        // Raising the flag needs bootHow 2, the state it goes with. Clearing it is allowed in any
        // state.
        if (on && d.bootHow != 2)
            return kIOReturnNotWritable;
        d.rebootNeededInFrozenState = on;
        break;
    case QSXPDBValuePolicyEnforced:
        if (!privileged)
            return kIOReturnNotPrivileged;
        // The policy must be in use before it can be enforced, so a caller sets the two in that
        // order.
        if (on && !d.policyInUse)
            return kIOReturnNotWritable;
        d.policyEnforced = on;
        break;
    case QSXPDBValueSkipRestartWarning:
        if (!privileged)
            return kIOReturnNotPrivileged;
        d.skipRestartWarning = on;
        break;
    default:
        return kIOReturnBadArgument;
    }

    // Each accepted value ends in this one write, even if it equals the stored one. If it fails,
    // the registry properties are left alone.
    if (IOReturn result = provider->qsxWritePDB(data.get()))
        return result;
    // Remote-management clients read the policy from the registry, not from the record.
    if (!d.policyInUse) {
        // This part runs after any accepted value, not only a policy one, so the properties are
        // brought in line with the record each time.
        provider->removeProperty(kQSXCloudProperty);
        provider->removeProperty(kQSXCloudEnforcedProperty);
    } else {
        provider->setProperty(kQSXCloudProperty, true);
        // While a policy is in use this property is present either way, false when not enforced;
        // it is removed only together with the other one.
        provider->setProperty(kQSXCloudEnforcedProperty, d.policyEnforced != 0);
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxKeepvaultsGet(QSXKeepvaultList* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, kListBytes))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    writeListHeader(&out->header);
    // A reference to the count in the header, so each count++ below both picks the next entry and
    // updates the number the caller reads.
    uint32_t& count = out->header.count;
    // The global Keepvault has no slot in the per-user table, only a flag and a size, so its entry
    // is built here and comes first.
    if (data->hasGlbKeepvault) {
        QSXKeepvaultEntry& entry = out->entries[count++];
        std::memcpy(entry.name, kGlobalKeepvaultName, sizeof(entry.name));
        entry.isGlobal = 1;
        entry.sizeInMB = data->globalKVSize;
    }
    for (const UsrKvSpc& keepvault : data->userKeepvault) {
        // Skipped slots leave no gap in the answer, so unlike in the volume list a position says
        // nothing about the table slot. An entry with a name but size 0 is left out too.
        if (!keepvault.name[0] || keepvault.sizeInMB == 0)
            continue;
        QSXKeepvaultEntry& entry = out->entries[count++];
        std::memcpy(entry.name, keepvault.name, sizeof(entry.name));
        entry.sizeInMB = keepvault.sizeInMB;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxKeepvaultAdd(const QSXKeepvaultEntry* in, uint32_t inSize)
{
    if (IOReturn result = checkKeepvaultRequest(in, inSize, true))
        return result;
    // Tested for the add alone, because only there is the name stored; resize and delete just look
    // it up.
    if (!fitsStoredName(in->name))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    if (in->isGlobal) {
        // There is one global Keepvault at most. A second add is refused and does not change its
        // size, which is the work of the resize.
        if (data->hasGlbKeepvault)
            return kIOReturnBadArgument;
        data->hasGlbKeepvault = 1;
        data->globalKVSize = in->sizeInMB;
    } else {
        // Looked up before a free slot is sought, so a name already present in a full table is
        // answered as a bad argument and not as lack of space.
        if (findKeepvault(*data, in->name) >= 0)
            return kIOReturnBadArgument;
        UsrKvSpc* free = nullptr;
        // Takes the first slot with a blank name, which refills the gaps qsxKeepvaultDelete
        // leaves.
        for (UsrKvSpc& keepvault : data->userKeepvault) {
            if (!keepvault.name[0]) {
                free = &keepvault;
                break;
            }
        }
        if (!free)
            return kIOReturnNoSpace;
        storeName(free->name, in->name);
        free->sizeInMB = in->sizeInMB;
    }
    return provider->qsxWritePDB(data.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxKeepvaultResize(const QSXKeepvaultEntry* in, uint32_t inSize)
{
    if (IOReturn result = checkKeepvaultRequest(in, inSize, true))
        return result;
    if (IOReturn result = commonChecks(kAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    // The request checks have tied the flag to the reserved name, so the flag alone decides
    // between the global fields and the table.
    if (in->isGlobal) {
        if (!data->hasGlbKeepvault)
            return kIOReturnNotFound;
        // Only the size in the record changes; name and slot stay as they are.
        data->globalKVSize = in->sizeInMB;
    } else {
        const int found = findKeepvault(*data, in->name);
        if (found < 0)
            return kIOReturnNotFound;
        data->userKeepvault[found].sizeInMB = in->sizeInMB;
    }
    return provider->qsxWritePDB(data.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxKeepvaultDelete(const QSXKeepvaultEntry* in, uint32_t inSize)
{
    // The size is not tested, so a caller can delete by name and the global flag alone.
    if (IOReturn result = checkKeepvaultRequest(in, inSize, false))
        return result;
    if (IOReturn result = commonChecks(kAuth))
        return result;
    QSXWorkRecord<QSXData> data;
    if (IOReturn result = qsxReadStored(provider, data, false))
        return result;

    if (in->isGlobal) {
        if (!data->hasGlbKeepvault)
            return kIOReturnNotFound;
        // Flag and size are cleared together, so a later add starts from an empty state and no old
        // size is reported.
        data->hasGlbKeepvault = 0;
        data->globalKVSize = 0;
    } else {
        const int found = findKeepvault(*data, in->name);
        if (found < 0)
            return kIOReturnNotFound;
        // The slot is emptied in place and the others are not moved up, unlike in the user table.
        // Zeroing the name is what marks it free for findKeepvault and for the next add.
        std::memset(&data->userKeepvault[found], 0, sizeof(UsrKvSpc));
    }
    return provider->qsxWritePDB(data.get());
}
