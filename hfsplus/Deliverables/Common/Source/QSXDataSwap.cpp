// Host order <-> file order of the big-endian words of QSXData and QSXSchedule.
//
// The words are addressed by offset and swapped byte by byte: the records are packed, so a field may
// sit at any address and must not be touched through an aligned pointer.
#include "QSXData.h"

#include <bit>
#include <cstddef>
#include <utility>

namespace {

constexpr bool kHostIsBig = std::endian::native == std::endian::big;

void swap16(void* record, std::size_t offset)
{
    auto* p = static_cast<unsigned char*>(record) + offset;
    std::swap(p[0], p[1]);
}

void swap32(void* record, std::size_t offset)
{
    auto* p = static_cast<unsigned char*>(record) + offset;
    std::swap(p[0], p[3]);
    std::swap(p[1], p[2]);
}

// Swapping is its own inverse, so both directions share this one routine.
void swapData(QSXData* data)
{
    if constexpr (kHostIsBig)
        return;
    if (!data)
        return;
    for (std::size_t offset : { offsetof(QSXData, version), offsetof(QSXData, maintenance.dayOfWeek),
             offsetof(QSXData, howManyTimes), offsetof(QSXData, numberOfUsers) })
        swap16(data, offset);
    for (std::size_t offset : { offsetof(QSXData, maintenance.start), offsetof(QSXData, maintenance.end),
             offsetof(QSXData, reserved660), offsetof(QSXData, bootHow), offsetof(QSXData, reserved680),
             offsetof(QSXData, reserved684), offsetof(QSXData, sizeOfUserKV), offsetof(QSXData, globalKVSize),
             offsetof(QSXData, logSpaceSize), offsetof(QSXData, sex) })
        swap32(data, offset);
    // Every Keepvault slot, free or not: a free slot holds 0, which swaps to 0.
    for (int i = 0; i < kQSXMaxKeepvaults; ++i)
        swap32(data, offsetof(QSXData, userKeepvault) + i * sizeof(UsrKvSpc) + offsetof(UsrKvSpc, sizeInMB));
}

void swapSchedule(QSXSchedule* schedule)
{
    if constexpr (kHostIsBig)
        return;
    if (!schedule)
        return;
    swap16(schedule, offsetof(QSXSchedule, version));
    swap16(schedule, offsetof(QSXSchedule, numberOfSchedules));
    // All slots, not just the first numberOfSchedules: the count itself may be in either order here.
    for (int i = 0; i < kQSXMaxSchedules; ++i) {
        std::size_t item = offsetof(QSXSchedule, schedules) + i * sizeof(QSXScheduleItem);
        swap16(schedule, item + offsetof(QSXScheduleItem, warningMinutes));
        swap16(schedule, item + offsetof(QSXScheduleItem, dayOfWeek));
    }
}

} // namespace

void QSXDataSwapHostToBig(QSXData* data) { swapData(data); }
void QSXDataSwapBigToHost(QSXData* data) { swapData(data); }
void QSXScheduleSwapHostToBig(QSXSchedule* schedule) { swapSchedule(schedule); }
void QSXScheduleSwapBigToHost(QSXSchedule* schedule) { swapSchedule(schedule); }
