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

#include "platform/core/Errors.h"
#include "platform/core/Files.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace qsx;

constexpr const char* kDataFileName = ".qsxdata.dat";

int failed(const std::string& what, const ErrorObject& error)
{
    std::fprintf(stderr, "qsxdata-install: %s: %s\n", what.c_str(), darwinStrerror(static_cast<int>(error.code)).c_str());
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

// A file of our own beside the target, made exclusively (a name another run holds is passed over).
// Readable by root only: the record holds the product users' password hashes.
Result<files::HostPath> writeTemporary(const std::string& target)
{
    for (int attempt = 0;; ++attempt) {
        files::HostPath temporary { target + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) };
        auto file = files::openFile(temporary, files::Access::Write, files::Creation::CreateNew, 0600);
        if (!file) {
            if (isPosixError(file.error(), DarwinErrno::kEEXIST) && attempt < 100)
                continue;
            return std::move(file).error();
        }
        auto written = files::write(*file, freshContents());
        if (written)
            written = files::sync(*file);
        if (!written) {
            (void)files::removeFile(temporary);
            return std::move(written).error();
        }
        return temporary;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: qsxdata-install ROOT\n");
        return 64;
    }
    const std::string root = argv[1];
    auto rootStatus = files::status(files::HostPath { root });
    if (!rootStatus)
        return failed(root, rootStatus.error());
    if (!rootStatus->isFolder())
        return failed(root, posixError(DarwinErrno::kENOTDIR));
    const files::HostPath target { root + "/" + kDataFileName };
    auto existing = files::status(target, files::Follow::NotLinks);
    if (existing)
        return 0;
    if (!isPosixError(existing.error(), DarwinErrno::kENOENT))
        return failed(target.path, existing.error());

    auto temporary = writeTemporary(target.path);
    if (!temporary)
        return failed(target.path, temporary.error());
    if (auto renamed = files::renameWithoutReplacing(*temporary, target); !renamed) {
        (void)files::removeFile(*temporary);
        // Another installer was quicker: its file is as good as ours.
        if (isPosixError(renamed.error(), DarwinErrno::kEEXIST))
            return 0;
        return failed(target.path, renamed.error());
    }
    return 0;
}
