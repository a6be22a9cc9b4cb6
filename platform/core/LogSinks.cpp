#include "platform/core/LogSinks.h"

#include "platform/core/LogLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qsx {

namespace {

void writeLine(int fd, const std::string& line)
{
    // One write per record: with O_APPEND the kernel places it whole. A partial write is not retried,
    // because the rest would land after another process's line.
    ssize_t n;
    do {
        // Raw write(2): the layer's writes go on after a partial write, which this must not.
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

// Sends each record to the machine's log service, one datagram per record; the service writes it
// with the pid and uid the kernel gives for this process.
class ServiceSink final : public LogSink {
public:
    explicit ServiceSink(int fd) : m_fd(fd) { }
    ~ServiceSink() override { ::close(m_fd); }
    void write(const LogRecord& record) override
    {
        std::string line = formatLogLine(record);
        if (line.size() > kLargestRecord) {
            // Cut the message so that the record still reaches the store, marked as cut.
            LogRecord cut = record;
            const std::size_t over = line.size() - kLargestRecord;
            cut.message.resize(cut.message.size() > over + 64 ? (cut.message.size() - over - 64) / 2 : 0);
            cut.message += " [cut]";
            line = formatLogLine(cut);
        }
        ssize_t n;
        do {
            n = ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
    }

private:
    static constexpr std::size_t kLargestRecord = 64 * 1024;
    int m_fd;
};

// A socket connected to the log service at `path`, or -1.
int connectToLogService(const char* path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return -1;
    std::strcpy(address.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A service that does not read for this long drops the record rather than stalling the program.
    timeval patience { 10, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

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
    if (const char* service = std::getenv("QSX_LOG_SERVICE"); service && *service) {
        if (int fd = connectToLogService(service); fd >= 0)
            return std::make_shared<ServiceSink>(fd);
        // Without its service a machine's process does not write the store itself.
        return std::make_shared<StderrSink>();
    }
    if (const char* path = std::getenv("QSX_LOG_FILE"); path && *path) {
        int fd;
        do {
            // O_APPEND single-write records: raw open(2), as the one-write-per-record rule above relies on.
            fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0)
            return std::make_shared<FileSink>(fd);
    }
    return std::make_shared<StderrSink>();
}

struct Sinks {
    std::shared_mutex mutex; // shared while writing records, exclusive while changing sinks
    bool defaultChosen = false;
    std::shared_ptr<LogSink> defaultSink;
    std::vector<std::shared_ptr<LogSink>> sinks;
};

Sinks& store()
{
    // Never destroyed: threads may log while the process exits.
    static Sinks* s = new Sinks;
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

} // namespace qsx
