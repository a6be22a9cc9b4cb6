// The boot-state rules over the stored records.
#include "QSXBootState.h"

#include <cstring>

// Decides how a machine starts from a stored QSXData record and the clock value passed in. The
// functions judge a record, repair it, settle its maintenance window and derive status, working on
// the caller's structs without locks or I/O. bootHow steers them: 0 is reported as frozen, 1 is
// counted down through howManyTimes, and 2 together with inMaintenanceMode marks a maintenance
// start. A window needs a nonzero start before its end, so zero in both fields stands for no
// window.
bool qsxWindowValid(const QSXMaintenance& w) { return w.start != 0 && w.start < w.end; }

// The end is exclusive: with start 100 and end 200, a now of 100 or 199 is inside and 200 is
// outside.
bool qsxWindowOpen(const QSXMaintenance& w, std::uint32_t now) { return qsxWindowValid(w) && w.start <= now && now < w.end; }

namespace {

bool windowValid(const QSXMaintenance& w) { return qsxWindowValid(w); }

// Leaves bootHow alone, so a caller that wants the machine frozen again must set that itself. The
// zeroed start and end are what qsxHandleMaintenance later tests to retire schedules.
void clearWindow(QSXData* data)
{
    data->maintenance.start = 0;
    data->maintenance.end = 0;
    data->inMaintenanceMode = 0;
    data->scriptHasRun = 0;
}

bool itemMatchesWindow(const QSXScheduleItem& item, const QSXMaintenance& w)
{
    return item.active && item.dayOfWeek == w.dayOfWeek && item.startHour == w.startHour
        && item.startMinute == w.startMinute && item.endHour == w.endHour && item.endMinute == w.endMinute;
}

// Opens maintenance for the first active schedule equal to the window; answers whether one matched.
bool openMatchingSchedule(QSXData* data, QSXSchedule* schedules)
{
    if (!schedules)
        return false;
    // A damaged count must not walk past the ten slots; the clamped count is what gets stored.
    if (schedules->numberOfSchedules > kQSXMaxSchedules)
        schedules->numberOfSchedules = kQSXMaxSchedules;
    int matched = -1;
    for (int i = 0; i < schedules->numberOfSchedules && matched < 0; ++i) {
        if (itemMatchesWindow(schedules->schedules[i], data->maintenance))
            matched = i;
    }
    if (matched < 0)
        return false;
    // Runs over the whole array, not just the stored count, so an old inMaintenance mark in any
    // slot is dropped.
    for (int i = 0; i < kQSXMaxSchedules; ++i)
        schedules->schedules[i].inMaintenance = (i == matched) ? 1 : 0;
    data->bootHow = 2;
    data->inMaintenanceMode = 1;
    return true;
}

bool allZero(const void* bytes, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (std::size_t i = 0; i < size; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// A name the product wrote: no control character before the first NUL, nothing but NULs after it.
bool plausibleName(const char (&name)[32])
{
    std::size_t i = 0;
    for (; i < sizeof(name) && name[i] != 0; ++i) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed and
        // would fail as a control character.
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    // For "bob" i is 3 and the other 29 bytes must be zero. A name filling all 32 bytes leaves a
    // size of 0, which allZero accepts.
    return allZero(name + i, sizeof(name) - i);
}

bool knownPasswordType(const std::uint8_t (&type)[4])
{
    return std::memcmp(type, kPBKDF2HashType, 4) == 0 || std::memcmp(type, kMD5HashType, 4) == 0
        || std::memcmp(type, kEmptyHashType, 4) == 0;
}

} // namespace

// Stops at the first fault found and hands its label out through why, which may be null; a
// plausible record sets it to null.
bool qsxRecordPlausible(const QSXData& data, const char** why)
{
    const char* broken = nullptr;
    if (data.version != kQSXDataVersion)
        broken = "version";
    else if (data.numberOfUsers > kQSXMaxUsers)
        broken = "user count";
    // Skipped when the version or user count already failed, so numberOfUsers is within range
    // here.
    for (int i = 0; !broken && i < kQSXMaxUsers; ++i) {
        const User& user = data.users[i];
        if (i >= data.numberOfUsers) {
            if (!allZero(&user, sizeof(user)))
                broken = "unused user slot";
        } else if (!plausibleName(user.name)) {
            broken = "user name";
        } else if (!knownPasswordType(user.password.type)) {
            broken = "password type";
        }
    }
    if (why)
        *why = broken;
    return !broken;
}

QSXData qsxFallbackRecord()
{
    QSXData data {};
    data.version = kQSXDataVersion;
    data.bootHow = 0;
    data.howManyTimes = 1;
    return data;
}

// Out-of-range values fall back to a frozen start and a single count: bootHow 3 becomes 0, and
// howManyTimes 0 or 100 becomes 1.
void qsxCorrectBootFields(QSXData* data)
{
    if (data->bootHow >= 3)
        data->bootHow = 0;
    if (data->howManyTimes < 1 || data->howManyTimes > 99)
        data->howManyTimes = 1;
}

void qsxHandleMaintenance(QSXData* data, QSXSchedule* schedules, std::uint32_t now)
{
    // A reference, not a copy: the schedule step at the end must see the zeros that clearWindow
    // writes.
    QSXMaintenance& w = data->maintenance;
    if (windowValid(w) && w.start <= now && now < w.end) {
        switch (data->bootHow) {
        case 2:
            // A thawed machine inside a window that it did not start in maintenance keeps no window.
            if (data->inMaintenanceMode == 0)
                clearWindow(data);
            break;
        case 0:
            if (!openMatchingSchedule(data, schedules))
                clearWindow(data);
            break;
        case 1:
            clearWindow(data);
            break;
        default:
            break;
        }
    } else if (windowValid(w) && now >= w.end) {
        // Must come before clearWindow, which zeroes inMaintenanceMode. A thawed start outside
        // maintenance keeps bootHow 2.
        if (data->inMaintenanceMode == 1 && data->bootHow == 2)
            data->bootHow = 0;
        clearWindow(data);
    } else {
        // Reached for an invalid window and for a valid one that has not begun, such as start 500
        // with now 400.
        clearWindow(data);
    }

    if (schedules && w.start == 0 && w.end == 0) {
        // The window that ran is over: a once-only schedule has had its run.
        for (QSXScheduleItem& item : schedules->schedules) {
            if (item.inMaintenance)
                item.active = (item.active && !item.onceOnly) ? 1 : 0;
            item.inMaintenance = 0;
        }
    }
}

void qsxCorrectRemainingFields(QSXData* data)
{
    // Makes the next qsxReadPDB that does not keep the volume table call addRemoveVolumes, once
    // this record has been stored.
    data->invalidVolumes = 1;
    if (data->bootHow != 2) {
        data->lockoutUser = 0;
        if (data->bootHow == 0)
            data->rebootNeededInFrozenState = 0;
    }
    data->policyEnforced = (data->policyEnforced && data->policyInUse) ? 1 : 0;
    data->policyChanged = (data->policyChanged && data->policyInUse) ? 1 : 0;
    if (data->sizeOfUserKV == 0)
        data->createUserKVOnFirstRun = 0;
    if (data->globalKVSize == 0)
        data->createKVOnFirstRun = 0;
    if (data->ardInfoField >= 5)
        data->ardInfoField = 0;
    data->firstRun = 0;
    // There are four user slots; a larger count would send every reader of the users past them.
    if (data->numberOfUsers > kQSXMaxUsers)
        data->numberOfUsers = kQSXMaxUsers;
}

QSXStatusValues qsxStatusFor(const QSXData& data, std::uint32_t now)
{
    QSXStatusValues status;
    const QSXMaintenance& w = data.maintenance;
    status.frozen = data.bootHow == 0;
    status.inMaintenance = windowValid(w) && w.start <= now && data.inMaintenanceMode != 0 && data.bootHow == 2;
    status.showIcon = status.frozen ? !data.hideFrozenIcon : !data.hideThawedIcon;
    status.badgeVolumes = status.frozen && !data.dontBadgeFrozenPartitions;
    status.restartOnLogOut = data.restartInsteadOfLogoff != 0;
    status.version = kQSXDataVersion;
    status.ardInfoField = data.ardInfoField;
    return status;
}

// Works on a copy. With bootHow 1, a count of 3 becomes 2 and the mode stays; a count of 1 turns
// bootHow to 0. A count of 0 is treated like 1, so the subtraction cannot wrap.
QSXData qsxCountedDown(const QSXData& data)
{
    QSXData next = data;
    if (next.bootHow != 1)
        return next;
    if (next.howManyTimes <= 1) {
        next.bootHow = 0;
        next.howManyTimes = 1;
    } else {
        next.howManyTimes = static_cast<std::uint16_t>(next.howManyTimes - 1);
    }
    return next;
}

// Carries over just the users, window and script flag, so fields such as bootHow keep describing
// the running start. qsxWritePDB calls it under the data-file lock after a successful write.
void qsxUpdateStaticCopy(QSXData* staticCopy, const QSXData& written)
{
    for (int i = 0; i < kQSXMaxUsers; ++i)
        staticCopy->users[i] = written.users[i];
    staticCopy->numberOfUsers = written.numberOfUsers > kQSXMaxUsers ? kQSXMaxUsers : written.numberOfUsers;
    // A valid window already in the static copy stays, even when the written record holds a
    // different one.
    if (!windowValid(staticCopy->maintenance))
        staticCopy->maintenance = written.maintenance;
    staticCopy->scriptHasRun = (staticCopy->scriptHasRun || written.scriptHasRun) ? 1 : 0;
}
