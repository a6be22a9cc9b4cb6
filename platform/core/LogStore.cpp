#include "platform/core/LogStore.h"

#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// Raw calls for the reader: a bare descriptor that inotify's loop swaps when the store is replaced,
// read piecewise at a position up to wherever the file ends now.
int openForReading(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); // raw: the bare descriptor the watch loop swaps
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
        if (::fstat(fd, &st) != 0) // raw: the size of the bare descriptor being followed, now
            return posixErrorFromErrno("stat log store");
        if (static_cast<std::uint64_t>(st.st_size) < m_offset) {
            // The file was cut short or replaced: start again from its beginning.
            m_offset = 0;
            m_partial.clear();
        }
        char buffer[65536];
        for (;;) {
            // Raw: a piece up to wherever the file ends now; readAt() wants exactly the bytes asked for.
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

// The largest datagram the service reads whole; the sinks keep their records below it (LogSinks.cpp).
constexpr std::size_t kLargestRecord = 64 * 1024;

// The store opened for the service's writes, root's and 0644 whatever it was; -1 with errno set.
int openStore(const std::string& path, int extraFlags)
{
    int store;
    do {
        // Raw open(2): O_APPEND, which write()'s one write per record relies on.
        store = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
    } while (store < 0 && errno == EINTR);
    if (store < 0)
        return -1;
    // A store left writable by an earlier boot, or made by someone else, becomes the service's alone.
    // TOCTOU: fchown and fchmod on the store just opened, whatever its path names meanwhile.
    if ((::geteuid() == 0 && ::fchown(store, 0, 0) != 0) || ::fchmod(store, 0644) != 0) {
        const int error = errno;
        ::close(store);
        errno = error;
        return -1;
    }
    return store;
}

constexpr std::uint64_t kReportInterval = 1'000'000'000; // nanoseconds between two reports of one sender

std::uint64_t realMonotonicNanos()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

} // namespace

// One uid's bucket: the bytes it may still write now, refilled at its rate up to the burst.
struct LogService::Sender {
    double allowance = 0;
    std::uint64_t refilled = 0;
    std::uint64_t droppedRecords = 0;
    std::uint64_t droppedBytes = 0;
    std::uint64_t reported = 0; // when its drops were last reported
};

Result<std::unique_ptr<LogService>> LogService::start(const std::string& storePath, const std::string& socketPath, LogLimits limits)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return posixError(DarwinErrno::kENAMETOOLONG, "log service socket path too long: " + socketPath);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    const int store = openStore(storePath, 0);
    if (store < 0)
        return posixErrorFromErrno("open log store " + storePath);

    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        auto error = posixErrorFromErrno("log service socket");
        ::close(store);
        return error;
    }
    const int on = 1;
    const int buffer = 4 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The kernel attaches each sender's credentials to its datagrams.
    if (::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        auto error = posixErrorFromErrno("SO_PASSCRED");
        ::close(sock);
        ::close(store);
        return error;
    }
    (void)files::removeFile(files::HostPath { socketPath }); // a stale socket of an earlier platformd
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        auto error = posixErrorFromErrno("bind log service " + socketPath);
        ::close(sock);
        ::close(store);
        return error;
    }
    if (auto opened = files::setMode(files::HostPath { socketPath }, 0666); !opened) {
        auto error = std::move(opened).error();
        ::close(sock);
        ::close(store);
        return error;
    }
    std::unique_ptr<LogService> service(new LogService(store, sock, storePath, socketPath, limits));
    if (::pipe2(service->m_stop, O_CLOEXEC) != 0)
        return posixErrorFromErrno("pipe");
    service->m_thread = std::thread([raw = service.get()] { raw->serve(); });
    return service;
}

LogService::LogService(int store, int socket, std::string storePath, std::string socketPath, LogLimits limits)
    : m_store(store)
    , m_socket(socket)
    , m_storePath(std::move(storePath))
    , m_socketPath(std::move(socketPath))
    , m_limits(limits)
{
    struct stat st {};
    if (::fstat(m_store, &st) == 0) // raw: the size of the store just opened, for its cap
        m_storeSize = static_cast<std::uint64_t>(st.st_size);
}

LogService::~LogService()
{
    if (m_thread.joinable()) {
        char stop = 1;
        [[maybe_unused]] auto n = ::write(m_stop[1], &stop, 1);
        m_thread.join();
    }
    (void)files::removeFile(files::HostPath { m_socketPath });
    for (int fd : { m_stop[0], m_stop[1], m_socket, m_store })
        if (fd >= 0)
            ::close(fd);
}

void LogService::append(const LogRecord& record)
{
    LogRecord own = record;
    own.pid = ::getpid();
    own.uid = static_cast<std::int64_t>(::getuid());
    write(own);
}

void LogService::write(const LogRecord& record)
{
    const std::string line = formatLogLine(record);
    std::lock_guard lock(m_storeMutex);
    if (m_storeSize > 0 && m_storeSize + line.size() > m_limits.storeBytes)
        rotateLocked();
    // One write per record: with O_APPEND the kernel places it whole.
    ssize_t n;
    do {
        n = ::write(m_store, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        m_storeSize += static_cast<std::uint64_t>(n);
}

void LogService::rotateLocked()
{
    // Readers following the store see a new file at its path and read on from its beginning.
    const std::string older = m_storePath + ".0";
    // Raw rename(2): one step that replaces the older store, which the layer's move does not promise.
    if (::rename(m_storePath.c_str(), older.c_str()) == 0) {
        if (const int fresh = openStore(m_storePath, O_TRUNC); fresh >= 0) {
            ::close(m_store);
            m_store = fresh;
            m_storeSize = 0;
            return;
        }
    }
    // Whatever stops the rotation, the cap holds: the records written so far go.
    if (::ftruncate(m_store, 0) == 0) // raw: the descriptor being written
        m_storeSize = 0;
}

bool LogService::admit(std::uint32_t uid, std::size_t bytes, std::uint64_t now)
{
    if (uid == 0)
        return true;
    auto [it, fresh] = m_senders.try_emplace(uid);
    Sender& s = it->second;
    const double burst = static_cast<double>(m_limits.senderBurstBytes);
    if (fresh)
        s.allowance = burst;
    else
        s.allowance = std::min(burst, s.allowance + static_cast<double>(m_limits.senderBytesPerSecond) * static_cast<double>(now - s.refilled) / 1e9);
    s.refilled = now;
    if (s.allowance >= static_cast<double>(bytes)) {
        s.allowance -= static_cast<double>(bytes);
        return true;
    }
    ++s.droppedRecords;
    s.droppedBytes += bytes;
    return false;
}

bool LogService::reportDropped(std::uint64_t now, bool all)
{
    bool waiting = false;
    for (auto it = m_senders.begin(); it != m_senders.end();) {
        Sender& s = it->second;
        if (s.droppedRecords > 0 && (all || now - s.reported >= kReportInterval)) {
            LogRecord report;
            report.time = currentClock().now();
            report.subsystem = "com.qsx.platform.log";
            report.category = "service";
            report.level = LogLevel::Error;
            report.message = "dropped " + std::to_string(s.droppedRecords) + " records (" + std::to_string(s.droppedBytes)
                + " bytes) of uid " + std::to_string(it->first) + ": over its rate of " + std::to_string(m_limits.senderBytesPerSecond)
                + " bytes a second";
            append(report);
            s.droppedRecords = 0;
            s.droppedBytes = 0;
            s.reported = now;
        }
        waiting = waiting || s.droppedRecords > 0;
        // A sender that is quiet again keeps no state: the senders are as many as the uids now logging.
        const bool full = s.allowance + static_cast<double>(m_limits.senderBytesPerSecond) * static_cast<double>(now - s.refilled) / 1e9
            >= static_cast<double>(m_limits.senderBurstBytes);
        if (s.droppedRecords == 0 && full && now - s.reported >= kReportInterval)
            it = m_senders.erase(it);
        else
            ++it;
    }
    return waiting;
}

void LogService::serve()
{
    std::string payload(kLargestRecord + 1, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    bool stopping = false;
    bool reportsWaiting = false;
    for (;;) {
        // Everything already sent is written, also when stopping.
        for (;;) {
            iovec io { payload.data(), payload.size() };
            msghdr message {};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = ::recvmsg(m_socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            const ucred* sender = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                    sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
                else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                    // Descriptors nobody asked for are not kept.
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int fd;
                        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                        ::close(fd);
                    }
                }
            }
            // A record without the kernel's word on its sender, cut short, or not a record is dropped.
            if (!sender || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<std::size_t>(n) > kLargestRecord)
                continue;
            // Judged before it is read: a flood costs the service no more than its receipt.
            const std::uint64_t now = realMonotonicNanos();
            if (!admit(sender->uid, static_cast<std::size_t>(n), now)) {
                reportsWaiting = reportDropped(now, false);
                continue;
            }
            auto record = parseLogLine(std::string_view(payload.data(), static_cast<std::size_t>(n)));
            if (!record)
                continue;
            record->pid = sender->pid;
            record->uid = static_cast<std::int64_t>(sender->uid);
            write(*record);
        }
        if (reportsWaiting || !m_senders.empty())
            reportsWaiting = reportDropped(realMonotonicNanos(), stopping);
        if (stopping)
            return;
        pollfd p[2] = { { m_socket, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
        // While a count waits for its report, or a sender's state for its end, the service wakes for them.
        const int wait = reportsWaiting || !m_senders.empty() ? static_cast<int>(kReportInterval / 1'000'000) : -1;
        if (::poll(p, 2, wait) < 0 && errno != EINTR)
            return;
        if (p[1].revents)
            stopping = true;
    }
}

Result<std::vector<LogRecord>> readLogRecords(const std::string& path)
{
    Fd fd(openForReading(path));
    if (fd.get() < 0)
        return posixErrorFromErrno("open log store " + path);
    std::vector<LogRecord> records;
    LineReader reader(0);
    QSX_TRY_ASSIGN(auto read, reader.readAvailable(fd.get(), [&](std::string_view line) {
        if (auto record = parseLogLine(line))
            records.push_back(std::move(*record));
        return false;
    }));
    return records;
}

Result<std::uint64_t> logStoreEnd(const std::string& path)
{
    auto st = files::status(files::HostPath { path });
    if (!st) {
        if (isPosixError(st.error(), DarwinErrno::kENOENT))
            return std::uint64_t { 0 };
        return std::move(st).error();
    }
    return st->size;
}

Result<LogRecord> waitForLogText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout,
                                 std::uint64_t fromOffset)
{
    auto found = waitForLogRecord(path, [text](const LogRecord& record) { return record.message.find(text) != std::string::npos; },
        timeout, fromOffset);
    if (!found && isError(found.error(), kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kETIMEDOUT)))
        return posixError(DarwinErrno::kETIMEDOUT, "no log record containing \"" + std::string(text) + "\" in " + path);
    return found;
}

Result<LogRecord> waitForLogRecord(const std::string& path, const std::function<bool(const LogRecord&)>& matches,
                                   std::chrono::milliseconds timeout, std::uint64_t fromOffset)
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
        if (record && matches(*record)) {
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
            QSX_TRY_ASSIGN(auto stopped, reader.readAvailable(file.get(), match));
            if (found)
                return std::move(*found);
        }

        const std::uint64_t now = realMonotonicMillis();
        if (now >= deadline)
            return posixError(DarwinErrno::kETIMEDOUT, "no matching log record in " + path);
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
            // Raw: whether the path still names the bare descriptor being followed, inode against inode.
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
