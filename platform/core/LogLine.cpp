#include "platform/core/LogLine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace qsx {

namespace {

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

} // namespace

std::string formatLogLine(const LogRecord& record)
{
    double unix = record.time.unixSeconds();
    double whole = std::floor(unix);
    auto micros = static_cast<long>(std::llround((unix - whole) * 1e6));
    if (micros >= 1000000) {
        whole += 1;
        micros -= 1000000;
    }
    std::time_t t = static_cast<std::time_t>(whole);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(stamp + n, sizeof stamp - n, ".%06ld+0000", micros);

    std::string line = stamp;
    line += '\t';
    line += std::to_string(record.pid);
    line += '\t';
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
        if (uid.empty() || *uidEnd || uidValue < 0 || uid.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        record.uid = uidValue;
        fields.erase(fields.begin() + 2);
        const std::string_view rest = fields[4];
        fields[4] = rest.substr(0, tab);
        fields.push_back(rest.substr(tab + 1));
    }
    std::tm tm {};
    int micros = 0;
    char tail[8] = {};
    std::string stamp(fields[0]);
    if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%6d%5s", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
            &tm.tm_min, &tm.tm_sec, &micros, tail)
            != 8
        || std::string_view(tail) != "+0000")
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    record.time = Date::fromUnix(static_cast<double>(timegm(&tm)) + micros / 1e6);

    std::string pid(fields[1]);
    char* end = nullptr;
    long pidValue = std::strtol(pid.c_str(), &end, 10);
    if (pid.empty() || *end)
        return std::nullopt;
    record.pid = static_cast<pid_t>(pidValue);

    bool levelFound = false;
    for (auto level : { LogLevel::Debug, LogLevel::Info, LogLevel::Default, LogLevel::Error, LogLevel::Fault }) {
        if (fields[2] == logLevelName(level)) {
            record.level = level;
            levelFound = true;
        }
    }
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
