#pragma once
// What the user client's handlers share: a work record on the kernel heap (a data block or a schedule
// block is too large for a kernel stack) and the bounds of the counts a stored record claims.
#include "QSXData.h"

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
