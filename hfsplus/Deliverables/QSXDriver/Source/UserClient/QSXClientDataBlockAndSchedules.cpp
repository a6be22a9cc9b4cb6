// The methods of the status query, the data block, the schedules and the maintenance window.
#include "QSXBootState.h"
#include "QSXClient.h"
#include "QSXClientWork.h"
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include <cstring>

namespace {

// The day mask is tested as a plain range. Masks 0 and 1 fall below it, and 254, the top value, is
// bits 1 to 7 all set, so 255 and anything wider is refused too.
constexpr std::uint16_t kMinDayMask = 2;
constexpr std::uint16_t kMaxDayMask = 254;
// These bounds apply only to a nonzero warning time, because isValidScheduleItem accepts 0 on its
// own.
constexpr std::uint16_t kMinWarningMinutes = 5;
constexpr std::uint16_t kMaxWarningMinutes = 999;
// bootHow has three accepted values: 0 is frozen, 1 is thawed for a counted number of restarts
// held in howManyTimes, and 2 is thawed until changed.
constexpr std::uint32_t kMaxBootHow = 2;
constexpr std::uint32_t kBootThawedFor = 1;
constexpr std::uint32_t kBootThawed = 2;
constexpr std::uint16_t kMaxThawedRestarts = 99;
constexpr std::uint8_t kMaxArdInfoField = 4;

// Only the range of each part is tested, not the order of the two times, so an item from 22:00 to
// 06:00 passes. The parts are unsigned, so no lower bound is needed.
bool timesInRange(std::uint8_t startHour, std::uint8_t startMinute, std::uint8_t endHour, std::uint8_t endMinute)
{
    return startHour <= 23 && endHour <= 23 && startMinute <= 59 && endMinute <= 59;
}

bool dayMaskInRange(std::uint16_t mask) { return mask >= kMinDayMask && mask <= kMaxDayMask; }

// What every stored schedule item must satisfy, whichever method stores it.
bool isValidScheduleItem(const QSXScheduleItem& item)
{
    // Both keys are required because later calls depend on them: the edit finds an item by uuid,
    // and the delete reads a null uuid as a request to search by name.
    if (qsxIsNullUUID(item.uuid) || item.name[0] == 0)
        return false;
    if (!dayMaskInRange(item.dayOfWeek))
        return false;
    if (!timesInRange(item.startHour, item.startMinute, item.endHour, item.endMinute))
        return false;
    // A warning time is either 0 or between 5 and 999 minutes, so 1 to 4 are refused while 0
    // passes.
    return item.warningMinutes == 0
        || (item.warningMinutes >= kMinWarningMinutes && item.warningMinutes <= kMaxWarningMinutes);
}

// Two items of one block share neither a name nor a uuid: either would make one of them unreachable.
bool itemsClash(const QSXScheduleItem& a, const QSXScheduleItem& b)
{
    return qsxNamesEqual(a.name, b.name) || std::memcmp(a.uuid, b.uuid, sizeof(a.uuid)) == 0;
}

// Only the four bytes of the type are compared, not the salt or hash. The empty type has a meaning
// of its own in qsxClientPDBWrite: it asks for the stored password of that user to be kept.
bool isKnownPasswordType(const QSXPassword& password)
{
    return std::memcmp(password.type, kEmptyHashType, 4) == 0 || std::memcmp(password.type, kPBKDF2HashType, 4) == 0;
}

// The whole-record write's own tests of the record sent, before anything is read.
bool isAcceptableRecord(const QSXData& record)
{
    // The version must match exactly. There is no conversion here, so a record with another layout
    // version is turned away before any other field is read.
    if (record.version != kQSXDataVersion)
        return false;
    if (record.bootHow > kMaxBootHow)
        return false;
    // The restart count is tested only when bootHow is 1. With 0 or 2 it plays no part, and
    // whatever it holds is let through.
    if (record.bootHow == kBootThawedFor && (record.howManyTimes < 1 || record.howManyTimes > kMaxThawedRestarts))
        return false;
    // This bound must come before the loop, which uses the count to index the fixed users array.
    if (record.numberOfUsers > kQSXMaxUsers)
        return false;
    bool hasAdmin = false;
    // Only the counted entries are tested. The ones past the count may hold anything, since
    // qsxClientPDBWrite clears them before storing.
    for (unsigned i = 0; i < record.numberOfUsers; ++i) {
        const User& user = record.users[i];
        if (user.name[0] == 0 || qsxIsNullUUID(user.uuid) || !isKnownPasswordType(user.password))
            return false;
        hasAdmin = hasAdmin || user.isAdmin != 0;
    }
    // A table with users needs at least one administrator. An empty table passes here, because
    // whether it is allowed depends on the stored record, which only the caller has.
    if (record.numberOfUsers > 0 && !hasAdmin)
        return false;
    if (record.ardInfoField > kMaxArdInfoField)
        return false;
    // Start-up turns each Keepvault name into a file name in the Keepvaults folder; a name it would
    // refuse there is refused here, before it is stored.
    for (const UsrKvSpc& keepvault : record.userKeepvault) {
        // An entry counts as free only if its size is 0 and all bytes of its name are 0. A size of
        // 500 with a blank name is therefore not free, and has to pass the name test like a used
        // entry.
        bool free = keepvault.sizeInMB == 0;
        for (char c : keepvault.name)
            free = free && c == 0;
        if (!free && !qsxIsUsableKeepvaultName(keepvault.name))
            return false;
    }
    return true;
}

// Whether the record sent leaves the product users as they are stored: same count, same names,
// uuids and roles, every password kept.
bool keepsUsers(const QSXData& sent, const QSXData& stored)
{
    if (sent.numberOfUsers != qsxUsedUsers(stored))
        return false;
    // Users are compared position by position, so the same two users sent in the opposite order
    // count as a change. Roles are compared as yes or no, so two different nonzero values are
    // equal.
    for (unsigned i = 0; i < sent.numberOfUsers; ++i) {
        const User& mine = sent.users[i];
        const User& theirs = stored.users[i];
        if (!qsxNamesEqual(mine.name, theirs.name) || std::memcmp(mine.uuid, theirs.uuid, sizeof(mine.uuid)) != 0
            || (mine.isAdmin != 0) != (theirs.isAdmin != 0))
            return false;
        // Any type but the empty one counts as a new password, even if the hash sent equals the
        // stored one.
        if (std::memcmp(mine.password.type, kEmptyHashType, 4) != 0)
            return false;
    }
    return true;
}

// The record's maintenance window has begun and the machine runs thawed for it.
bool windowBegunWhileThawed(const QSXData& record)
{
    const QSXMaintenance& window = record.maintenance;
    // The clock is compared with the start of the window here, and a machine thawed for a number
    // of restarts (bootHow 1) does not qualify.
    return qsxWindowValid(window) && window.start <= qsxCalendarSeconds() && record.bootHow == kBootThawed;
}

// Joins a flag with a condition and brings it down to 0 or 1: both(7, true) is 1 and both(7,
// false) is 0.
std::uint8_t both(std::uint8_t a, bool b) { return a != 0 && b ? 1 : 0; }

// A whole record read straight into the caller's buffer on its way out: nothing of a failed read is
// left in it, and no salt or hash ever leaves the driver.
IOReturn answerRecord(QSXData* out, IOReturn read)
{
    // The read has already run when this is called, as its result is the second argument. A failed
    // one may have filled part of the buffer, hence the wipe of the whole record.
    if (read) {
        std::memset(out, 0, sizeof(QSXData));
        return read;
    }
    // The loop covers the whole array and not just the counted users, so password bytes left in an
    // unused entry are blanked as well.
    for (User& user : out->users)
        std::memset(&user.password, 0, sizeof(user.password));
    return kIOReturnSuccess;
}

} // namespace

// --- status and whole records ---

IOReturn com_tessaril_driver_QSXClient::qsxStatus(uint64_t query, uint64_t* reply)
{
    if (!reply)
        return kIOReturnBadArgument;
    *reply = 0;
    // The reply is already 0 at this point. For the freeze query 0 is no valid answer, but for the
    // maintenance query it is, so a caller must look at the return code before the reply.
    if (query != kQSXStatusQueryFreezeState && query != kQSXStatusQueryMaintenance)
        return kIOReturnBadArgument;
    // kIOReturnSuccess is 0, so this form, used throughout, returns on any error and falls through
    // on success.
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> status;
    if (!status.ok())
        return kIOReturnNoMemory;
    // The answer comes from the static copy, not from a read of the stored record.
    if (IOReturn result = provider->getStaticPDB(status.get()))
        return result;

    // The freeze query answers 2 when bootHow is 1 or 2, and 1 otherwise. The maintenance query
    // answers 1 only if the window has begun, bootHow is 2 and inMaintenanceMode is set; a window
    // that has begun is not enough alone.
    if (query == kQSXStatusQueryFreezeState) {
        *reply = status->bootHow == kBootThawedFor || status->bootHow == kBootThawed ? 2 : 1;
    } else {
        *reply = windowBegunWhileThawed(*status) && status->inMaintenanceMode != 0 ? 1 : 0;
    }
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleRead(QSXSchedule* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, sizeof(QSXSchedule)))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    // The provider reads straight into the caller's buffer, so a failure wipes it rather than
    // handing back half a block.
    if (IOReturn result = provider->qsxScheduleRead(out)) {
        std::memset(out, 0, sizeof(QSXSchedule));
        return result;
    }
    // The count handed out is the one qsxUsedSchedules works out, the same figure the get, add,
    // edit and delete methods use as their limit.
    out->numberOfSchedules = static_cast<std::uint16_t>(qsxUsedSchedules(*out));
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleWrite(const QSXSchedule* in, uint32_t inSize)
{
    // The size must be exact, because the whole structure is read through the pointer afterwards.
    if (!in || inSize != sizeof(QSXSchedule))
        return kIOReturnBadArgument;
    // Root alone is not enough for the whole block: it must come from a product user.
    if (IOReturn result = commonChecks(kAuth))
        return result;
    // The count is bounded before it drives the loops below, which index the fixed schedules
    // array.
    if (in->version != kQSXDataVersion || in->numberOfSchedules > kQSXMaxSchedules)
        return kIOReturnBadArgument;
    // The same rules as one item at a time, so the block never holds what kQSXScheduleAdd would refuse.
    for (unsigned i = 0; i < in->numberOfSchedules; ++i) {
        const QSXScheduleItem& item = in->schedules[i];
        if (!isValidScheduleItem(item))
            return kIOReturnBadArgument;
        // Each item is compared with those before it, so each pair is tested once: for three items
        // that is 1 with 0, then 2 with 0 and 2 with 1.
        for (unsigned j = 0; j < i; ++j)
            if (itemsClash(in->schedules[j], item))
                return kIOReturnBadArgument;
    }
    QSXWorkRecord<QSXSchedule> block;
    if (!block.ok())
        return kIOReturnNoMemory;
    // The caller's block is const and stays untouched; the provider is given the work copy.
    std::memcpy(block.get(), in, sizeof(QSXSchedule));
    return provider->qsxScheduleWrite(block.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxClientPDBRead(QSXData* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, sizeof(QSXData)))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    // The record, password hashes included, lands in the caller's buffer first and answerRecord
    // blanks them afterwards. Any new return placed between the read and that call would let them
    // out.
    return answerRecord(out, provider->qsxReadPDB(out, false));
}

IOReturn com_tessaril_driver_QSXClient::qsxClientPDBStatus(QSXData* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, sizeof(QSXData)))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    // Same road as qsxClientPDBRead, but the record comes from the static copy; the password
    // fields are blanked in the same way.
    return answerRecord(out, provider->qsxReadStaticPDB(out));
}

IOReturn com_tessaril_driver_QSXClient::qsxClientPDBWrite(const QSXData* in, uint32_t inSize)
{
    if (!in || inSize != sizeof(QSXData))
        return kIOReturnBadArgument;
    // This lets in root and any product user. What a user who is no administrator may change is
    // decided further down, since it takes the stored record to tell.
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXData> record;
    QSXWorkRecord<QSXData> stored;
    if (!record.ok() || !stored.ok())
        return kIOReturnNoMemory;
    // The copy is made before the tests, so what isAcceptableRecord approves is the same memory
    // that is later completed and written.
    std::memcpy(record.get(), in, sizeof(QSXData));
    if (!isAcceptableRecord(*record))
        return kIOReturnBadArgument;
    if (IOReturn result = provider->qsxReadPDB(stored.get(), true))
        return result;

    // Once users are stored, a write cannot empty the table. Sending none is accepted only while
    // none are stored.
    if (qsxUsedUsers(*stored) > 0 && record->numberOfUsers == 0)
        return kIOReturnBadArgument;
    // Only root or an administrator changes who the product users are and what their passwords are.
    if (!privileged && !authenticatedIsAdmin && !keepsUsers(*record, *stored))
        return kIOReturnNotPrivileged;

    // What the driver owns stays as stored.
    std::memcpy(record->reserved188, stored->reserved188, sizeof(record->reserved188));
    record->reserved660 = stored->reserved660;
    record->reserved668 = stored->reserved668;
    record->reserved669 = stored->reserved669;
    record->reserved680 = stored->reserved680;
    record->reserved684 = stored->reserved684;
    record->reserved707 = stored->reserved707;
    // None of these fields can be changed by a whole-record write. The policy flags and
    // skipRestartWarning are set one by one in qsxPDBSetValue, and scriptHasRun by
    // qsxScheduleScriptHasRun.
    record->firstRun = stored->firstRun;
    record->scriptHasRun = stored->scriptHasRun;
    record->policyInUse = stored->policyInUse;
    record->policyEnforced = stored->policyEnforced;
    record->skipRestartWarning = stored->skipRestartWarning;
    // The window sent is dropped, as qsxSetMaintenance is the way to set one. This copy must stay
    // ahead of the test below that zeroes start and end, or it would bring the ended window back.
    record->maintenance = stored->maintenance;

    // Flags a whole-record write may clear but never raise on its own.
    const bool thawedStays = stored->bootHow == kBootThawed && record->bootHow == kBootThawed;
    // The lockout survives only if bootHow is 2 both before and after. Stored lockout 1 with a
    // change from 2 to 1 gives 0, and a lockout sent by the caller is ignored.
    record->lockoutUser = both(stored->lockoutUser, thawedStays);
    record->rebootNeededInFrozenState = both(stored->rebootNeededInFrozenState, record->bootHow == kBootThawed);
    // Here the value sent counts, but only while the stored record has a policy in use; without
    // one the flag becomes 0.
    record->policyChanged = both(record->policyChanged, stored->policyInUse != 0);
    // A first-run flag stays 1 only if it is set in both records: stored 1 and sent 0 clears it,
    // stored 0 and sent 1 leaves it 0.
    record->createKVOnFirstRun = both(record->createKVOnFirstRun, stored->createKVOnFirstRun != 0);
    record->createUserKVOnFirstRun = both(record->createUserKVOnFirstRun, stored->createUserKVOnFirstRun != 0);
    record->mapUsersOnFirstRun = both(record->mapUsersOnFirstRun, stored->mapUsersOnFirstRun != 0);
    record->tagUserKeepvaultWithIcon = 0;
    record->invalidVolumes = 0;

    // Leaving the thawed state ends a window that is running.
    if (qsxWindowOpen(stored->maintenance, qsxCalendarSeconds()) && stored->bootHow == kBootThawed
        && record->bootHow != kBootThawed) {
        // A start and end of 0 stand for no window, the same form qsxSetMaintenance uses to clear
        // one.
        record->maintenance.start = 0;
        record->maintenance.end = 0;
    }

    for (unsigned i = 0; i < record->numberOfUsers; ++i) {
        User& user = record->users[i];
        if (std::memcmp(user.password.type, kEmptyHashType, 4) != 0)
            continue;
        // The stored password is looked up by uuid and not by position, so a privileged caller may
        // reorder users and each keeps the right one. A uuid that is not stored has no password to
        // keep, so a new user must arrive with a hash.
        const int kept = qsxFindUserByUUID(*stored, user.uuid);
        if (kept < 0)
            return kIOReturnBadArgument;
        user.password = stored->users[kept].password;
    }
    // Entries past the count hold nothing, whatever was sent in them.
    for (unsigned i = record->numberOfUsers; i < kQSXMaxUsers; ++i)
        std::memset(&record->users[i], 0, sizeof(User));

    if (IOReturn result = provider->qsxWritePDB(record.get()))
        return result;
    // The property goes only after the write has succeeded and only if the record has users, so a
    // failed write leaves it in place.
    if (record->numberOfUsers > 0)
        provider->removeProperty(kQSXFirstRunProperty);
    return kIOReturnSuccess;
}

// --- the maintenance window ---

IOReturn com_tessaril_driver_QSXClient::qsxSetMaintenance(const QSXMaintenance* in, uint32_t inSize)
{
    if (!in || inSize != sizeof(QSXMaintenance))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kRoot))
        return result;
    // Work goes on in a local copy, because the clearing branch changes fields and the input is
    // const.
    QSXMaintenance window = *in;
    // Two zeros ask for the window to be cleared. If only one of them is 0 it is still treated as
    // a new window, and the order test below refuses it.
    if (window.start != 0 || window.end != 0) {
        // The start must lie strictly in the future and before the end. At time 1000 a start of
        // 1000 is refused, and so is a window whose start equals its end.
        if (!(qsxCalendarSeconds() < window.start && window.start < window.end))
            return kIOReturnBadArgument;
        if (!dayMaskInRange(window.dayOfWeek)
            || !timesInRange(window.startHour, window.startMinute, window.endHour, window.endMinute))
            return kIOReturnBadArgument;
        QSXWorkRecord<QSXSchedule> schedules;
        if (IOReturn result = qsxReadStored(provider, schedules))
            return result;
        // The window must be one an active schedule asks for.
        bool matched = false;
        for (unsigned i = 0; i < qsxUsedSchedules(*schedules) && !matched; ++i) {
            const QSXScheduleItem& item = schedules->schedules[i];
            // Day mask and all four time parts must be equal; the name and uuid of the item play
            // no part. An inactive item does not count, so after qsxDeactivateAllSchedules no new
            // window can be set until an item is active again.
            matched = item.active && item.dayOfWeek == window.dayOfWeek && item.startHour == window.startHour
                && item.startMinute == window.startMinute && item.endHour == window.endHour
                && item.endMinute == window.endMinute;
        }
        if (!matched)
            return kIOReturnBadArgument;
    } else {
        // The caller's day and time parts are dropped when clearing, so no leftovers of a window
        // are stored beside a zero start and end.
        window.dayOfWeek = 0;
        window.startHour = 0;
        window.startMinute = 0;
        window.endHour = 0;
        window.endMinute = 0;
    }
    return provider->qsxSetMaintenance(&window);
}

IOReturn com_tessaril_driver_QSXClient::qsxGetMaintenance(QSXMaintenance* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, sizeof(QSXMaintenance)))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXData> stored;
    // The whole record is read into a work buffer and only its window is copied out, so the users
    // and their hashes do not reach the caller.
    if (IOReturn result = qsxReadStored(provider, stored, true))
        return result;
    *out = stored->maintenance;
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleScriptHasRun()
{
    if (IOReturn result = commonChecks(kRoot))
        return result;
    QSXWorkRecord<QSXData> record;
    if (!record.ok())
        return kIOReturnNoMemory;
    if (IOReturn result = provider->getStaticPDB(record.get()))
        return result;
    // The decision rests on the static copy. Outside a begun window on a thawed machine the flag
    // cannot be set.
    if (!windowBegunWhileThawed(*record))
        return kIOReturnNotWritable;
    // The stored record replaces the static copy in the same buffer before the change. Writing
    // back the static copy instead would overwrite stored fields that have changed since it was
    // taken.
    if (IOReturn result = provider->qsxReadPDB(record.get(), true))
        return result;
    record->scriptHasRun = 1;
    if (IOReturn result = provider->qsxWritePDB(record.get()))
        return result;
    // Set last, so the registry does not announce a flag that failed to be stored.
    provider->setProperty(kQSXScriptHasRunProperty, true);
    return kIOReturnSuccess;
}

// --- schedule items ---

IOReturn com_tessaril_driver_QSXClient::qsxDeactivateAllSchedules()
{
    if (IOReturn result = commonChecks(kRoot))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (IOReturn result = qsxReadStored(provider, block))
        return result;
    block->numberOfSchedules = static_cast<std::uint16_t>(qsxUsedSchedules(*block));
    // The items keep their places, names and times; only the active mark is cleared, so an edit
    // can switch one on again.
    for (unsigned i = 0; i < block->numberOfSchedules; ++i)
        block->schedules[i].active = 0;
    return provider->qsxScheduleWrite(block.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleGet(uint64_t index, QSXScheduleItem* out, uint32_t* outSize)
{
    if (IOReturn result = qsxPrepareOutput(out, outSize, sizeof(QSXScheduleItem)))
        return result;
    if (IOReturn result = commonChecks(kAny))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (IOReturn result = qsxReadStored(provider, block))
        return result;
    // The full 64-bit index is compared before it is used. With three items, 0 to 2 answer and 3
    // gives not found, so a caller can count up until that result.
    if (index >= qsxUsedSchedules(*block))
        return kIOReturnNotFound;
    *out = block->schedules[index];
    return kIOReturnSuccess;
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleAdd(const QSXScheduleItem* in, uint32_t inSize)
{
    // The order of these tests matters: the pointer and the size are settled before the item is
    // read.
    if (!in || inSize != sizeof(QSXScheduleItem) || !isValidScheduleItem(*in))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (IOReturn result = qsxReadStored(provider, block))
        return result;
    const unsigned used = qsxUsedSchedules(*block);
    if (used >= kQSXMaxSchedules)
        return kIOReturnNoSpace;
    // A clash with a stored item is refused and not taken as an update; changing an existing item
    // is the work of qsxScheduleEdit.
    for (unsigned i = 0; i < used; ++i)
        if (itemsClash(block->schedules[i], *in))
            return kIOReturnBadArgument;
    // Used items sit at the front without gaps, so the count is also the index of the first free
    // slot: with 2 used, the item goes to slot 2 and the count becomes 3.
    block->schedules[used] = *in;
    block->numberOfSchedules = static_cast<std::uint16_t>(used + 1);
    return provider->qsxScheduleWrite(block.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleEdit(const QSXScheduleItem* in, uint32_t inSize)
{
    if (!in || inSize != sizeof(QSXScheduleItem) || !isValidScheduleItem(*in))
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (IOReturn result = qsxReadStored(provider, block))
        return result;
    const unsigned used = qsxUsedSchedules(*block);
    // The value of used doubles as "not found", since no valid index reaches it. The loop stops at
    // the first match.
    unsigned match = used;
    for (unsigned i = 0; i < used && match == used; ++i)
        if (std::memcmp(block->schedules[i].uuid, in->uuid, sizeof(in->uuid)) == 0)
            match = i;
    if (match == used)
        return kIOReturnNotFound;
    // The item's own slot is skipped, or an edit that keeps its name would clash with itself. The
    // uuid needs no such test, as the item was found by it and keeps it.
    for (unsigned i = 0; i < used; ++i)
        if (i != match && qsxNamesEqual(block->schedules[i].name, in->name))
            return kIOReturnBadArgument;
    // The item is replaced as a whole, its active mark included, so the caller must send all
    // fields and not just the changed ones.
    block->schedules[match] = *in;
    block->numberOfSchedules = static_cast<std::uint16_t>(used);
    return provider->qsxScheduleWrite(block.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleDelete(const QSXScheduleItem* in, uint32_t inSize)
{
    if (!in || inSize != sizeof(QSXScheduleItem))
        return kIOReturnBadArgument;
    // The uuid wins if one is given, and the name is then ignored even if it belongs to another
    // item. The name is used only with a null uuid, so the full item rules are not applied to this
    // request.
    const bool byUUID = !qsxIsNullUUID(in->uuid);
    if (!byUUID && in->name[0] == 0)
        return kIOReturnBadArgument;
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (IOReturn result = qsxReadStored(provider, block))
        return result;
    const unsigned used = qsxUsedSchedules(*block);
    unsigned match = used;
    for (unsigned i = 0; i < used && match == used; ++i) {
        const QSXScheduleItem& item = block->schedules[i];
        if (byUUID ? std::memcmp(item.uuid, in->uuid, sizeof(in->uuid)) == 0 : qsxNamesEqual(item.name, in->name))
            match = i;
    }
    if (match == used)
        return kIOReturnNotFound;
    // Later items move down to close the gap. With 4 used and a match at 1, slot 2 goes to 1 and 3
    // to 2; the bound keeps the last step from reading past the used items.
    for (unsigned i = match; i + 1 < used; ++i)
        block->schedules[i] = block->schedules[i + 1];
    // Clears the stale double of the last item and everything behind it. A match was found, so
    // used is at least 1 and the subtraction cannot wrap.
    for (unsigned i = used - 1; i < kQSXMaxSchedules; ++i)
        std::memset(&block->schedules[i], 0, sizeof(QSXScheduleItem));
    block->numberOfSchedules = static_cast<std::uint16_t>(used - 1);
    return provider->qsxScheduleWrite(block.get());
}

IOReturn com_tessaril_driver_QSXClient::qsxScheduleDeleteAll()
{
    if (IOReturn result = commonChecks(kRootOrAuth))
        return result;
    QSXWorkRecord<QSXSchedule> block;
    if (!block.ok())
        return kIOReturnNoMemory;
    // Nothing is read first, so this works whatever the stored block holds. Only the version is
    // filled in, which relies on the work record starting out zeroed.
    block->version = kQSXDataVersion;
    return provider->qsxScheduleWrite(block.get());
}
