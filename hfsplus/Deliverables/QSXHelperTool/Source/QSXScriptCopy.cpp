#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXScriptCopy.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qsx::helperd {

namespace {

// The user's primary group and every group that lists the user, from the machine's directory.
Result<std::pair<gid_t, std::vector<gid_t>>> groupsOf(uid_t uid)
{
    QSX_TRY_ASSIGN(auto user, directory::Directory::user(uid));
    std::vector<gid_t> gids { user.gid };
    QSX_TRY_ASSIGN(auto groups, directory::Directory::groups());
    for (const auto& g : groups)
        for (const auto& member : g.members)
            if (member == user.name && g.gid != user.gid)
                gids.push_back(g.gid);
    return std::pair { user.gid, gids };
}

// Writes every byte, across short writes and interruptions (async-signal-safe: used in the child).
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Result<void> QSXCopyFileAsUser(const std::string& source, const std::string& destination, uid_t uid)
{
    QSX_TRY_ASSIGN(std::string hostSource, PathMapper::map(source));
    std::pair<gid_t, std::vector<gid_t>> groups { 0, {} };
    const bool asSelf = uid == 0 || uid == ::geteuid();
    if (!asSelf) {
        QSX_TRY_ASSIGN(groups, groupsOf(uid));
    }
    QSX_TRY_ASSIGN(auto to, files::openFile(destination, files::Access::Write, files::Creation::CreateNew, 0600));

    // The reading side is a child that has become the user: the kernel decides what the user may read,
    // every folder of the path and every link on it included, at the moment it is opened. Raw calls:
    // only async-signal-safe calls may follow fork() in a threaded process.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        auto error = posixErrorFromErrno("pipe");
        (void)files::removeFile(destination);
        return error;
    }
    const gid_t* gids = groups.second.data();
    const std::size_t gidCount = groups.second.size();
    const gid_t primary = groups.first;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (!asSelf && (::setgroups(gidCount, gids) != 0 || ::setgid(primary) != 0 || ::setuid(uid) != 0))
            ::_exit(EPERM);
        // Raw open(2) and fstat(2) in the forked child, which may call only async-signal-safe functions;
        // O_NONBLOCK so that a FIFO named as the script cannot hold the child.
        const int fd = ::open(hostSource.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            ::_exit(errno);
        struct stat st;
        if (::fstat(fd, &st) != 0)
            ::_exit(errno);
        if (!S_ISREG(st.st_mode))
            ::_exit(EINVAL);
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ::_exit(errno);
            if (n == 0)
                ::_exit(0);
            if (!writeAll(pipeFds[1], buffer, static_cast<std::size_t>(n)))
                ::_exit(EIO);
        }
    }
    const int forkErrno = errno;
    ::close(pipeFds[1]);
    FileDescriptor from = FileDescriptor::adopt(pipeFds[0]);
    if (child < 0) {
        (void)files::removeFile(destination);
        return posixErrorFromLinux(forkErrno, "fork");
    }
    // The pipe has no offsets for copyData: read it as it comes.
    Result<void> copied;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (copied)
            copied = files::write(to, std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    const int childError = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    if (childError != 0 || !copied) {
        (void)files::removeFile(destination);
        if (childError != 0)
            return posixErrorFromLinux(childError, "read " + source);
        return copied.error();
    }
    return {};
}

} // namespace qsx::helperd
