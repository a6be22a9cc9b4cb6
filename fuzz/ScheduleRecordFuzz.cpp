// fuzz-libs: apfs-common qsxcore
// A maintenance schedule as quiescord reads it from its preferences (and the editor from the list):
// any dictionary at all, since the preferences file can be replaced whole. The scheduler plans windows
// with what the schedule operations answer, so whatever the record holds they must answer within
// their stated ranges: a start strictly after the date asked about, on a day of the record's mask and
// within the week after it; an end at least 10 minutes after that start and within a day and an hour
// of it; a warning exactly the warning minutes before it. Input: bytes 0-3 (big-endian) are seconds
// after 2024-01-01 in a zone with daylight saving, taken modulo two years; the rest is a property list,
// one schedule or an array of them (the first planned, the others tested against it for overlap).
#include "fuzz/FuzzSupport.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXSchedule.h"
#include "platform/core/Calendar.h"

#include <cmath>

using namespace qsx;

namespace {

constexpr double kBase = 1704067200.0; // 2024-01-01 00:00:00 UTC
constexpr std::uint32_t kSpan = 2 * 366 * 86400;

void plan(const Dictionary& schedule, Date now, const Calendar& calendar)
{
    if (scheduleDurationInMinutes(schedule) > 1439)
        fuzz::broken("a duration of a day or more");
    const std::uint64_t lead = scheduleWarningMinutes(schedule);
    if (lead < 5 || lead > 999)
        fuzz::broken("a warning lead outside 5 to 999 minutes", std::to_string(lead));
    (void)scheduleIsActive(schedule);
    (void)scheduleDayOfWeekIsValid(schedule);

    const auto start = scheduleNextStartAfterDate(schedule, now, calendar);
    if (!start)
        return;
    if (!std::isfinite(start->seconds) || *start <= now || start->seconds - now.seconds > 8 * 86400.0)
        fuzz::broken("a start not in the week after the date asked about");
    const auto parts = calendar.components(*start);
    const Value* days = find(schedule, kScheduleDayOfWeekKey);
    if (!parts || !days)
        fuzz::broken("a start on no day");
    // Weekday 1 is Sunday (bit 0x80), 2 Monday (0x02) ... 7 Saturday (0x40).
    const std::uint64_t bit = parts->weekday == 1 ? 0x80u : 0x02u << (parts->weekday - 2);
    if (!(days->uint64Value() & bit))
        fuzz::broken("a start on a day the mask does not hold");

    const auto end = scheduleEndDateFromStartDate(schedule, *start, calendar);
    if (!end)
        fuzz::broken("a planned start without its end");
    const double minutes = (end->seconds - start->seconds) / 60.0;
    if (!(minutes >= 10.0 && minutes <= 1440.0 + 60.0))
        fuzz::broken(
            "an end less than 10 minutes or more than a day and an hour after the start", std::to_string(minutes));

    const auto warning = scheduleWarningDateFromStartDate(schedule, *start, calendar);
    if (warning && warning->seconds != start->seconds - 60.0 * static_cast<double>(lead))
        fuzz::broken("a warning that is not the lead before the start");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t offset = (static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16
                                     | static_cast<std::uint32_t>(data[2]) << 8 | data[3])
        % kSpan;
    auto value = readPropertyList(std::span<const std::uint8_t>(data + 4, size - 4));
    if (!value)
        return 0;
    std::vector<Dictionary> schedules;
    if (value->dictionary())
        schedules.push_back(*value->dictionary());
    else if (value->array())
        for (const Value& v : *value->array())
            if (v.dictionary())
                schedules.push_back(*v.dictionary());
    if (schedules.empty())
        return 0;

    static const Calendar calendar("Europe/Berlin");
    plan(schedules.front(), Date::fromUnix(kBase + offset), calendar);
    for (std::size_t i = 1; i < schedules.size() && i < 16; ++i) {
        (void)scheduleOverlapsSchedule(schedules.front(), schedules[i]);
        (void)scheduleOverlapsSchedule(schedules[i], schedules.front());
    }
    // A schedule with its UUID is the same schedule, never in its own way.
    const Value* uuid = find(schedules.front(), kScheduleUUIDKey);
    if (uuid && uuid->string() && scheduleOverlapsSchedule(schedules.front(), schedules.front()))
        fuzz::broken("a schedule that overlaps itself");
    return 0;
}
