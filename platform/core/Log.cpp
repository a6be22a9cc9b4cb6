#include "platform/core/Log.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

namespace qsx {

// ---- Arguments and formatting ----------------------------------------------------------------------

std::int64_t LogArg::asSigned() const
{
    switch (m_kind) {
    case Kind::Signed:
        return m_signed;
    case Kind::Unsigned:
    case Kind::Pointer:
        return static_cast<std::int64_t>(m_unsigned);
    case Kind::Real:
        return std::isfinite(m_real) && std::fabs(m_real) < 9.2e18 ? static_cast<std::int64_t>(m_real) : 0;
    case Kind::Text:
        break;
    }
    return 0;
}

std::uint64_t LogArg::asUnsigned() const
{
    if (m_kind == Kind::Signed)
        return static_cast<std::uint64_t>(m_signed);
    if (m_kind == Kind::Real)
        return static_cast<std::uint64_t>(asSigned());
    return m_unsigned;
}

double LogArg::asReal() const
{
    switch (m_kind) {
    case Kind::Signed:
        return static_cast<double>(m_signed);
    case Kind::Unsigned:
    case Kind::Pointer:
        return static_cast<double>(m_unsigned);
    case Kind::Real:
        return m_real;
    case Kind::Text:
        break;
    }
    return 0;
}

std::string LogArg::naturalText() const
{
    char buffer[64];
    switch (m_kind) {
    case Kind::Signed:
        return std::to_string(m_signed);
    case Kind::Unsigned:
        return std::to_string(m_unsigned);
    case Kind::Real:
        std::snprintf(buffer, sizeof buffer, "%g", m_real);
        return buffer;
    case Kind::Pointer:
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(m_unsigned));
        return buffer;
    case Kind::Text:
        return m_text;
    }
    return {};
}

std::string errorObjectDescription(const ErrorObject& error)
{
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" + errorDescription(error) + "\"";
}

namespace {

// Widths and precisions beyond this are formats gone wrong, not requests for megabytes of padding.
constexpr int kMaxWidth = 1024;

struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    int lengthBytes = 0; // 0: none given; else the size the length modifier names
    char length = 0;     // 'L' for long double, else 0
    char conversion = 0;
    bool darwinErrno = false;
    bool timeT = false;
};

std::string pad(std::string text, const Spec& spec)
{
    if (spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width)) {
        std::size_t fill = static_cast<std::size_t>(spec.width) - text.size();
        if (spec.flags.find('-') != std::string::npos)
            text.append(fill, ' ');
        else
            text.insert(0, fill, ' ');
    }
    return text;
}

std::string printfNumber(const Spec& spec, const char* lengthAndConversion, auto value)
{
    std::string fmt = "%" + spec.flags;
    if (spec.width >= 0)
        fmt += std::to_string(spec.width);
    if (spec.precision >= 0)
        fmt += "." + std::to_string(spec.precision);
    fmt += lengthAndConversion;
    char buffer[kMaxWidth * 2 + 64];
    int n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), value);
    return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

std::string localTimeText(std::int64_t t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm {};
    if (!localtime_r(&tt, &tm))
        return std::to_string(t);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

std::uint64_t maskTo(std::uint64_t v, int bytes)
{
    return bytes >= 8 || bytes <= 0 ? v : v & ((std::uint64_t(1) << (bytes * 8)) - 1);
}

std::int64_t signExtendFrom(std::uint64_t v, int bytes)
{
    if (bytes >= 8 || bytes <= 0)
        return static_cast<std::int64_t>(v);
    unsigned shift = 64 - static_cast<unsigned>(bytes) * 8;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

std::string render(const Spec& spec, const LogArg& arg)
{
    const bool isNumber = arg.kind() != LogArg::Kind::Text;
    // A small length modifier narrows as printf would ("%hhx" of 300 is "2c"); otherwise the
    // argument keeps its own width, since we know it.
    const int narrowTo = spec.lengthBytes > 0 && spec.lengthBytes < static_cast<int>(arg.size()) ? spec.lengthBytes : 0;

    switch (spec.conversion) {
    case 'd':
    case 'i': {
        if (!isNumber || arg.kind() == LogArg::Kind::Real)
            return pad(arg.naturalText(), spec);
        std::int64_t v;
        if (narrowTo) {
            v = signExtendFrom(arg.asUnsigned(), narrowTo);
        } else if (arg.kind() == LogArg::Kind::Signed) {
            v = arg.asSigned();
        } else {
            // An unsigned argument keeps its value; printf would show its bits as signed.
            if (arg.asUnsigned() > static_cast<std::uint64_t>(INT64_MAX))
                return printfNumber(spec, "llu", static_cast<unsigned long long>(arg.asUnsigned()));
            v = static_cast<std::int64_t>(arg.asUnsigned());
        }
        if (spec.darwinErrno)
            return pad("[" + std::to_string(v) + ": " + darwinStrerror(static_cast<int>(v)) + "]", spec);
        if (spec.timeT)
            return pad(localTimeText(v), spec);
        return printfNumber(spec, "lld", static_cast<long long>(v));
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        if (!isNumber || arg.kind() == LogArg::Kind::Real)
            return pad(arg.naturalText(), spec);
        std::uint64_t v = maskTo(arg.asUnsigned(), narrowTo ? narrowTo : static_cast<int>(arg.size()));
        const char conv[] = { 'l', 'l', spec.conversion, 0 };
        return printfNumber(spec, conv, static_cast<unsigned long long>(v));
    }
    case 'c':
        if (arg.kind() == LogArg::Kind::Signed || arg.kind() == LogArg::Kind::Unsigned)
            return pad(std::string(1, static_cast<char>(arg.asUnsigned() & 0xff)), spec);
        return pad(arg.naturalText(), spec);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
        if (!isNumber)
            return pad(arg.text(), spec);
        const char conv[] = { spec.conversion, 0 };
        return printfNumber(spec, conv, arg.asReal());
    }
    case 'p':
        if (!isNumber)
            return pad(arg.text(), spec);
        {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(arg.asUnsigned()));
            return pad(buffer, spec);
        }
    case 's':
    case 'S':
    case '@':
    default: {
        std::string text = arg.naturalText();
        if (spec.precision >= 0 && text.size() > static_cast<std::size_t>(spec.precision))
            text.resize(static_cast<std::size_t>(spec.precision));
        return pad(std::move(text), spec);
    }
    }
}

bool isConversion(char c)
{
    return std::string_view("diuoxXcsS@pfFeEgGaA").find(c) != std::string_view::npos;
}

} // namespace

std::string formatLogMessage(std::string_view format, std::span<const LogArg> args)
{
    std::string out;
    std::size_t nextArg = 0;
    auto takeArg = [&]() -> const LogArg* { return nextArg < args.size() ? &args[nextArg++] : nullptr; };

    std::size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t start = i++;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }

        Spec spec;
        bool bad = false;
        if (i < format.size() && format[i] == '{') {
            std::size_t close = format.find('}', i);
            if (close == std::string_view::npos) {
                bad = true;
            } else {
                std::string_view annotations = format.substr(i + 1, close - i - 1);
                // Comma-separated, e.g. "public, darwin.errno"; unknown ones only affect privacy.
                std::size_t p = 0;
                while (p <= annotations.size()) {
                    std::size_t comma = annotations.find(',', p);
                    if (comma == std::string_view::npos)
                        comma = annotations.size();
                    std::string_view word = annotations.substr(p, comma - p);
                    while (!word.empty() && word.front() == ' ')
                        word.remove_prefix(1);
                    while (!word.empty() && word.back() == ' ')
                        word.remove_suffix(1);
                    if (word == "darwin.errno")
                        spec.darwinErrno = true;
                    else if (word == "time_t")
                        spec.timeT = true;
                    p = comma + 1;
                }
                i = close + 1;
            }
        }
        while (!bad && i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos) {
            if (format[i] != '\'' && spec.flags.find(format[i]) == std::string::npos)
                spec.flags += format[i];
            ++i;
        }
        auto readNumber = [&](int& target) {
            if (i < format.size() && format[i] == '*') {
                ++i;
                const LogArg* a = takeArg();
                std::int64_t v = a ? a->asSigned() : 0;
                if (v < 0 && &target == &spec.width) { // printf: a negative width means left-aligned
                    spec.flags += '-';
                    v = -v;
                }
                target = v < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(v, kMaxWidth));
                return;
            }
            if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                std::int64_t v = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    v = std::min<std::int64_t>(v * 10 + (format[i] - '0'), kMaxWidth);
                    ++i;
                }
                target = static_cast<int>(v);
            }
        };
        if (!bad)
            readNumber(spec.width);
        if (!bad && i < format.size() && format[i] == '.') {
            ++i;
            spec.precision = 0;
            readNumber(spec.precision);
        }
        if (!bad) {
            std::string_view rest = format.substr(i);
            auto take = [&](std::string_view m, int bytes) {
                if (rest.starts_with(m)) {
                    spec.lengthBytes = bytes;
                    i += m.size();
                    return true;
                }
                return false;
            };
            (void)(take("hh", 1) || take("h", 2) || take("ll", 8) || take("l", 8) || take("q", 8) || take("z", 8)
                || take("j", 8) || take("t", 8) || (rest.starts_with("L") && (spec.length = 'L', ++i, true)));
        }
        if (bad || i >= format.size() || !isConversion(format[i])) {
            // Not a specifier we know: copy it through rather than guess at an argument.
            std::size_t end = bad ? format.size() : std::min(i + 1, format.size());
            out.append(format.substr(start, end - start));
            i = end;
            continue;
        }
        spec.conversion = format[i++];
        const LogArg* arg = takeArg();
        out += arg ? render(spec, *arg) : std::string("<missing>");
    }
    return out;
}

// ---- The log store ---------------------------------------------------------------------------------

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
    return "Default";
}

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

void writeLine(int fd, const std::string& line)
{
    // One write per record: with O_APPEND the kernel places it whole. A partial write is not retried,
    // because the rest would land after another process's line.
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

class FileSink final : public LogSink {
public:
    explicit FileSink(int fd) : m_fd(fd) { }
    ~FileSink() override { ::close(m_fd); }
    void write(const LogRecord& record) override { writeLine(m_fd, formatLogLine(record)); }

private:
    int m_fd;
};

class StderrSink final : public LogSink {
public:
    void write(const LogRecord& record) override
    {
        if (record.level == LogLevel::Error || record.level == LogLevel::Fault)
            writeLine(STDERR_FILENO, formatLogLine(record));
    }
};

std::shared_ptr<LogSink> makeDefaultSink()
{
    if (const char* path = std::getenv("QSX_LOG_FILE"); path && *path) {
        int fd;
        do {
            fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return std::make_shared<FileSink>(fd);
    }
    return std::make_shared<StderrSink>();
}

struct LogStore {
    std::shared_mutex mutex; // shared while writing records, exclusive while changing sinks
    bool defaultChosen = false;
    std::shared_ptr<LogSink> defaultSink;
    std::vector<std::shared_ptr<LogSink>> sinks;
};

LogStore& store()
{
    // Never destroyed: threads may log while the process exits.
    static LogStore* s = new LogStore;
    return *s;
}

} // namespace

void addLogSink(std::shared_ptr<LogSink> sink)
{
    if (!sink)
        return;
    auto& s = store();
    std::unique_lock lock(s.mutex);
    if (std::find(s.sinks.begin(), s.sinks.end(), sink) == s.sinks.end())
        s.sinks.push_back(std::move(sink));
}

void removeLogSink(const LogSink* sink)
{
    auto& s = store();
    std::unique_lock lock(s.mutex);
    std::erase_if(s.sinks, [&](const auto& p) { return p.get() == sink; });
}

void setDefaultLogSink(std::shared_ptr<LogSink> sink)
{
    auto& s = store();
    std::unique_lock lock(s.mutex);
    s.defaultSink = std::move(sink);
    s.defaultChosen = true;
}

void chooseDefaultLogSinkFromEnvironment()
{
    setDefaultLogSink(makeDefaultSink());
}

void emitLogRecord(const LogRecord& record)
{
    auto& s = store();
    {
        std::shared_lock lock(s.mutex);
        if (s.defaultChosen) {
            if (s.defaultSink)
                s.defaultSink->write(record);
            for (auto& sink : s.sinks)
                sink->write(record);
            return;
        }
    }
    {
        std::unique_lock lock(s.mutex);
        if (!s.defaultChosen) {
            s.defaultSink = makeDefaultSink();
            s.defaultChosen = true;
        }
    }
    emitLogRecord(record);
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

// ---- Capture ---------------------------------------------------------------------------------------

bool CaptureSink::Filter::matches(const LogRecord& r) const
{
    return (!subsystem || r.subsystem == *subsystem) && (!category || r.category == *category) && (!level || r.level == *level)
        && (!text || r.message.find(*text) != std::string::npos);
}

class CaptureSink::Store final : public LogSink {
public:
    void write(const LogRecord& record) override
    {
        {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        changed.notify_all();
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LogRecord> records;
};

CaptureSink::CaptureSink() : m_store(std::make_shared<Store>()) { }

CaptureSink::~CaptureSink()
{
    uninstall();
}

void CaptureSink::install()
{
    if (m_installed)
        return;
    addLogSink(m_store);
    m_installed = true;
}

void CaptureSink::uninstall()
{
    if (!m_installed)
        return;
    removeLogSink(m_store.get());
    m_installed = false;
}

std::vector<LogRecord> CaptureSink::records(const Filter& filter) const
{
    std::lock_guard lock(m_store->mutex);
    std::vector<LogRecord> out;
    for (const auto& r : m_store->records) {
        if (filter.matches(r))
            out.push_back(r);
    }
    return out;
}

std::vector<std::string> CaptureSink::messages(const Filter& filter) const
{
    std::vector<std::string> out;
    for (auto& r : records(filter))
        out.push_back(std::move(r.message));
    return out;
}

bool CaptureSink::contains(std::string_view text) const
{
    Filter f;
    f.text = std::string(text);
    return !records(f).empty();
}

void CaptureSink::clear()
{
    std::lock_guard lock(m_store->mutex);
    m_store->records.clear();
}

bool CaptureSink::waitFor(const Filter& filter, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_store->mutex);
    return m_store->changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_store->records.begin(), m_store->records.end(), [&](const LogRecord& r) { return filter.matches(r); });
    });
}

} // namespace qsx
