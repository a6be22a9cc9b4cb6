#pragma once
// Reading the machine's log store: the file that every process of a machine appends its log records to
// (QSX_LOG_FILE, "/.qsx/log" in a booted machine; one line per record, see LogLine.h).
//
// waitForLogText is what `machine log --wait-for TEXT --timeout S` and the end-to-end tests use instead of
// sleeping: it reads the records already in the file, then follows the file with inotify until a record
// whose message contains the text arrives. The time-out is measured on the host's real monotonic clock,
// never on the machine clock (which tests move), and only detects failures.
//
// Paths are host paths. Lines that are not records (a torn or foreign line) are skipped; a line without
// its newline yet is not read until it is complete.
//
// Error contract: NSPOSIXErrorDomain with a Darwin errno: ENOENT when the file is missing (readLogRecords
// only: waitForLogText waits for the file to appear), the errno of a failing read or inotify call, and
// ETIMEDOUT (60) when no matching record arrived in time.
#include "platform/core/LogLine.h"
#include "platform/core/Result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qsx {

// Every record in the file, in file order.
Result<std::vector<LogRecord>> readLogRecords(const std::string& path);

// The current length of the log file in bytes (0 when it does not exist yet). A caller that wants only
// records written after some moment takes this first and passes it as `fromOffset` below.
Result<std::uint64_t> logStoreEnd(const std::string& path);

// The first record at or after byte `fromOffset` whose message contains `text`, waiting for it to be
// written if needed (also for the file to be created). No line written while the wait starts is missed.
// An empty text matches the first record. If the file shrinks below the read position (it was replaced)
// reading starts again from its beginning.
Result<LogRecord> waitForLogText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout,
                                 std::uint64_t fromOffset = 0);

} // namespace qsx
