#pragma once
// The driver's records as dictionaries and arrays, for the command-line tool's XML status and the
// administration application: QSXDataObject holds one QSXData, QSXScheduleObject one QSXSchedule.
// Each getter builds a new collection from the record; each setter writes the collection into it.
// Numbers are unsigned integers, flags booleans, names and texts UTF-8 strings, uuids the canonical
// upper-case UUID string. The read/write methods move the whole record through the client library
// and return its codes unchanged.
#include "QSXClientLib.h"
#include "QSXData.h"
#include "QSXScheduleRules.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <string>

class QSXDataObject {
public:
    // All zero, then version 12, bootHow 0, howManyTimes 1, firstRun 1.
    QSXDataObject();

    QSXData* qsxdata() { return &_data; }
    const QSXData* qsxdata() const { return &_data; }

    // Settings dictionary: "bootHow", "howManyTimes", "hideFrozenIcon", "hideThawedIcon",
    // "restartInsteadOfLogoff", "dontBadgeFrozenPartitions", "version", "firstRun",
    // "ardInfoFieldStatus", "ardInfoField" (0-based), "policyEnforced".
    qsx::Dictionary thawData() const;
    void setThawData(const qsx::Dictionary& settings);
    // One dictionary per user in use: "name", "isAdmin", "uuid", "passwordsalt" ("Not empty" when set).
    qsx::Array users() const;
    // Dictionaries with "password" get a new password record; without it the record stays all zero
    // (the driver keeps the stored password). numberOfUsers becomes the array's count (at most 4).
    // False when a password record could not be made: that entry would keep the stored password, so
    // the record must not be written.
    bool setUsers(const qsx::Array& users);
    // One dictionary per volume entry with a name, with what Disk Arbitration knows of it.
    qsx::Array drives() const;
    void setDrives(const qsx::Array& drives);
    // "_gKeepvault", "_gKeepvaultSize", "_LoggingKeepvault", "_LoggingKeepvaultSize",
    // "_createUserKVOnFirstRun", "_sizeOfUserKV", "_createKVOnFirstRun".
    qsx::Dictionary globalKeepvault() const;
    void setGlobalKeepvault(const qsx::Dictionary& settings);
    // "_keepvaultName", "_size", "_type" (100), "_status" (0) per entry in use whose name is text
    // (an entry of damaged name bytes is not listed).
    qsx::Array userKeepvaults() const;
    // Packs the list's entries of non-zero size into the table in order, at most 32. What the list did
    // not edit stays as it was read: an unlisted entry keeps its slot and bytes, a listed one that
    // comes back with the same name and size keeps its bytes; new and edited names are cut to 31 bytes.
    // The other entries are cleared.
    void setUserKeepvaults(const qsx::Array& keepvaults);
    // "policyChanged", "policyInUse".
    qsx::Dictionary webAgentData() const;
    void setWebAgentData(const qsx::Dictionary& settings);

    // Appends a user (an administrator when it is the first) when a password was given and its record
    // could be made; otherwise the entry stays all zero. Nothing changes with four users already.
    void addUser(const std::string& name, const std::string* password);
    // The volume entry's apple_name (index below 30; a larger one is ignored).
    void addThawedVolume(const std::string& name, unsigned index);

    kern_return_t writeToDriver(const char* user, const char* password) const;
    kern_return_t readFromDriver();
    kern_return_t statusFromDriver();

private:
    QSXData _data;
};

class QSXScheduleObject {
public:
    // All zero, version 12.
    QSXScheduleObject();

    QSXSchedule* qsxschedule() { return &_data; }
    const QSXSchedule* qsxschedule() const { return &_data; }

    // One ScheduleItemDictionary per item in use; empty when the count is above 10.
    qsx::Array schedules() const;
    void setSchedules(const qsx::Array& schedules);

    kern_return_t readFromDriver();

private:
    QSXSchedule _data;
};

// A new password record ("   0", a random salt, PBKDF2-HMAC-SHA1 of the NFC form's UTF-8 bytes cut
// to 128, 75187 rounds); false when random bytes or the derivation failed (the record is then left
// incomplete, its type not written).
bool QSXMakePasswordRecord(const std::string& password, QSXPassword* record);
