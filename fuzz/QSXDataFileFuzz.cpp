// fuzz-libs: QSXDriverCore
// The data file as the master finds it at start-up: 4096 bytes of data block and 8192 of schedules,
// each scrambled and in file byte order, then the start's rules over them. Nothing in the file is
// trusted: counts and the window are the file's claims. An input longer than the file carries the
// calendar time (4 bytes after it); otherwise the time is a second into the stored window. Whatever the
// bytes, the rules must stay inside the tables and leave a record the next start can rely on.
#include "fuzz/FuzzSupport.h"
#include "QSXBootState.h"
#include "VCypher.h"

#include <cstring>

using qsx::fuzz::broken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    std::uint8_t file[sizeof(QSXData) + sizeof(QSXSchedule)] = {};
    std::memcpy(file, bytes, std::min(size, sizeof file));
    VCypher().CypherBuf(file, sizeof(QSXData));
    VCypher().CypherBuf(file + sizeof(QSXData), sizeof(QSXSchedule));
    QSXData data;
    QSXSchedule schedules;
    std::memcpy(&data, file, sizeof data);
    std::memcpy(&schedules, file + sizeof data, sizeof schedules);
    QSXDataSwapBigToHost(&data);
    QSXScheduleSwapBigToHost(&schedules);

    std::uint32_t now = data.maintenance.start + 1;
    if (size >= sizeof file + 4)
        std::memcpy(&now, bytes + sizeof file, 4);

    qsxCorrectBootFields(&data);
    const bool haveSchedules = size > sizeof(QSXData);
    qsxHandleMaintenance(&data, haveSchedules ? &schedules : nullptr, now);
    qsxCorrectRemainingFields(&data);

    if (data.bootHow > 2 || data.howManyTimes < 1 || data.howManyTimes > 99)
        broken("boot state out of range");
    if (data.ardInfoField >= 5 || data.numberOfUsers > kQSXMaxUsers || data.firstRun != 0)
        broken("a corrected field out of range");
    const bool window = data.maintenance.start != 0 || data.maintenance.end != 0;
    if (window && !(data.maintenance.start < data.maintenance.end && data.maintenance.start <= now))
        broken("a window kept that is not open");
    if (!window && (data.inMaintenanceMode != 0 || data.scriptHasRun != 0))
        broken("maintenance state without a window");
    int running = 0;
    for (const QSXScheduleItem& item : schedules.schedules)
        running += item.inMaintenance ? 1 : 0;
    if (haveSchedules && !window && running != 0)
        broken("schedules in maintenance without their window");

    const QSXStatusValues status = qsxStatusFor(data, now);
    if (status.frozen != (data.bootHow == 0) || status.ardInfoField >= 5)
        broken("status disagrees with the record");
    const QSXData next = qsxCountedDown(data);
    if (next.bootHow > 2 || next.howManyTimes < 1 || next.howManyTimes > 99)
        broken("count-down out of range");

    QSXData staticCopy = data;
    qsxUpdateStaticCopy(&staticCopy, next);
    return 0;
}
