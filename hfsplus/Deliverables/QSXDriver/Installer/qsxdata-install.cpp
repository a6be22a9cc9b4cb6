// qsxdata-install ROOT: gives the volume at ROOT the data file the driver needs before its first start.
//
// The driver neither creates nor grows "/.qsxdata.dat"; it only finds the file's blocks on raw media and
// rewrites them in place. So the installer lays the file down once, with a fresh record (no users,
// bootHow 0: the first start runs frozen) and an empty schedule block, each in the form the driver keeps
// on disk: big-endian words, then scrambled. An existing file is the machine's settings and is never
// touched. The file appears whole or not at all: it is written under a temporary name and renamed into
// place without replacing anything, since a half-written file left by a failed run would otherwise stay
// for good (a present file is never rewritten) and hold a record the driver cannot read.
//
// Exit status: 0 when the file is there afterwards (written now or before), 1 on failure, 64 for usage.
#include "QSXData.h"
#include "QSXDriverConstants.h"
#include "VCypher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kDataFileName = ".qsxdata.dat";

int failed(const std::string& what)
{
    std::fprintf(stderr, "qsxdata-install: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// The whole file: the record at its offset, the schedule block at its own, each wrapped and then
// scrambled by a keystream of its own started from the seed.
std::vector<std::uint8_t> freshContents()
{
    std::vector<std::uint8_t> file(kQSXDataFileMinSize, 0);
    QSXData data {};
    data.version = kQSXDataVersion;
    data.numberOfUsers = 0;
    data.bootHow = 0;
    QSXDataSwapHostToBig(&data);
    std::memcpy(file.data() + kQSXDataOffset, &data, sizeof data);
    VCypher().CypherBuf(file.data() + kQSXDataOffset, sizeof data);

    QSXSchedule schedule {};
    schedule.version = kQSXDataVersion;
    QSXScheduleSwapHostToBig(&schedule);
    std::memcpy(file.data() + kQSXScheduleOffset, &schedule, sizeof schedule);
    VCypher().CypherBuf(file.data() + kQSXScheduleOffset, sizeof schedule);
    return file;
}

bool writeAll(int fd, const std::vector<std::uint8_t>& bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: qsxdata-install ROOT\n");
        return 64;
    }
    const std::string root = argv[1];
    struct stat rootStatus;
    if (::stat(root.c_str(), &rootStatus) != 0)
        return failed(root);
    if (!S_ISDIR(rootStatus.st_mode)) {
        errno = ENOTDIR;
        return failed(root);
    }
    const std::string target = root + "/" + kDataFileName;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0)
        return 0;
    if (errno != ENOENT)
        return failed(target);

    std::string temporary = target + ".XXXXXX";
    // Readable by root only: the record holds the product users' password hashes.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return failed(temporary);
    bool written = writeAll(fd, freshContents()) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        errno = error;
        return failed(temporary);
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        // Another installer was quicker: its file is as good as ours.
        if (error == EEXIST)
            return 0;
        errno = error;
        return failed(target);
    }
    return 0;
}
