#pragma once
// The machine's log store: the file that holds every log record of a machine's processes (QSX_LOG_FILE,
// "/.qsx/log" in a booted machine; one line per record, see LogLine.h), its one writer, and its readers.
//
// LogService is the only writer: platformd runs it, the file belongs to root with mode 0644, and every
// other process sends its records as datagrams to the service's socket (QSX_LOG_SERVICE, "/.qsx/logd"
// in a booted machine; LogSinks.h). The service stamps each record with the pid and uid the kernel
// gives for the datagram's sender (SCM_CREDENTIALS), whatever the record says, so that no process can
// write a record in another's name, and no user can edit or empty the file.
//
// Bounds. A user must not fill the host's disk through the socket, nor keep it busy: the store is capped
// (LogLimits::storeBytes; past it the store is renamed to "<store>.0", replacing the one before, and a
// new store begins), and each uid other than root may write at a set rate with a burst above it (the
// kernel-given uid: forking or new sockets gain nothing). Records over a sender's rate are dropped
// unread and counted; the count is written as a record of the service's own ("dropped N records ...
// of uid U") at most once a second, within a second of the last drop, and when the service stops.
// Rates are measured on the host's real monotonic clock, never on the machine clock.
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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qsx {

struct LogLimits {
    std::uint64_t storeBytes = 64ull << 20;         // the store's size past which it is rotated
    std::uint64_t senderBytesPerSecond = 256u << 10; // each uid other than root, in record bytes
    std::uint64_t senderBurstBytes = 4ull << 20;     // what such a uid may write at once above its rate
};

class LogService {
public:
    // Opens (or makes) the store at `storePath`, root's and 0644 whatever it was, binds the socket at
    // `socketPath` (replacing a stale one; mode 0666, as every process may log) and serves it on a
    // thread of its own.
    static Result<std::unique_ptr<LogService>> start(const std::string& storePath, const std::string& socketPath,
                                                     LogLimits limits = {});
    // Stops serving and removes the socket; records already received are written.
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Appends a record of this process (its own pid and uid), as a sink of the service's own process.
    void append(const LogRecord& record);

private:
    struct Sender;
    LogService(int store, int socket, std::string storePath, std::string socketPath, LogLimits limits);
    void serve();
    // Writes one record's line, rotating the store first when the line would take it past its cap.
    void write(const LogRecord& record);
    void rotateLocked();
    // Whether a datagram of `bytes` from `uid` is within its sender's rate; counts it when it is not.
    bool admit(std::uint32_t uid, std::size_t bytes, std::uint64_t now);
    // Writes the counts of records dropped since the last report, for the senders whose report is due
    // (every one when `all`). Returns whether some count is still waiting for its report.
    bool reportDropped(std::uint64_t now, bool all);

    std::mutex m_storeMutex; // the store's descriptor and size, which rotation changes
    int m_store;
    std::uint64_t m_storeSize = 0;
    int m_socket;
    int m_stop[2] = { -1, -1 };
    std::string m_storePath;
    std::string m_socketPath;
    LogLimits m_limits;
    std::map<std::uint32_t, Sender> m_senders; // the serving thread's alone
    std::thread m_thread;
};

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
// The same for the first record that `matches` accepts.
Result<LogRecord> waitForLogRecord(const std::string& path, const std::function<bool(const LogRecord&)>& matches,
                                   std::chrono::milliseconds timeout, std::uint64_t fromOffset = 0);

} // namespace qsx
