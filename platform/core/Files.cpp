#include "platform/core/Files.h"

#include "platform/core/Errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx {

namespace {

// The error of the call that just failed, before anything else can touch errno.
ErrorObject failed(const char* step, const std::string& path)
{
    int error = errno; // building the text may allocate, and allocation may touch errno
    return posixErrorFromLinux(error, std::string(step) + " " + path);
}

template <typename F>
auto retryOnEintr(F call)
{
    decltype(call()) r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

Result<void> writeAll(int fd, const std::uint8_t* data, std::size_t size, const std::string& path)
{
    while (size > 0) {
        ssize_t n = retryOnEintr([&] { return ::write(fd, data, size); });
        if (n < 0)
            return failed("write", path);
        if (n == 0) { // should not happen for a regular file; never loop forever
            errno = EIO;
            return failed("write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::string randomSuffix()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[10];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break; // fall back to whatever we have plus the pid and a counter
    }
    static std::atomic<unsigned> counter { 0 };
    std::string s;
    for (std::size_t i = 0; i < sizeof raw; ++i)
        s += kAlphabet[(i < got ? raw[i] : 0) % (sizeof kAlphabet - 1)];
    s += "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    return s;
}

// The temporary file: "<dir>/.<name>.<random>.tmp". The name part is shortened when needed so the
// temporary name never exceeds NAME_MAX when the target's own name does not.
std::string temporaryPath(const std::string& dir, const std::string& name)
{
    std::string suffix = "." + randomSuffix() + ".tmp";
    std::string base = name;
    std::size_t room = NAME_MAX - 1 - suffix.size();
    if (base.size() > room)
        base.resize(room);
    return dir + "/." + base + suffix;
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }

    Result<void> create(const std::string& dir, const std::string& name)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string candidate = temporaryPath(dir, name);
            int fd = retryOnEintr([&] { return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
            if (fd >= 0) {
                m_fd = fd;
                m_path = std::move(candidate);
                return {};
            }
            if (errno != EEXIST)
                return failed("create temporary file in", dir);
        }
        errno = EEXIST;
        return failed("create temporary file in", dir);
    }

    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }

    Result<void> close()
    {
        int fd = m_fd;
        m_fd = -1;
        // The data was already flushed by fsync; a close error here still means something went wrong.
        if (::close(fd) < 0 && errno != EINTR)
            return failed("close", m_path);
        return {};
    }

    void keep() { m_path.clear(); }

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace

Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode)
{
    if (path.empty() || path.back() == '/')
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);

    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return posixError(DarwinErrno::kEISDIR, "not a file path: " + path);

    // rename() would happily replace an empty folder; a file write must not.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return posixError(DarwinErrno::kEISDIR, "target is a folder: " + path);

    TemporaryFile temp;
    QSX_TRY(temp.create(dir, name));
    QSX_TRY(writeAll(temp.fd(), bytes.data(), bytes.size(), temp.path()));
    if (::fchmod(temp.fd(), mode & 07777) < 0)
        return failed("fchmod", temp.path());
    if (retryOnEintr([&] { return ::fsync(temp.fd()); }) < 0)
        return failed("fsync", temp.path());
    QSX_TRY(temp.close());

    if (::rename(temp.path().c_str(), path.c_str()) < 0)
        return failed("rename over", path);
    temp.keep();

    // Make the rename itself durable.
    int dirFd = retryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dirFd < 0)
        return failed("open folder", dir);
    int syncResult = retryOnEintr([&] { return ::fsync(dirFd); });
    int syncErrno = errno;
    ::close(dirFd);
    if (syncResult < 0) {
        errno = syncErrno;
        return failed("fsync folder", dir);
    }
    return {};
}

Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode)
{
    return writeFileAtomically(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

Result<void> updateFileLocked(const std::string& path, const std::function<Result<Data>()>& produce, mode_t mode)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "creating " + folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return posixErrorFromErrno("opening " + folder);
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) { }
    auto bytes = produce();
    Result<void> written = bytes ? writeFileAtomically(path, std::span<const std::uint8_t>(*bytes), mode)
                                 : Result<void>(std::move(bytes).error());
    ::close(fd);
    return written;
}

Result<Data> readFile(const std::string& path)
{
    int fd = retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0)
        return failed("open", path);

    Data data;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));

    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = retryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            ErrorObject e = failed("read", path);
            ::close(fd);
            return e;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return data;
}

} // namespace qsx
