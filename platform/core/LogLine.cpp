/*
 * Turns a log record into one tab-separated line of text and back. Writing builds the time stamp
 * from the record's seconds, then appends the fields in a fixed order, escaping the free text.
 * Reading cuts the line at its tabs first and only then gives each piece to a strict reader of its
 * own, and one refused piece refuses the whole line. The two directions must change together,
 * since the reader accepts little beyond what the writer produces. Nothing here keeps state
 * between calls.
 */
#include "platform/core/LogLine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace qsx {

namespace {

// Works in one pass, so a backslash it adds is not escaped again. A backslash followed by the
// letter n becomes two backslashes and n, which unescape turns back into the same two characters,
// not into a newline. Other bytes pass unchanged, including those of multibyte UTF-8, which never
// equal these ASCII characters.
void appendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none,
        // as when a line was cut in the middle of an escape.
        if (++i >= text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

// The digits of `text` at [at, at + n) as a number; nothing unless they are all digits.
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t n)
{
    // There is no bounds check here: the caller must know that at + n lies within the text. Six
    // digits, the most asked for, fit an int easily.
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Exactly what formatLogLine writes, "YYYY-MM-DD hh:mm:ss.uuuuuu+0000", of a real moment: no signs,
// spaces or out-of-range fields, which the calendar would carry into another date that no line of
// this form can hold.
std::optional<Date> parseStamp(std::string_view stamp)
{
    constexpr std::string_view shape = "0000-00-00 00:00:00.000000+0000";
    // Must come first, because the fixed positions read below rely on this length.
    if (stamp.size() != shape.size())
        return std::nullopt;
    // A '0' in the shape marks a place for a digit, checked later by digitsAt; other characters
    // must match exactly.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] != '0' && stamp[i] != shape[i])
            return std::nullopt;
    auto year = digitsAt(stamp, 0, 4);
    auto month = digitsAt(stamp, 5, 2);
    auto day = digitsAt(stamp, 8, 2);
    auto hour = digitsAt(stamp, 11, 2);
    auto minute = digitsAt(stamp, 14, 2);
    auto second = digitsAt(stamp, 17, 2);
    auto micros = digitsAt(stamp, 20, 6);
    // The zone is compared as text because the shape lets its four zeros through as digit places:
    // "+0130" would pass the loop above. Day 31 is let through for every month here and settled
    // after timegm.
    if (!year || !month || !day || !hour || !minute || !second || !micros || *month < 1 || *month > 12 || *day < 1 || *day > 31
        || *hour > 23 || *minute > 59 || *second > 59 || stamp.substr(26) != "+0000")
        return std::nullopt;
    std::tm tm {};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // Reads the fields as UTC whatever the local zone, and writes the normalized date back into
    // tm. A result of -1 is a real moment, 1969-12-31 23:59:59, so it is not taken as a failure.
    const std::time_t t = timegm(&tm);
    // timegm carries a day past the month's end (February 30th) into the next month.
    if (tm.tm_mday != *day || tm.tm_mon != *month - 1)
        return std::nullopt;
    return Date::fromUnix(static_cast<double>(t) + *micros / 1e6);
}

// A decimal pid as formatLogLine writes it: an optional minus and digits, within pid_t.
std::optional<pid_t> parsePid(std::string_view text)
{
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    // Ten digits hold every 32-bit value and keep the sum below far from overflowing 64 bits.
    if (digits.empty() || digits.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // Negated while still 64 bits wide, so that -2147483648 reaches the range check intact.
    if (text.starts_with('-'))
        value = -value;
    if (value < std::numeric_limits<pid_t>::min() || value > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(value);
}

} // namespace

std::string formatLogLine(const LogRecord& record)
{
    double unix = record.time.unixSeconds();
    // Rounds down, not toward zero, so the fraction is never negative: -0.25 gives second -1 and
    // 750000 microseconds, which is 23:59:59.750000 on 1969-12-31.
    double whole = std::floor(unix);
    auto micros = static_cast<long>(std::llround((unix - whole) * 1e6));
    // A fraction such as 0.9999997 rounds to 1000000, which would print seven digits; it becomes
    // the next second with 0 microseconds.
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm {};
    gmtime_r(&t, &tm);
    // Four digits of year always, as the reader expects (strftime's %Y writes 999 for 0999).
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld+0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
        tm.tm_min, tm.tm_sec, micros);

    std::string line = stamp;
    line += '\t';
    line += std::to_string(record.pid);
    line += '\t';
    // A negative uid means none is known, and leaving the field out selects the six-field form.
    if (record.uid >= 0) {
        line += std::to_string(record.uid);
        line += '\t';
    }
    line += logLevelName(record.level);
    line += '\t';
    appendEscaped(line, record.subsystem);
    line += '\t';
    appendEscaped(line, record.category);
    line += '\t';
    appendEscaped(line, record.message);
    line += '\n';
    return line;
}

std::optional<LogRecord> parseLogLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t p = 0;
    // Five tabs give the first five fields, and what follows is the sixth. The pieces are views
    // into the caller's line, valid only as long as its text.
    for (int f = 0; f < 5; ++f) {
        std::size_t tab = line.find('\t', p);
        if (tab == std::string_view::npos)
            return std::nullopt;
        fields.push_back(line.substr(p, tab - p));
        p = tab + 1;
    }
    fields.push_back(line.substr(p));

    LogRecord record;
    // A record written by the log service carries the writer's uid after its pid: seven fields.
    if (std::size_t tab = fields[5].find('\t'); tab != std::string_view::npos) {
        std::string uid(fields[2]);
        char* uidEnd = nullptr;
        long long uidValue = std::strtoll(uid.c_str(), &uidEnd, 10);
        // strtoll alone would accept leading spaces and a sign, so the digits are checked too. "0"
        // passes, "007" does not, and the largest value is 4294967295.
        if (uid.empty() || uid.size() > 10 || *uidEnd || uidValue < 0 || uidValue > 0xFFFFFFFFLL
            || uid.find_first_not_of("0123456789") != std::string::npos || (uid.size() > 1 && uid[0] == '0'))
            return std::nullopt;
        record.uid = uidValue;
        // With the uid gone, level and subsystem move to the places they have in the short form,
        // and category and message, still joined, land at index 4. They are split at the tab found
        // before, whose offset counts from the start of that piece.
        fields.erase(fields.begin() + 2);
        const std::string_view rest = fields[4];
        fields[4] = rest.substr(0, tab);
        fields.push_back(rest.substr(tab + 1));
    }
    auto stamp = parseStamp(fields[0]);
    auto pid = parsePid(fields[1]);
    if (!stamp || !pid)
        return std::nullopt;
    record.time = *stamp;
    record.pid = *pid;

    bool levelFound = false;
    // A level missing from this list could be written but not read back.
    for (auto level : { LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error, LogLevel::Fault }) {
        if (fields[2] == logLevelName(level)) {
            record.level = level;
            levelFound = true;
        }
    }
    // Unescaping comes after the split, so a tab restored inside a text is not mistaken for a
    // separator.
    auto subsystem = unescape(fields[3]);
    auto category = unescape(fields[4]);
    auto message = unescape(fields[5]);
    if (!levelFound || !subsystem || !category || !message)
        return std::nullopt;
    record.subsystem = std::move(*subsystem);
    record.category = std::move(*category);
    record.message = std::move(*message);
    return record;
}

} // namespace qsx
