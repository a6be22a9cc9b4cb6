/*
 * Converts a schedule's stored numbers into what a person reads and back: minutes after midnight
 * into a date today or a short time string, and a day mask into day names. Input of the wrong kind
 * gives nullopt, or an empty string from scheduleShortTime(). The conflict alert is put together
 * from these same conversions, so its times and days read as they do elsewhere. A separate path
 * turns the locale's short time pattern into a field format, so that an edited time looks like a
 * listed one. No state is kept here between calls, but results depend on the clock, the locale and
 * the localized strings.
 */
#include "apfs/admin-app/core/ScheduleTransformers.h"

#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Calendar.h"
#include "platform/core/Clock.h"

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

namespace qsx::app {
namespace {

// Index i belongs to scheduleDayBit(i), and each entry is also the key given to localized().
// Reordering the array would change which day a stored mask means.
constexpr std::array<const char*, 7> kDayNames { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };

// Foundation's string formatting of "%@" arguments, for the texts whose format the table keeps.
std::string replacingObjects(std::string format, std::initializer_list<std::string> args)
{
    // Output is built apart from the format, so inserted text is not scanned again: a schedule
    // named "%@" keeps its name. Arguments are used strictly in order, so a translated format must
    // keep that order. A "%@" beyond the last argument is copied as it is.
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '@' && arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

} // namespace

std::optional<Date> hourMinuteDate(const Value& minutes)
{
    if (!minutes.isNumber())
        return std::nullopt;
    // 750 becomes 12:30 (750 / 60 = 12, 750 % 60 = 30); the last minute of a day is 1439, 23:59.
    const std::uint64_t m = minutes.uint64Value();
    Calendar calendar;
    auto today = calendar.components(currentClock().now());
    if (!today)
        return std::nullopt;
    return calendar.date(today->year, today->month, today->day, static_cast<int>(m / 60), static_cast<int>(m % 60), 0);
}

std::optional<Value> hourMinuteMinutes(const Value& date)
{
    if (!date.date())
        return std::nullopt;
    auto parts = Calendar().components(*date.date());
    if (!parts)
        return std::nullopt;
    // Seconds are dropped: 12:30:45 gives 12 * 60 + 30 = 750.
    return Value(static_cast<std::uint64_t>(parts->hour * 60 + parts->minute));
}

std::optional<std::string> scheduleDayString(const Value& mask)
{
    if (!mask.isNumber())
        return std::nullopt;
    const std::uint64_t bits = mask.uint64Value();
    std::string out;
    // Bits run from 0x02 (Monday) to 0x80 (Sunday), so 0x0A yields the names of Monday and
    // Wednesday. Other bits are ignored.
    for (int i = 0; i < 7; ++i) {
        if (!(bits & scheduleDayBit(i)))
            continue;
        if (!out.empty())
            out += ' ';
        out += localized(kDayNames[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::optional<Value> scheduleDayMask(const Value& text)
{
    const std::string* s = text.string();
    if (!s)
        return std::nullopt;
    std::uint64_t bits = 0;
    std::size_t start = 0;
    // An empty text still makes one pass; the loop ends because end + 1 exceeds the size once no
    // space is left.
    while (start <= s->size()) {
        std::size_t end = s->find(' ', start);
        if (end == std::string::npos)
            end = s->size();
        const std::string piece = s->substr(start, end - start);
        // The match is exact, so the text must use the current language's names. Unknown pieces
        // add nothing, and a repeated day is harmless because its bit is only ORed in again.
        for (int i = 0; i < 7; ++i)
            if (piece == localized(kDayNames[static_cast<std::size_t>(i)]))
                bits |= scheduleDayBit(i);
        start = end + 1;
    }
    return Value(bits);
}

std::string scheduleShortTime(const Value& minutes)
{
    auto date = hourMinuteDate(minutes);
    return date ? Calendar().shortTimeString(*date) : std::string();
}

std::string scheduleShortTimeFieldFormat()
{
    // The pattern of the formatter Calendar::shortTimeString uses.
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    // Also null when no formatter could be created, so both failures end in the 24-hour fallback.
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(format.get());
    if (!simple)
        return "HH:mm";
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    std::string text;
    pattern.toUTF8String(text);
    return timeFieldFormatOfPattern(text);
}

std::string timeFieldFormatOfPattern(std::string_view pattern)
{
    std::string format;
    bool dayPeriod = false;
    for (std::size_t at = 0; at < pattern.size();) {
        const char c = pattern[at];
        if (c == '\'') {
            // A quoted run (or '' for a quote) is literal in both.
            const std::size_t end = pattern.find('\'', at + 1);
            // An unclosed quote takes the rest of the pattern as literal text.
            const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 1;
            format.append(pattern.substr(at, stop - at));
            at = stop;
            continue;
        }
        std::size_t run = 1;
        while (at + run < pattern.size() && pattern[at + run] == c)
            ++run;
        switch (c) {
        case 'h':
        case 'K': // 0-11: the field counts 1-12
            format.append(std::min<std::size_t>(run, 2), 'h');
            break;
        case 'H':
        case 'k': // 1-24: the field counts 0-23
            format.append(std::min<std::size_t>(run, 2), 'H');
            break;
        case 'm':
            format.append(std::min<std::size_t>(run, 2), 'm');
            break;
        case 's':
            format.append(std::min<std::size_t>(run, 2), 's');
            break;
        case 'a':
        case 'b':
        case 'B':
            // Only the first day period is written, however many the pattern has: "h:mm a" becomes
            // "h:mm AP".
            if (!dayPeriod)
                format += "AP";
            dayPeriod = true;
            break;
        default:
            // Just the letters are dropped; spaces around them stay, so "H:mm z" becomes "H:mm "
            // with a trailing space.
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
                break; // a field a time of day has no use for (a zone, an era)
            format.append(pattern.substr(at, run));
            break;
        }
        at += run;
    }
    return format;
}

Alert scheduleConflictAlert(const Dictionary& other)
{
    auto field = [&](const char* key) {
        auto it = other.find(key);
        return it == other.end() ? Value() : it->second;
    };
    const Value name = field(kScheduleNameKey);
    Alert alert;
    alert.style = AlertStyle::Warning;
    alert.message = localized("Schedule conflicts.");
    alert.informativeText = replacingObjects(
        localized("This schedule conflicts with \"%@\" that runs from %@ to %@ on %@. Two schedules have to be at least 10 minutes apart."),
        { name.string() ? *name.string() : std::string(), scheduleShortTime(field(kScheduleStartTimeKey)),
            scheduleShortTime(field(kScheduleEndTimeKey)), scheduleDayString(field(kScheduleDayOfWeekKey)).value_or("") });
    alert.buttons = { localized("OK") };
    return alert;
}

} // namespace qsx::app
