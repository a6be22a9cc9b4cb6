#pragma once
// The stored form of a log record: one line of the machine's log file, which the file sink writes
// (LogSinks.h) and the store's reader reads back (LogStore.h).
//
//   "2024-05-01 12:00:00.123456+0000\t<pid>\t<Level>\t<subsystem>\t<category>\t<message>\n"
//   "2024-05-01 12:00:00.123456+0000\t<pid>\t<uid>\t<Level>\t<subsystem>\t<category>\t<message>\n"
//
// The second form is a record with its writer's uid (LogRecord::uid 0 or more), as the log service
// stores them.
//
// The time is UTC with microseconds; backslash, tab, CR and newline in the text fields are written as
// \\ \t \r \n, so a record is always exactly one line and a tab always separates fields.
//
// Error contract: encoding cannot fail; decoding answers nothing for anything that is not such a line
// (a torn write, a foreign line, an unknown level or escape).
#include "platform/core/Log.h"

#include <optional>
#include <string>
#include <string_view>

namespace qsx {

// The line of a record, with its newline.
std::string formatLogLine(const LogRecord&);
// The record of such a line (with or without its newline); nothing when it is not one.
std::optional<LogRecord> parseLogLine(std::string_view line);

} // namespace qsx
