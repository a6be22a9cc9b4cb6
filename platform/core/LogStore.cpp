#include "platform/core/LogStore.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qsx {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) { }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

int openForReading(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads lines of a log file from a position, keeping a trailing partial line for later.
class LineReader {
public:
    explicit LineReader(std::uint64_t offset) : m_offset(offset) { }

    // Reads what was appended since the last call and hands every complete line to `line`, which
    // returns true to stop. Returns true when stopped; an error when the read failed.
    template <typename F>
    Result<bool> readAvailable(int fd, F&& line)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return posixErrorFromErrno("stat log store");
        if (static_cast<std::uint64_t>(st.st_size) < m_offset) {
            // The file was cut short or replaced: start again from its beginning.
            m_offset = 0;
            m_partial.clear();
        }
        char buffer[65536];
        for (;;) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(m_offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return posixErrorFromErrno("read log store");
            if (n == 0)
                return false;
            m_offset += static_cast<std::uint64_t>(n);
            m_partial.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (;;) {
                std::size_t nl = m_partial.find('\n', start);
                if (nl == std::string::npos)
                    break;
                const bool stop = line(std::string_view(m_partial).substr(start, nl + 1 - start));
                start = nl + 1;
                if (stop) {
                    m_partial.erase(0, start);
                    return true;
                }
            }
            m_partial.erase(0, start);
        }
    }

private:
    std::uint64_t m_offset;
    std::string m_partial;
};

std::uint64_t realMonotonicMillis()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

void splitPath(const std::string& path, std::string& dir, std::string& name)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

} // namespace

Result<std::vector<LogRecord>> readLogRecords(const std::string& path)
{
    Fd fd(openForReading(path));
    if (fd.get() < 0)
        return posixErrorFromErrno("open log store " + path);
    std::vector<LogRecord> records;
    LineReader reader(0);
    auto read = reader.readAvailable(fd.get(), [&](std::string_view line) {
        if (auto record = parseLogLine(line))
            records.push_back(std::move(*record));
        return false;
    });
    if (!read)
        return std::move(read).error();
    return records;
}

Result<std::uint64_t> logStoreEnd(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return std::uint64_t { 0 };
        return posixErrorFromErrno("stat log store " + path);
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<LogRecord> waitForLogText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout,
                                 std::uint64_t fromOffset)
{
    const std::uint64_t deadline = realMonotonicMillis() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, timeout.count()));

    Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (inotify.get() < 0)
        return posixErrorFromErrno("inotify_init1");
    std::string dir, name;
    splitPath(path, dir, name);
    // The folder tells of the file's creation (or its replacement by a rename).
    if (::inotify_add_watch(inotify.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        return posixErrorFromErrno("watch log folder " + dir);

    Fd file;
    int fileWatch = -1;
    LineReader reader(fromOffset);
    std::optional<LogRecord> found;
    auto match = [&](std::string_view line) {
        auto record = parseLogLine(line);
        if (record && record->message.find(text) != std::string::npos) {
            found = std::move(*record);
            return true;
        }
        return false;
    };

    for (;;) {
        if (file.get() < 0) {
            // Watch first, then open and read: whatever is written after the watch raises an event,
            // whatever was written before it is read below.
            fileWatch = ::inotify_add_watch(inotify.get(), path.c_str(), IN_MODIFY);
            if (fileWatch < 0 && errno != ENOENT)
                return posixErrorFromErrno("watch log store " + path);
            if (fileWatch >= 0) {
                file.reset(openForReading(path));
                if (file.get() < 0 && errno != ENOENT)
                    return posixErrorFromErrno("open log store " + path);
            }
        }
        if (file.get() >= 0) {
            auto stopped = reader.readAvailable(file.get(), match);
            if (!stopped)
                return std::move(stopped).error();
            if (found)
                return std::move(*found);
        }

        const std::uint64_t now = realMonotonicMillis();
        if (now >= deadline)
            return posixError(DarwinErrno::kETIMEDOUT, "no log record containing \"" + std::string(text) + "\" in " + path);
        pollfd p { inotify.get(), POLLIN, 0 };
        const auto wait = static_cast<int>(std::min<std::uint64_t>(deadline - now, 3'600'000u));
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR)
            return posixErrorFromErrno("poll inotify");
        if (r <= 0)
            continue;

        alignas(inotify_event) char events[8192];
        bool replaced = false;
        for (;;) {
            ssize_t n = ::read(inotify.get(), events, sizeof events);
            if (n <= 0)
                break; // EAGAIN: drained
            for (char* e = events; e < events + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(e);
                if (ev->wd != fileWatch && ev->len > 0 && name == ev->name)
                    replaced = true; // created, or another file renamed over it
                if (ev->wd == fileWatch && (ev->mask & IN_IGNORED))
                    replaced = true;
                e += sizeof(inotify_event) + ev->len;
            }
        }
        if (replaced && file.get() >= 0) {
            // A new file at the path: read the rest of the old one (done above), then follow the new one
            // from its beginning.
            struct stat openSt {}, pathSt {};
            if (::fstat(file.get(), &openSt) == 0 && (::stat(path.c_str(), &pathSt) != 0 || openSt.st_ino != pathSt.st_ino || openSt.st_dev != pathSt.st_dev)) {
                auto stopped = reader.readAvailable(file.get(), match);
                if (stopped && found)
                    return std::move(*found);
                if (fileWatch >= 0)
                    ::inotify_rm_watch(inotify.get(), fileWatch);
                fileWatch = -1;
                file.reset();
                reader = LineReader(0);
            }
        }
    }
}

} // namespace qsx
