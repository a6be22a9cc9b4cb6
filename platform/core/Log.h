#pragma once
// Unified logging: loggers with a subsystem and a category, five levels, and printf-like messages.
//
//     Logger log("com.example.daemon", "Init");
//     log.error("Error %{darwin.errno}d getting volume state", 2);
//         → "Error [2: No such file or directory] getting volume state"
//     log.info("(%ld) %{public}@", error.code, errorDescription(error));
//
// A logger formats its message (the format language is in LogFormat.h) and hands the record {time on
// the current clock, pid, subsystem, category, level, message} to the process's log store, whose sinks
// (LogSinks.h) write it: to the machine's log file, to stderr, or to a test's capture (LogCapture.h).
// The stored one-line form of a record and its reader are in LogLine.h and LogStore.h.
//
// Names: the platform logs as subsystem "com.qsx.platform.<folder>" (the folder under platform/ or
// platform/services/, lowercase) with a lowercase category naming the part ("server", "client",
// "host" ...); a product program logs under its bundle identifier with the category its maker gave.
// `machine log` and the tests tell records apart by these names, so keep to the scheme.
//
// Error contract: logging never fails and never throws; a sink that cannot write drops the record.
#include "platform/core/Date.h"
#include "platform/core/LogFormat.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qsx {

enum class LogLevel { Debug, Info, Default, Error, Fault };
// "Debug", "Info", "Default", "Error", "Fault".
const char* logLevelName(LogLevel);

struct LogRecord {
    Date time;
    pid_t pid = 0;
    std::string subsystem; // empty for the default log
    std::string category;
    LogLevel level = LogLevel::Default;
    std::string message;
    // The writer's uid as the kernel told the log service (LogStore.h); -1 for a record that did not
    // pass through it. The service also replaces `pid` with the one the kernel reports.
    std::int64_t uid = -1;
};

class Logger {
public:
    Logger() = default; // the default log: no subsystem, no category
    Logger(std::string subsystem, std::string category) : m_subsystem(std::move(subsystem)), m_category(std::move(category)) { }

    const std::string& subsystem() const { return m_subsystem; }
    const std::string& category() const { return m_category; }

    template <typename... Args>
    void debug(std::string_view format, const Args&... args) const { message(LogLevel::Debug, format, args...); }
    template <typename... Args>
    void info(std::string_view format, const Args&... args) const { message(LogLevel::Info, format, args...); }
    // The default level.
    template <typename... Args>
    void log(std::string_view format, const Args&... args) const { message(LogLevel::Default, format, args...); }
    template <typename... Args>
    void error(std::string_view format, const Args&... args) const { message(LogLevel::Error, format, args...); }
    template <typename... Args>
    void fault(std::string_view format, const Args&... args) const { message(LogLevel::Fault, format, args...); }

    template <typename... Args>
    void message(LogLevel level, std::string_view format, const Args&... args) const
    {
        emit(level, formatLog(format, args...));
    }

    // Sends an already formatted message.
    void emit(LogLevel level, std::string message) const;

private:
    std::string m_subsystem;
    std::string m_category;
};

// syslog(3)-style entry: a record of subsystem "syslog" whose level follows the priority
// (LOG_EMERG..LOG_CRIT → fault, LOG_ERR → error, LOG_WARNING and LOG_NOTICE → default, LOG_INFO →
// info, LOG_DEBUG → debug; facility bits are ignored).
void logSyslog(int priority, std::string_view text);

} // namespace qsx
