#include "platform/core/Calendar.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>
#include <mutex>

namespace qsx {

namespace {

std::mutex s_systemZoneLock;
std::string s_systemZone; // empty: the host default

constexpr double kMillisecondsPerSecond = 1000.0;

UDate toUDate(Date d) { return d.unixSeconds() * kMillisecondsPerSecond; }
Date fromUDate(UDate ms) { return Date::fromUnix(ms / kMillisecondsPerSecond); }

std::unique_ptr<icu::TimeZone> makeZone(const std::string& id)
{
    if (id.empty())
        // Not TimeZone::createDefault(): ICU caches that once per process, and the host default
        // should follow TZ as it is now.
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
    // An unknown name gives ICU's "Etc/Unknown", which behaves as UTC.
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

std::string configuredSystemZone()
{
    std::lock_guard lock(s_systemZoneLock);
    return s_systemZone;
}

bool inRange(long value, long low, long high) { return value >= low && value <= high; }

} // namespace

struct Calendar::Impl {
    // Configured once; every operation works on a clone, so that const calls from several threads
    // never share ICU's mutable field state.
    std::unique_ptr<icu::Calendar> prototype;

    explicit Impl(std::unique_ptr<icu::TimeZone> zone)
    {
        if (!zone)
            return;
        UErrorCode status = U_ZERO_ERROR;
        // The locale only decides week numbering, which no operation here uses; UCAL_DAY_OF_WEEK is
        // 1 = Sunday in every locale.
        auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), icu::Locale::getRoot(), status);
        if (U_FAILURE(status))
            return;
        // Lenient: ICU honours the wall-time options only in lenient mode, and day overflow lets
        // nextMatching step across month ends.
        calendar->setLenient(true);
        calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        prototype = std::move(calendar);
    }

    Impl(const Impl& other) : prototype(other.prototype ? other.prototype->clone() : nullptr) { }

    std::unique_ptr<icu::Calendar> working() const
    {
        return std::unique_ptr<icu::Calendar>(prototype ? prototype->clone() : nullptr);
    }

    // The extended year counts years before 1 AD as 0, -1, ... as components() reports them.
    static void setDay(icu::Calendar& calendar, int year, int month, int day)
    {
        calendar.clear();
        calendar.set(UCAL_EXTENDED_YEAR, year);
        calendar.set(UCAL_MONTH, month - 1);
        calendar.set(UCAL_DATE, day);
    }

    // The local wall time, with out-of-range day numbers carried into the next months.
    static std::optional<Date> compose(icu::Calendar& calendar, int year, int month, int day, int hour, int minute,
        int second)
    {
        UErrorCode status = U_ZERO_ERROR;
        setDay(calendar, year, month, day);
        calendar.set(UCAL_HOUR_OF_DAY, hour);
        calendar.set(UCAL_MINUTE, minute);
        calendar.set(UCAL_SECOND, second);
        UDate ms = calendar.getTime(status);
        if (U_FAILURE(status))
            return std::nullopt;
        return fromUDate(ms);
    }

    static bool setDate(icu::Calendar& calendar, Date d)
    {
        if (!std::isfinite(d.seconds))
            return false;
        UErrorCode status = U_ZERO_ERROR;
        calendar.setTime(toUDate(d), status);
        return U_SUCCESS(status);
    }
};

Calendar::Calendar(const std::string& timeZoneId)
    : m_impl(std::make_unique<Impl>(makeZone(timeZoneId.empty() ? configuredSystemZone() : timeZoneId)))
{
}

Calendar::~Calendar() = default;

Calendar::Calendar(const Calendar& other) : m_impl(std::make_unique<Impl>(*other.m_impl)) { }

Calendar& Calendar::operator=(const Calendar& other)
{
    if (this != &other)
        m_impl = std::make_unique<Impl>(*other.m_impl);
    return *this;
}

std::string Calendar::timeZoneId() const
{
    if (!m_impl->prototype)
        return {};
    icu::UnicodeString id;
    m_impl->prototype->getTimeZone().getID(id);
    std::string result;
    id.toUTF8String(result);
    return result;
}

std::optional<DateComponents> Calendar::components(Date d) const
{
    auto calendar = m_impl->working();
    if (!calendar || !Impl::setDate(*calendar, d))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    DateComponents c;
    c.year = calendar->get(UCAL_EXTENDED_YEAR, status);
    c.month = calendar->get(UCAL_MONTH, status) + 1;
    c.day = calendar->get(UCAL_DATE, status);
    c.hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    c.minute = calendar->get(UCAL_MINUTE, status);
    c.second = calendar->get(UCAL_SECOND, status);
    c.weekday = calendar->get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status))
        return std::nullopt;
    return c;
}

std::optional<Date> Calendar::date(int year, int month, int day, int hour, int minute, int second) const
{
    auto calendar = m_impl->working();
    // The calendar itself is lenient (see Impl), so out-of-range fields are refused here rather than
    // silently carried into the next month or day.
    if (!calendar || !inRange(month, 1, 12) || !inRange(hour, 0, 23) || !inRange(minute, 0, 59)
        || !inRange(second, 0, 59) || day < 1)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    Impl::setDay(*calendar, year, month, 1);
    int daysInMonth = calendar->getActualMaximum(UCAL_DATE, status);
    if (U_FAILURE(status) || day > daysInMonth)
        return std::nullopt;
    return Impl::compose(*calendar, year, month, day, hour, minute, second);
}

std::optional<Date> Calendar::addingMinutes(Date d, long minutes) const
{
    // Minutes are elapsed time: across a daylight-saving change the wall clock moves by more or less.
    Date result = d.addingSeconds(static_cast<double>(minutes) * 60.0);
    if (!std::isfinite(d.seconds) || !std::isfinite(result.seconds))
        return std::nullopt;
    return result;
}

std::optional<Date> Calendar::addingDays(Date d, long days) const
{
    auto calendar = m_impl->working();
    if (!calendar || !Impl::setDate(*calendar, d) || !inRange(days, std::numeric_limits<int32_t>::min(),
                                                         std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_DATE, static_cast<int32_t>(days), status);
    UDate ms = calendar->getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return fromUDate(ms);
}

std::optional<Date> Calendar::nextMatching(Date after, int hour, int minute) const
{
    auto calendar = m_impl->working();
    if (!calendar || !inRange(hour, 0, 23) || !inRange(minute, 0, 59))
        return std::nullopt;
    auto local = components(after);
    if (!local)
        return std::nullopt;
    // One candidate per local day, composed from the wall time, so a repeated time yields only its
    // first occurrence and a skipped one the next existing time of that day. The day before `after`
    // is tried too, in case a skipped hour right before midnight moved its candidate into today.
    // A week and a day is more than enough to get past `after`.
    for (int offset = -1; offset <= 8; ++offset) {
        auto candidate = Impl::compose(*calendar, local->year, local->month, local->day + offset, hour, minute, 0);
        if (!candidate)
            return std::nullopt;
        if (*candidate > after)
            return candidate;
    }
    return std::nullopt;
}

std::string Calendar::shortTimeString(Date d, const std::string& localeId) const
{
    if (!m_impl->prototype || !std::isfinite(d.seconds))
        return {};
    icu::Locale locale = localeId.empty() ? icu::Locale::getDefault() : icu::Locale(localeId.c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    if (!format)
        return {};
    format->setTimeZone(m_impl->prototype->getTimeZone());
    icu::UnicodeString text;
    format->format(toUDate(d), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

void Calendar::setSystemTimeZone(const std::string& timeZoneId)
{
    std::lock_guard lock(s_systemZoneLock);
    s_systemZone = timeZoneId;
}

std::string Calendar::systemTimeZone()
{
    return Calendar().timeZoneId();
}

bool Calendar::isKnownTimeZone(const std::string& timeZoneId)
{
    if (timeZoneId.empty())
        return false;
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(timeZoneId);
    icu::UnicodeString canonical;
    UBool isSystemId = false;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getCanonicalID(id, canonical, isSystemId, status);
    // The canonical form may differ (links such as "US/Eastern"); the name must still be ICU's own
    // spelling of a zone, since the C library looks it up by that file name.
    if (U_FAILURE(status) || !isSystemId)
        return false;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    icu::UnicodeString made;
    return zone && zone->getID(made) == id;
}

} // namespace qsx
