#pragma once
// What the user client's handlers share: a work record on the kernel heap (a data block or a schedule
// block is too large for a kernel stack) and the fresh read into it, the test of a reply buffer, the
// bounds of the counts a stored record claims and the lookup of a stored user.
#include "QSXData.h"
#include "QSXDriver.h"

#include "platform/kernel/libkern/IOReturn.h"
#include "platform/kernel/libkern/Memory.h"

#include <cstring>

// One record of type T allocated for the length of a handler; `ok()` is false when no memory could be
// had (the handler then answers kIOReturnNoMemory).
template <typename T>
class QSXWorkRecord {
public:
    QSXWorkRecord()
        : m_record(static_cast<T*>(IOMallocZero(sizeof(T))))
    {
    }
    ~QSXWorkRecord()
    {
        if (m_record)
            IOFree(m_record, sizeof(T));
    }
    QSXWorkRecord(const QSXWorkRecord&) = delete;
    QSXWorkRecord& operator=(const QSXWorkRecord&) = delete;

    bool ok() const { return m_record != nullptr; }
    T* get() const { return m_record; }
    T* operator->() const { return m_record; }
    T& operator*() const { return *m_record; }

private:
    T* m_record;
};

// A fresh copy of the data file's record, or of the schedule block, in a work record of the handler's:
// kIOReturnNoMemory when the work record could not be had, else what the provider's read answered.
inline IOReturn qsxReadStored(com_tessaril_driver_QSXDriver* provider, QSXWorkRecord<QSXData>& data,
    bool keepVolumeTable)
{
    if (!data.ok())
        return kIOReturnNoMemory;
    return provider->qsxReadPDB(data.get(), keepVolumeTable);
}
inline IOReturn qsxReadStored(com_tessaril_driver_QSXDriver* provider, QSXWorkRecord<QSXSchedule>& block)
{
    if (!block.ok())
        return kIOReturnNoMemory;
    return provider->qsxScheduleRead(block.get());
}

// Tests an output the caller reads back: present, zeroed over all the caller gave (so nothing of an
// earlier call shows through a refusal), and exactly `expected` bytes long.
inline IOReturn qsxPrepareOutput(void* out, uint32_t* outSize, uint32_t expected)
{
    if (!out || !outSize)
        return kIOReturnBadArgument;
    std::memset(out, 0, *outSize);
    return *outSize == expected ? kIOReturnSuccess : kIOReturnBadArgument;
}

// A damaged file can claim more entries than the tables hold: every handler walks at most the table.
inline unsigned qsxUsedUsers(const QSXData& data)
{
    return data.numberOfUsers > kQSXMaxUsers ? kQSXMaxUsers : data.numberOfUsers;
}
inline unsigned qsxUsedSchedules(const QSXSchedule& schedules)
{
    return schedules.numberOfSchedules > kQSXMaxSchedules ? kQSXMaxSchedules : schedules.numberOfSchedules;
}

inline bool qsxIsNullUUID(const std::uint8_t (&uuid)[16])
{
    for (std::uint8_t byte : uuid)
        if (byte != 0)
            return false;
    return true;
}

// Names are NUL-padded fields that need no terminator when they fill the field.
template <std::size_t N>
bool qsxNamesEqual(const char (&a)[N], const char (&b)[N])
{
    return strncmp(a, b, N) == 0;
}

// The stored user of that uuid, or of that name, among those in use; -1 when there is none.
inline int qsxFindUserByUUID(const QSXData& data, const std::uint8_t (&uuid)[16])
{
    for (int i = 0; i < static_cast<int>(qsxUsedUsers(data)); ++i)
        if (std::memcmp(data.users[i].uuid, uuid, sizeof(uuid)) == 0)
            return i;
    return -1;
}
inline int qsxFindUserByName(const QSXData& data, const char (&name)[32])
{
    for (int i = 0; i < static_cast<int>(qsxUsedUsers(data)); ++i)
        if (qsxNamesEqual(data.users[i].name, name))
            return i;
    return -1;
}
