#include "QSXScheduleRules.h"

#include "platform/core/Calendar.h"
#include "platform/core/Clock.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace {

constexpr int kMinutesPerDay = 1440;
constexpr int kMinimumDuration = 10; // also the gap required after a window ends
constexpr int kDaysPerWeek = 7;

// --- Shared rules -------------------------------------------------------------------------------

bool validDayMask(std::uint64_t mask, bool onceOnly)
{
    if (onceOnly)
        return mask == 0x02 || mask == 0x04 || mask == 0x08 || mask == 0x10 || mask == 0x20 || mask == 0x40
            || mask == 0x80;
    return mask >= 2 && mask <= 254;
}

bool validDuration(std::uint64_t start, std::uint64_t end)
{
    if (start >= kMinutesPerDay || end >= kMinutesPerDay)
        return false;
    int length = static_cast<int>(end) - static_cast<int>(start);
    if (length < 0)
        length += kMinutesPerDay;
    return length >= kMinimumDuration;
}

bool validTimeOfDay(std::uint8_t hour, std::uint8_t minute) { return hour <= 23 && minute <= 59; }

int startMinutes(const QSXScheduleItem& item) { return item.startHour * 60 + item.startMinute; }
int endMinutes(const QSXScheduleItem& item) { return item.endHour * 60 + item.endMinute; }

// Day index 0 = Monday ... 6 = Sunday, the order of the mask bits.
bool runsOn(std::uint16_t mask, int dayIndex)
{
    int day = ((dayIndex % kDaysPerWeek) + kDaysPerWeek) % kDaysPerWeek;
    return mask & (0x02 << day);
}

// Times in minutes after midnight, wide enough for any time a dictionary may hold: the checks must see
// a time past the day as it is, not as the hour of a record would wrap it.
struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint16_t mask = 0;
    bool wraps() const { return start >= end; }
};

Window windowOf(const QSXScheduleItem& item) { return { startMinutes(item), endMinutes(item), item.dayOfWeek }; }

// Whether `stored` keeps too close to (or inside) an occurrence of `added` that starts on day d. Windows
// must keep at least kMinimumDuration minutes after the earlier one ends, across midnight as well.
bool conflictsOnDay(const Window& added, const Window& stored, int d)
{
    const std::int64_t S = added.start, E = added.end, s = stored.start, e = stored.end;
    // Stored item started two days before and, ending at 23:50 or later, its gap reaches into day d.
    if (runsOn(stored.mask, d - 2) && stored.wraps() && e >= kMinutesPerDay - kMinimumDuration
        && S < (e + kMinimumDuration) % kMinutesPerDay)
        return true;
    // Stored item started the day before and runs into day d. An end of 23:50 or later covers the whole
    // of day d up to e, so S < e + 10 holds for every S then: such a window conflicts with any start.
    if (runsOn(stored.mask, d - 1) && stored.wraps() && S < e + kMinimumDuration)
        return true;
    // Stored item ended late the day before, its gap reaches past midnight.
    if (runsOn(stored.mask, d - 1) && !stored.wraps() && e >= kMinutesPerDay - kMinimumDuration
        && S < (e + kMinimumDuration) % kMinutesPerDay)
        return true;
    if (runsOn(stored.mask, d)) {
        if (s < S && (stored.wraps() || S < e + kMinimumDuration))
            return true;
        if (s == S)
            return true;
        if (s > S && (added.wraps() || s < E + kMinimumDuration))
            return true;
    }
    // The mirror images, with the new item reaching into the following days.
    if (runsOn(stored.mask, d + 1) && !added.wraps() && E >= kMinutesPerDay - kMinimumDuration
        && s < (E + kMinimumDuration) % kMinutesPerDay)
        return true;
    if (runsOn(stored.mask, d + 1) && added.wraps() && s < E + kMinimumDuration)
        return true;
    if (runsOn(stored.mask, d + 2) && added.wraps() && E >= kMinutesPerDay - kMinimumDuration
        && s < (E + kMinimumDuration) % kMinutesPerDay)
        return true;
    return false;
}

// `candidates[i]` is empty for an item that never conflicts (inactive, or the new item's own copy).
// Days are the outer loop, so the answer is the first conflict of the earliest day, Monday first.
int firstConflict(const Window& added, const std::vector<std::optional<Window>>& candidates)
{
    for (int d = 0; d < kDaysPerWeek; ++d) {
        if (!runsOn(added.mask, d))
            continue;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i] && conflictsOnDay(added, *candidates[i], d))
                return static_cast<int>(i);
        }
    }
    return -1;
}

int itemsInUse(const QSXSchedule& schedule)
{
    // The count comes from a record that may be damaged: never read past the last slot.
    return std::min<int>(schedule.numberOfSchedules, kQSXMaxSchedules);
}

// --- Calendar ------------------------------------------------------------------------------------

// The weekday bit of an absolute weekday index 0 = Sunday ... 6 = Saturday.
std::uint16_t weekdayBit(int sundayBasedIndex) { return sundayBasedIndex == 0 ? 0x80 : 0x01 << sundayBasedIndex; }

std::optional<qsx::Date> atTimeOnDayOf(const qsx::Calendar& calendar, qsx::Date day, int hour, int minute)
{
    auto c = calendar.components(day);
    if (!c)
        return std::nullopt;
    return calendar.date(c->year, c->month, c->day, hour, minute, 0);
}

// --- Dictionary values ---------------------------------------------------------------------------

const qsx::Value* valueFor(const ScheduleItemDictionary& dict, const char* key) { return qsx::find(dict, key); }

bool boolFor(const ScheduleItemDictionary& dict, const char* key)
{
    const qsx::Value* v = valueFor(dict, key);
    return v && v->boolValue();
}

std::uint64_t numberFor(const ScheduleItemDictionary& dict, const char* key)
{
    const qsx::Value* v = valueFor(dict, key);
    return v ? v->uint64Value() : 0;
}

bool isNumber(const ScheduleItemDictionary& dict, const char* key)
{
    const qsx::Value* v = valueFor(dict, key);
    return v && v->isNumber();
}

const std::string* stringFor(const ScheduleItemDictionary& dict, const char* key)
{
    const qsx::Value* v = valueFor(dict, key);
    return v ? v->string() : nullptr;
}

void fillString(const ScheduleItemDictionary& dict, const char* key, char* field, std::size_t size)
{
    const std::string* text = stringFor(dict, key);
    qsx::copyToField(text ? *text : std::string_view {}, field, size);
}

// Items are the same schedule when both carry the same uuid text.
bool sameUUIDText(const ScheduleItemDictionary& a, const ScheduleItemDictionary& b)
{
    const std::string* ua = stringFor(a, kScheduleItemUUIDKey);
    const std::string* ub = stringFor(b, kScheduleItemUUIDKey);
    return ua && ub && *ua == *ub;
}

std::mutex s_dayNameMutex;
ScheduleDayNameLookup s_dayNameLookup;

std::string dayName(const std::string& key)
{
    ScheduleDayNameLookup lookup;
    {
        std::lock_guard lock(s_dayNameMutex);
        lookup = s_dayNameLookup;
    }
    std::string name = lookup ? lookup(key) : std::string {};
    // A missing table entry would otherwise leave a bare ", " in the list.
    return name.empty() ? key : name;
}

} // namespace

// --- Record form -----------------------------------------------------------------------------------

int QSXScheduleItemValidDuration(const QSXScheduleItem* item)
{
    if (!item)
        return 0;
    // Check the parts too: 10 h 70 min would otherwise pass as 11:10.
    if (!validTimeOfDay(item->startHour, item->startMinute) || !validTimeOfDay(item->endHour, item->endMinute))
        return 0;
    return validDuration(startMinutes(*item), endMinutes(*item));
}

int QSXScheduleItemValidDayOfWeek(const QSXScheduleItem* item)
{
    return item && validDayMask(item->dayOfWeek, item->onceOnly);
}

int QSXScheduleItemValidWarningMinute(const QSXScheduleItem* item)
{
    return item && (item->warningMinutes == 0 || (item->warningMinutes >= 5 && item->warningMinutes <= 999));
}

int QSXScheduleItemValidUUID(const QSXScheduleItem* item)
{
    return item && !qsx::Uuid::fromRaw(item->uuid).isNull();
}

int QSXScheduleItemValid(const QSXScheduleItem* item)
{
    return QSXScheduleItemValidDuration(item) && QSXScheduleItemValidDayOfWeek(item)
        && QSXScheduleItemValidWarningMinute(item) && QSXScheduleItemValidUUID(item);
}

int QSXScheduleDuplicateName(const QSXSchedule* schedule, const QSXScheduleItem* item)
{
    if (!schedule || !item)
        return 0;
    for (int i = 0; i < itemsInUse(*schedule); ++i) {
        const QSXScheduleItem& stored = schedule->schedules[i];
        if (std::strncmp(stored.name, item->name, sizeof item->name) == 0
            && std::memcmp(stored.uuid, item->uuid, sizeof item->uuid) != 0)
            return 1;
    }
    return 0;
}

int QSXScheduleOverlap(const QSXSchedule* schedule, const QSXScheduleItem* item)
{
    if (!schedule || !item || !item->active)
        return -1;
    std::vector<std::optional<Window>> candidates;
    for (int i = 0; i < itemsInUse(*schedule); ++i) {
        const QSXScheduleItem& stored = schedule->schedules[i];
        bool eligible = stored.active && std::memcmp(stored.uuid, item->uuid, sizeof item->uuid) != 0;
        candidates.push_back(eligible ? std::optional(windowOf(stored)) : std::nullopt);
    }
    return firstConflict(windowOf(*item), candidates);
}

double QSXScheduleNextStartTime(const QSXScheduleItem* item)
{
    if (!item || !validDayMask(item->dayOfWeek, false) || !validTimeOfDay(item->startHour, item->startMinute))
        return 0;
    qsx::Calendar calendar;
    const qsx::Date now = qsx::currentClock().now();
    auto today = calendar.components(now);
    if (!today)
        return 0;
    auto todaysStart = calendar.date(today->year, today->month, today->day, item->startHour, item->startMinute, 0);
    if (!todaysStart || today->weekday < 1 || today->weekday > kDaysPerWeek)
        return 0;
    // The absolute weekday (1 = Sunday), never a position within a locale's week.
    int index = today->weekday - 1;
    long days = 0;
    if (now > *todaysStart) {
        days = 1;
        index = (index + 1) % kDaysPerWeek;
    }
    while (!(item->dayOfWeek & weekdayBit(index))) {
        ++days;
        index = (index + 1) % kDaysPerWeek;
    }
    auto start = calendar.addingDays(*todaysStart, days);
    return start ? start->seconds : 0;
}

double QSXScheduleNextEndTime(const QSXScheduleItem* item, double startTime)
{
    if (!item || !validTimeOfDay(item->endHour, item->endMinute))
        return 0;
    qsx::Calendar calendar;
    const qsx::Date start { startTime };
    auto end = atTimeOnDayOf(calendar, start, item->endHour, item->endMinute);
    if (end && *end <= start)
        end = calendar.addingDays(*end, 1);
    return end ? end->seconds : 0;
}

double QSXScheduleWarningTime(const QSXScheduleItem* item, double startTime)
{
    if (!item)
        return 0;
    auto warning = qsx::Calendar().addingMinutes(qsx::Date { startTime }, -static_cast<long>(item->warningMinutes));
    return warning ? warning->seconds : 0;
}

// --- Dictionary form -------------------------------------------------------------------------------

void qsxScheduleItemFill(const ScheduleItemDictionary& dict, QSXScheduleItem* item)
{
    if (!item)
        return;
    item->active = boolFor(dict, kScheduleItemActivateScheduleKey);
    item->onceOnly = boolFor(dict, kScheduleItemOnceOnlyKey);
    item->installUpdates = boolFor(dict, kScheduleItemInstallUpdatesKey);
    item->shutdownAfter = boolFor(dict, kScheduleItemShutdownAfterKey);
    item->takeOverMachine = boolFor(dict, kScheduleItemTakeoverMachineKey);
    item->dayOfWeek = static_cast<std::uint16_t>(numberFor(dict, kScheduleItemDayOfWeekKey));

    fillString(dict, kScheduleItemMessageKey, item->message, sizeof item->message);
    fillString(dict, kScheduleItemNameKey, item->name, sizeof item->name);
    fillString(dict, kScheduleItemScriptNameKey, item->scriptName, sizeof item->scriptName);

    if (boolFor(dict, kScheduleItemWarnUserKey)) {
        item->warningMinutes = valueFor(dict, kScheduleItemWarningMinutesKey)
            ? static_cast<std::uint16_t>(numberFor(dict, kScheduleItemWarningMinutesKey))
            : 5;
    } else {
        item->warningMinutes = 0;
    }

    const std::uint64_t start = numberFor(dict, kScheduleItemStartTimeKey);
    const std::uint64_t end = numberFor(dict, kScheduleItemEndTimeKey);
    item->startHour = static_cast<std::uint8_t>(start / 60);
    item->startMinute = static_cast<std::uint8_t>(start % 60);
    item->endHour = static_cast<std::uint8_t>(end / 60);
    item->endMinute = static_cast<std::uint8_t>(end % 60);

    if (const std::string* text = stringFor(dict, kScheduleItemUUIDKey)) {
        if (auto uuid = qsx::Uuid::parse(*text))
            std::memcpy(item->uuid, uuid->bytes().data(), sizeof item->uuid);
    }
}

bool qsxScheduleItemValidName(const ScheduleItemDictionary& dict)
{
    const std::string* name = stringFor(dict, kScheduleItemNameKey);
    return name && !name->empty();
}

bool qsxScheduleItemValidWarningMinute(const ScheduleItemDictionary& dict)
{
    const qsx::Value* v = valueFor(dict, kScheduleItemWarningMinutesKey);
    if (!v)
        return true;
    if (!v->isNumber())
        return false;
    // No warning is written as "_warnUser" false, never as 0 minutes.
    return v->uint64Value() >= 5 && v->uint64Value() <= 999;
}

bool qsxScheduleItemValidDuration(const ScheduleItemDictionary& dict)
{
    return isNumber(dict, kScheduleItemStartTimeKey) && isNumber(dict, kScheduleItemEndTimeKey)
        && validDuration(numberFor(dict, kScheduleItemStartTimeKey), numberFor(dict, kScheduleItemEndTimeKey));
}

bool qsxScheduleItemValidDayOfWeek(const ScheduleItemDictionary& dict)
{
    return isNumber(dict, kScheduleItemOnceOnlyKey) && isNumber(dict, kScheduleItemDayOfWeekKey)
        && validDayMask(numberFor(dict, kScheduleItemDayOfWeekKey), boolFor(dict, kScheduleItemOnceOnlyKey));
}

bool qsxScheduleItemValidUUID(const ScheduleItemDictionary& dict)
{
    const std::string* text = stringFor(dict, kScheduleItemUUIDKey);
    if (!text)
        return false;
    auto uuid = qsx::Uuid::parse(*text); // accepts ASCII hex digits and hyphens only
    return uuid && !uuid->isNull();
}

bool qsxScheduleItemValid(const ScheduleItemDictionary& dict)
{
    if (!qsxScheduleItemValidName(dict) || !qsxScheduleItemValidDuration(dict) || !qsxScheduleItemValidDayOfWeek(dict)
        || !qsxScheduleItemValidWarningMinute(dict) || !qsxScheduleItemValidUUID(dict))
        return false;
    for (const char* key : { kScheduleItemActivateScheduleKey, kScheduleItemOnceOnlyKey, kScheduleItemInstallUpdatesKey,
             kScheduleItemShutdownAfterKey, kScheduleItemTakeoverMachineKey, kScheduleItemWarnUserKey }) {
        if (!isNumber(dict, key))
            return false;
    }
    for (const char* key : { kScheduleItemMessageKey, kScheduleItemScriptNameKey }) {
        const qsx::Value* v = valueFor(dict, key);
        if (v && !v->isString())
            return false;
    }
    return true;
}

std::string qsxScheduleItemStartTimeString(const ScheduleItemDictionary& dict)
{
    return ScheduleTimeString(numberFor(dict, kScheduleItemStartTimeKey));
}

std::string qsxScheduleItemEndTimeString(const ScheduleItemDictionary& dict)
{
    return ScheduleTimeString(numberFor(dict, kScheduleItemEndTimeKey));
}

std::string qsxScheduleItemDaysString(const ScheduleItemDictionary& dict)
{
    static const char* const kKeys[kDaysPerWeek] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    const std::uint64_t mask = numberFor(dict, kScheduleItemDayOfWeekKey);
    std::string result;
    for (int day = 0; day < kDaysPerWeek; ++day) {
        if (!(mask & (0x02u << day)))
            continue;
        if (!result.empty())
            result += ", ";
        result += dayName(kKeys[day]);
    }
    return result;
}

bool qsxScheduleDuplicateName(const qsx::Array& array, const ScheduleItemDictionary& dict)
{
    const std::string* name = stringFor(dict, kScheduleItemNameKey);
    if (!name)
        return false;
    for (const qsx::Value& element : array) {
        const ScheduleItemDictionary* other = element.dictionary();
        if (!other)
            continue;
        const std::string* otherName = stringFor(*other, kScheduleItemNameKey);
        if (otherName && *otherName == *name && !sameUUIDText(*other, dict))
            return true;
    }
    return false;
}

const qsx::Value* qsxScheduleOverlap(const qsx::Array& array, const ScheduleItemDictionary& dict)
{
    if (!boolFor(dict, kScheduleItemActivateScheduleKey))
        return nullptr;
    // Straight from the numbers: a record would keep only eight bits of the hour. The bound keeps the
    // gap arithmetic from overflowing; no time of day comes near it.
    auto windowOfDictionary = [](const ScheduleItemDictionary& d) {
        constexpr std::uint64_t kLargest = std::uint64_t { 1 } << 40;
        QSXScheduleItem item {};
        qsxScheduleItemFill(d, &item);
        return Window { static_cast<std::int64_t>(std::min(numberFor(d, kScheduleItemStartTimeKey), kLargest)),
            static_cast<std::int64_t>(std::min(numberFor(d, kScheduleItemEndTimeKey), kLargest)), item.dayOfWeek };
    };
    std::vector<std::optional<Window>> candidates;
    for (const qsx::Value& element : array) {
        const ScheduleItemDictionary* other = element.dictionary();
        bool eligible = other && boolFor(*other, kScheduleItemActivateScheduleKey) && !sameUUIDText(*other, dict);
        candidates.push_back(eligible ? std::optional(windowOfDictionary(*other)) : std::nullopt);
    }
    int index = firstConflict(windowOfDictionary(dict), candidates);
    return index < 0 ? nullptr : &array[static_cast<std::size_t>(index)];
}

std::string ScheduleTimeString(std::uint64_t minutes)
{
    if (minutes >= kMinutesPerDay)
        return {};
    qsx::Calendar calendar;
    auto at = atTimeOnDayOf(calendar, qsx::currentClock().now(), static_cast<int>(minutes / 60),
        static_cast<int>(minutes % 60));
    return at ? calendar.shortTimeString(*at) : std::string {};
}

void setScheduleDayNameLookup(ScheduleDayNameLookup lookup)
{
    std::lock_guard lock(s_dayNameMutex);
    s_dayNameLookup = std::move(lookup);
}
