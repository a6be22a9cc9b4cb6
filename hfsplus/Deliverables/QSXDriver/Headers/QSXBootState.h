#pragma once
// What the master decides about this start from the stored data block: the corrections, the
// maintenance window against the schedules, the count-down of thawed restarts and the status it
// publishes. Pure functions over the records, so every rule is tested without a kernel.
#include "QSXData.h"

#include <cstdint>

// The seven entries of the status dictionary.
struct QSXStatusValues {
    bool frozen = false;
    bool inMaintenance = false;
    bool showIcon = true;
    bool badgeVolumes = false;
    bool restartOnLogOut = false;
    std::uint32_t version = 12;
    std::uint32_t ardInfoField = 0;
};

// A window is valid when start is non-zero and before end, and open at `now` when start <= now < end.
bool qsxWindowValid(const QSXMaintenance& window);
bool qsxWindowOpen(const QSXMaintenance& window, std::uint32_t now);
// The calendar time in seconds since 1970 (UTC), as the kernel's clock has it.
std::uint32_t qsxCalendarSeconds();

// Whether a data block read from the data file can be a record this product wrote: version 12, at
// most four users, each user in use NUL-padded without a control character in its name and with a
// password type the product writes, every slot past them all zero. Random bytes over the file fail it
// (and are told from a record whose settings merely drifted out of range, which the corrections
// below set right). `why` (may be null) names the first rule broken.
bool qsxRecordPlausible(const QSXData& data, const char** why);
// What the master runs by, and writes back, in place of a record that is not plausible: frozen, no
// product users, nothing else set, so that root can set the product up again.
QSXData qsxFallbackRecord();

// Corrections 1-2 of the loaded record (before the window is settled).
void qsxCorrectBootFields(QSXData* data);
// Settles the maintenance window at calendar time `now`; `schedules` may be null (none could be read).
void qsxHandleMaintenance(QSXData* data, QSXSchedule* schedules, std::uint32_t now);
// Corrections 4-9 (after the window is settled).
void qsxCorrectRemainingFields(QSXData* data);
// The status of a corrected record at `now`.
QSXStatusValues qsxStatusFor(const QSXData& data, std::uint32_t now);
// The record stored after a thawed-for-N start: the count lowered (bootHow 1 only).
QSXData qsxCountedDown(const QSXData& data);
// What a successful data write changes in the static copy.
void qsxUpdateStaticCopy(QSXData* staticCopy, const QSXData& written);
