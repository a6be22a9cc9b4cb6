/*
 * Converts between what the window's fields show and what the settings hold, and judges text while
 * it is being typed. The functions keep no state. The partial checks limit only length and
 * characters, so unfinished input passes; the value functions parse the text and report failure
 * through an empty optional or false. Labels and day names go through localized() in both
 * directions, so text is read back only in the language it was written in.
 */
#include "hfsplus/legacy-admin-app/core/Formatters.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include <cstdio>

namespace qsx::control {

namespace {

bool allDigits(const QString& text)
{
    // Empty text passes, which lets the user clear a field while editing.
    for (const QChar c : text)
        if (!c.isDigit())
            return false;
    return true;
}

// printf of a localized format with one argument.
template<typename T>
std::string formatted(const char* key, T value)
{
    const std::string format = localized(key);
    char buffer[64];
    // The format comes from the string table, so its conversion must match the type of `value` in
    // each translation; output beyond 63 bytes is cut.
    std::snprintf(buffer, sizeof buffer, format.c_str(), value);
    return buffer;
}

} // namespace

bool restartCountPartialValid(const QString& text) { return text.size() <= 2 && allDigits(text); }

bool warningMinutesPartialValid(const QString& text) { return text.size() <= 3 && allDigits(text); }

bool userNamePartialValid(const QString& text)
{
    if (text.toUtf8().size() > 31)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool letter = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
        if (!letter && !c.isDigit())
            return false;
    }
    return true;
}

QString userNameForDisplay(const QString& name)
{
    if (name.toUtf8().size() < 32)
        return name;
    return name.left(31);
}

// Surrounding spaces are accepted; empty, negative or non-numeric text gives nullopt. The range is
// not checked: \"0\" gives 0.
std::optional<std::uint32_t> restartCountValue(const QString& text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

bool showMessageMinuteValue(const QString& text, std::optional<std::uint32_t>* value)
{
    *value = std::nullopt;
    // Empty text is valid and means no value, so true with nullopt differs from false, which means
    // the text is not a number.
    if (text.isEmpty())
        return true;
    bool ok = false;
    const uint number = text.trimmed().toUInt(&ok);
    if (!ok)
        return false;
    *value = number;
    return true;
}

bool fitsLimit(const QString& text, int limit) { return text.size() <= limit; }

QString cutToLimit(const QString& text, int limit) { return text.size() <= limit ? text : text.left(limit); }

std::optional<QTime> minutesToTime(std::uint64_t minutes)
{
    // 1439 gives 23:59, while 1440 is refused because a QTime has no 24:00.
    if (minutes >= 24 * 60)
        return std::nullopt;
    return QTime(static_cast<int>(minutes / 60), static_cast<int>(minutes % 60), 0);
}

std::uint32_t timeToMinutes(const QTime& time) { return static_cast<std::uint32_t>(time.hour() * 60 + time.minute()); }

std::string frequencyString(bool onceOnly) { return localized(onceOnly ? "Once only" : "Repeating"); }

std::optional<bool> frequencyValue(const std::string& text)
{
    if (text == localized("Once only"))
        return true;
    if (text == localized("Repeating"))
        return false;
    return std::nullopt;
}

std::string scheduleDayString(std::uint64_t mask) { return daysScheduled(mask, " "); }

std::uint32_t scheduleDayMask(const std::string& text)
{
    static const char* const kDays[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    std::uint32_t mask = 0;
    for (const QString& piece : QString::fromStdString(text).split(u' ', Qt::SkipEmptyParts))
        for (int day = 0; day < 7; ++day)
            if (piece.toStdString() == localized(kDays[day]))
                mask |= 0x02u << day;
    return mask;
}

std::string keepvaultSizeStringValue(std::uint64_t megabytes)
{
    // Units are decimal: 999 stays in MB, and 1536 becomes 1.54 in GB.
    if (megabytes > 999)
        return formatted("%.2f GB", static_cast<double>(megabytes) / 1000.0);
    return formatted("%u MB", static_cast<unsigned>(megabytes));
}

std::string hourMinuteTimeStringValue(std::uint64_t minutes)
{
    char buffer[32];
    std::snprintf(
        buffer, sizeof buffer, "%02u:%02u", static_cast<unsigned>(minutes / 60), static_cast<unsigned>(minutes % 60));
    return buffer;
}

std::string daysScheduled(std::uint64_t mask, const std::string& separator)
{
    static const char* const kDays[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    std::string text;
    for (int day = 0; day < 7; ++day) {
        // Bit 0 belongs to no day and is ignored. Days come out from Monday to Sunday, and a mask
        // without day bits gives an empty string.
        if (!(mask & (0x02u << day)))
            continue;
        if (!text.empty())
            text += separator;
        text += localized(kDays[day]);
    }
    return text;
}

} // namespace qsx::control
