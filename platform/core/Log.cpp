/*
 * Builds a LogRecord from a level and finished text, and passes it to emitLogRecord. Both the
 * Logger methods and logSyslog end in Logger::emit, so time and pid are stamped in one place, at
 * the moment of the call; `uid` keeps its default of -1.
 */
#include "platform/core/Log.h"

#include "platform/core/Clock.h"
#include "platform/core/LogSinks.h"

#include <unistd.h>

namespace qsx {

const char* logLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return "Debug";
    case LogLevel::Info:
        return "Info";
    case LogLevel::Default:
        return "Default";
    case LogLevel::Error:
        return "Error";
    case LogLevel::Fault:
        return "Fault";
    }
    // Reached only by a value cast from outside the enumerators.
    return "Default";
}

void Logger::emit(LogLevel level, std::string message) const
{
    LogRecord record;
    record.time = currentClock().now();
    record.pid = ::getpid();
    record.subsystem = m_subsystem;
    record.category = m_category;
    record.level = level;
    record.message = std::move(message);
    emitLogRecord(record);
}

void logSyslog(int priority, std::string_view text)
{
    LogLevel level;
    // The low three bits are the severity: LOG_USER | LOG_ERR is 8 | 3 = 11, and 11 & 7 = 3 gives
    // Error.
    switch (priority & 7) {
    case 0: // LOG_EMERG
    case 1: // LOG_ALERT
    case 2: // LOG_CRIT
        level = LogLevel::Fault;
        break;
    case 3: // LOG_ERR
        level = LogLevel::Error;
        break;
    case 6: // LOG_INFO
        level = LogLevel::Info;
        break;
    case 7: // LOG_DEBUG
        level = LogLevel::Debug;
        break;
    default: // LOG_WARNING, LOG_NOTICE
        level = LogLevel::Default;
        break;
    }
    Logger("syslog", "").emit(level, std::string(text));
}

} // namespace qsx
