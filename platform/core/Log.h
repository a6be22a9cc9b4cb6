#pragma once
// Unified logging: loggers with a subsystem and a category, five levels, printf-like messages, and
// the process's log store that receives every record.
//
//     Logger log("com.example.daemon", "Init");
//     log.error("Error %{darwin.errno}d getting volume state", 2);
//         → "Error [2: No such file or directory] getting volume state"
//     log.info("(%ld) %{public}@", error.code, errorDescription(error));
//
// Formats. Conversions d i u o x X c s @ p f e g (with the usual flags, width, precision, "*" and the
// length modifiers hh h l ll q z j t L), "%%", and os_log's annotations in braces right after '%':
//   %{public}... / %{private}...   rendered as plain text either way (no redaction in this store);
//   %{darwin.errno}d               "[2: No such file or directory]", Darwin's numbers and wording;
//   %{time_t}ld                    the time as local "YYYY-MM-DD HH:MM:SS".
// %@ and %s take any text: std::string, std::string_view, const char*, a Value or an ErrorObject (its
// Foundation-style description), or anything with description() or string(); numbers render as
// numbers. Arguments are captured with their types, so a mismatch between a conversion and its
// argument renders the argument's own text, a missing argument renders "<missing>", and an incomplete
// specifier is copied through; nothing reads memory it should not.
//
// The log store. Each record {time (current clock), pid, subsystem, category, level, message} goes to
// every installed sink. The default sink appends one line per record to the file named by the
// environment variable QSX_LOG_FILE (opened O_APPEND, one write(2) per line, so the lines of several
// processes interleave whole); without it, only error and fault records go to stderr, in the same
// line format. CaptureSink keeps records in memory for tests.
//
// Error contract: logging never fails and never throws; a sink that cannot write drops the record.
#include "platform/core/Date.h"
#include "platform/core/Value.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <type_traits>
#include <vector>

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
};

// One formatting argument, captured by value with its kind.
class LogArg {
public:
    enum class Kind { Signed, Unsigned, Real, Text, Pointer };

    static LogArg fromSigned(std::int64_t v, unsigned size) { return LogArg(Kind::Signed, v, 0, 0, {}, size); }
    static LogArg fromUnsigned(std::uint64_t v, unsigned size) { return LogArg(Kind::Unsigned, 0, v, 0, {}, size); }
    static LogArg fromReal(double v) { return LogArg(Kind::Real, 0, 0, v, {}, 8); }
    static LogArg fromText(std::string v) { return LogArg(Kind::Text, 0, 0, 0, std::move(v), 0); }
    static LogArg fromPointer(const void* p) { return LogArg(Kind::Pointer, 0, reinterpret_cast<std::uintptr_t>(p), 0, {}, sizeof p); }

    Kind kind() const { return m_kind; }
    std::int64_t asSigned() const;
    std::uint64_t asUnsigned() const;
    double asReal() const;
    const std::string& text() const { return m_text; }
    unsigned size() const { return m_size; } // bytes of the original integer
    std::string naturalText() const;         // how the argument renders without a conversion

private:
    LogArg(Kind k, std::int64_t s, std::uint64_t u, double r, std::string t, unsigned size)
        : m_kind(k), m_signed(s), m_unsigned(u), m_real(r), m_text(std::move(t)), m_size(size)
    {
    }
    Kind m_kind;
    std::int64_t m_signed;
    std::uint64_t m_unsigned;
    double m_real;
    std::string m_text;
    unsigned m_size;
};

// Foundation's description of an error: Error Domain=D Code=N "localized description".
std::string errorObjectDescription(const ErrorObject&);

namespace detail {

template <typename T>
LogArg toLogArg(const T& v)
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return LogArg::fromSigned(v ? 1 : 0, sizeof(int));
    else if constexpr (std::is_enum_v<U>)
        return toLogArg(static_cast<std::underlying_type_t<U>>(v));
    else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
        return LogArg::fromSigned(static_cast<std::int64_t>(v), sizeof(U));
    else if constexpr (std::is_integral_v<U>)
        return LogArg::fromUnsigned(static_cast<std::uint64_t>(v), sizeof(U));
    else if constexpr (std::is_floating_point_v<U>)
        return LogArg::fromReal(static_cast<double>(v));
    else if constexpr (std::is_same_v<U, std::nullptr_t>)
        return LogArg::fromPointer(nullptr);
    else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>)
        return LogArg::fromText(std::string(v, std::find(v, v + std::extent_v<U>, '\0')));
    else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
        return LogArg::fromText(v ? std::string(v) : std::string("(null)"));
    else if constexpr (std::is_convertible_v<const U&, std::string_view>)
        return LogArg::fromText(std::string(std::string_view(v)));
    else if constexpr (std::is_same_v<U, ErrorObject>)
        return LogArg::fromText(errorObjectDescription(v));
    else if constexpr (std::is_same_v<U, Url>)
        return LogArg::fromText(v.text);
    else if constexpr (std::is_pointer_v<U>)
        return LogArg::fromPointer(static_cast<const void*>(v));
    else if constexpr (requires { { v.description() } -> std::convertible_to<std::string>; })
        return LogArg::fromText(v.description());
    else if constexpr (requires { { v.string() } -> std::convertible_to<std::string>; })
        return LogArg::fromText(v.string());
    else
        static_assert(sizeof(U) == 0, "this type cannot be a log argument");
}

} // namespace detail

// Renders `format` with `args` as described above.
std::string formatLogMessage(std::string_view format, std::span<const LogArg> args);

template <typename... Args>
std::string formatLog(std::string_view format, const Args&... args)
{
    const LogArg captured[] = { detail::toLogArg(args)..., LogArg::fromText({}) };
    return formatLogMessage(format, std::span(captured, sizeof...(Args)));
}

// ---- Loggers -----------------------------------------------------------------------------------------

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

// ---- The log store -------------------------------------------------------------------------------

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread, possibly concurrently; must not log.
    virtual void write(const LogRecord&) = 0;
};

// Adds a sink next to the default one. Once removeLogSink returns, the sink is not running and will
// not be called again.
void addLogSink(std::shared_ptr<LogSink>);
void removeLogSink(const LogSink*);
// Replaces the default sink (nullptr: none). Until this is called the default is chosen from
// QSX_LOG_FILE at the first record.
void setDefaultLogSink(std::shared_ptr<LogSink>);
// Chooses the default sink from QSX_LOG_FILE now, replacing the current one (a process that sets the
// variable after it has logged calls this).
void chooseDefaultLogSinkFromEnvironment();
// Sends `record` to every sink.
void emitLogRecord(const LogRecord&);

// The one-line form of a record in the log file, with its newline:
//   "2024-05-01 12:00:00.123456+0000\t<pid>\t<Level>\t<subsystem>\t<category>\t<message>\n"
// (UTC; backslash, tab, CR and newline in the text fields are written as \\ \t \r \n).
std::string formatLogLine(const LogRecord&);
// The record of such a line (with or without its newline); nothing when it is not one.
std::optional<LogRecord> parseLogLine(std::string_view line);

// In-memory capture for tests.
class CaptureSink {
public:
    struct Filter {
        std::optional<std::string> subsystem;
        std::optional<std::string> category;
        std::optional<LogLevel> level;
        std::optional<std::string> text; // a substring of the message
        bool matches(const LogRecord&) const;
    };

    CaptureSink();
    ~CaptureSink(); // uninstalls
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    void install();   // starts capturing this process's records (idempotent)
    void uninstall(); // stops; what was captured stays readable

    std::vector<LogRecord> records(const Filter& filter = {}) const;
    std::vector<std::string> messages(const Filter& filter = {}) const;
    bool contains(std::string_view text) const;
    void clear();
    // Waits until a matching record has been captured; false when `timeout` passed first. The time-out
    // only detects failures: use a generous one.
    bool waitFor(const Filter& filter, std::chrono::milliseconds timeout) const;

private:
    class Store;
    std::shared_ptr<Store> m_store;
    bool m_installed = false;
};

} // namespace qsx
