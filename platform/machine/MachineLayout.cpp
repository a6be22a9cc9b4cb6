// The machine's folders and description, and the pid file's lock that tells whether platformd runs.
#include "platform/machine/MachineInternal.h"

#include "platform/core/Calendar.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace qsx::machine {

namespace detail {

// Reads and writes the machine's description, and settles through one pid file whether platformd
// runs. A boot takes the file's lock with lockPidFile and keeps the descriptor; runningPlatformd
// takes no lock and instead checks the pid written there against the live process. openMachine
// rebuilds a Layout from the root and the keys writeDescription stored, so the two must agree on
// the "Layout" strings. Failures come back as POSIX errors whose text names the root or the file.
std::string envOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

ErrorObject fail(DarwinErrno code, const std::string& what) { return posixError(code, what); }

Result<void> writeDescription(const Layout& m, const Dictionary& extra)
{
    Dictionary d;
    // A description that is missing or not a dictionary counts as empty, so the first write works
    // the same way as later ones.
    if (auto existing = readPropertyListFile(m.description()); existing && existing->dictionary())
        d = *existing->dictionary();
    // hfs is tested first because openMachine sets singleVolume on an HFS+ machine too. `extra` is
    // merged afterwards, so a "Layout" in it would win.
    d["Layout"] = m.hfs ? "HFS+" : m.singleVolume ? "SingleVolume" : "SystemAndData";
    for (const auto& [k, v] : extra)
        d[k] = v;
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(d), PropertyListFormat::Xml));
    return writeFileAtomically(m.description(), std::span<const std::uint8_t>(bytes), 0644);
}

bool waitForExit(int pidfd, std::chrono::milliseconds timeout)
{
    pollfd p { pidfd, POLLIN, 0 };
    int r;
    do
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    // A pidfd turns readable when its process ends; 0 is the timeout and a negative value an
    // error, and both give false.
    return r > 0;
}

Result<int> lockPidFile(const Layout& m)
{
    int fd;
    // Raw open and flock: the lock lives on a bare descriptor that platformd inherits.
    do
        fd = ::open(m.pidFile().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644); // as above
    while (fd < 0 && errno == EINTR);
    // The open does not truncate, so a locker that loses leaves the running platformd's pid in
    // place.
    if (fd < 0)
        return posixErrorFromErrno("open " + m.pidFile());
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB); // on the bare descriptor platformd inherits, as above
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved before close, which may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return fail(DarwinErrno::kEBUSY, "the machine at " + m.root + " is already running");
        return posixErrorFromLinux(error, "lock " + m.pidFile());
    }
    // The caller owns the descriptor; the lock lasts until every duplicate of it is closed or it
    // is unlocked.
    return fd;
}

pid_t waitForEnd(pid_t child, int* status)
{
    pid_t r;
    do
        r = ::waitpid(child, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace detail

using namespace detail;

namespace {

// The pid platformd wrote ("<pid>\n"); what follows the number is not looked at.
bool parsePid(const Data& text, long& pid)
{
    const char* begin = reinterpret_cast<const char*>(text.data());
    const char* end = begin + text.size();
    while (begin != end && std::isspace(static_cast<unsigned char>(*begin)))
        ++begin;
    // from_chars skips no white space itself, and it takes a minus sign, so the caller still has
    // to refuse pids of 0 or less. "1234\n" gives 1234.
    const auto [at, error] = std::from_chars(begin, end, pid);
    return error == std::errc() && at != begin;
}

bool processIsPlatformd(pid_t pid)
{
    // /proc: what the process runs.
    auto exe = files::readLink(files::HostPath { "/proc/" + std::to_string(pid) + "/exe" });
    return exe && fs::path(*exe).filename() == "platformd";
}

} // namespace

Result<void> checkSocketRoom(const std::string& root)
{
    constexpr std::size_t kSunPath = sizeof(sockaddr_un::sun_path) - 1;
    // 4294967295 is the largest 32-bit uid, so this is the longest folder any user's sockets can
    // have.
    const std::string longest = root + "/state/run/user/4294967295/";
    if (longest.size() + kLongestServiceName <= kSunPath)
        return {};
    // The fixed part after the root is 27 bytes; with Linux's 107 usable bytes, 80 less
    // kLongestServiceName remain for the root.
    const std::size_t room = kSunPath - kLongestServiceName - (longest.size() - root.size());
    return fail(DarwinErrno::kENAMETOOLONG,
        "the machine root " + root + " is " + std::to_string(root.size()) + " bytes long; its sockets (" + root
            + "/state/run/user/<uid>/<service>) fit a Unix socket address only with a root of at most "
            + std::to_string(room) + " bytes (use a shorter one, such as /tmp/qsx-NAME)");
}

std::string machineRoot(const std::string& name)
{
    if (const char* m = std::getenv("QSX_MACHINE"); m && *m)
        return m;
    return "/tmp/qsx-" + name;
}

Result<Layout> openMachine(const std::string& root)
{
    Layout m { root };
    auto d = readPropertyListFile(m.description());
    if (!d || !d->dictionary())
        return fail(DarwinErrno::kENOENT, "no machine at " + root + " (machine create first)");
    if (const Value* l = d->find("Layout"); l && l->string()) {
        m.hfs = *l->string() == "HFS+";
        // Without a "Layout" string both flags keep their defaults.
        m.singleVolume = m.hfs || *l->string() == "SingleVolume";
    }
    if (const Value* zone = d->find("TimeZone")) {
        if (!zone->string() || !Calendar::isKnownTimeZone(*zone->string()))
            return fail(DarwinErrno::kEINVAL,
                "the time zone in " + m.description() + " is not a zone of the time zone database");
        m.timeZone = *zone->string();
    }
    return m;
}

Result<pid_t> runningPlatformd(const Layout& m)
{
    auto text = readFile(m.pidFile());
    long pid = 0;
    // The pid is checked for range before kill, where 0 or a negative number would mean a process
    // group. A pid reused by another program is caught by the name of its executable.
    if (!text || !parsePid(*text, pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0
        || !processIsPlatformd(static_cast<pid_t>(pid)))
        return fail(DarwinErrno::kESRCH, "the machine at " + m.root + " is not running");
    return static_cast<pid_t>(pid);
}

} // namespace qsx::machine
