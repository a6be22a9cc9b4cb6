// The freeze driver on a booted HFS+ machine, installed as `machine install` installs it: a fresh
// install starts frozen, so whatever anyone changes on "/" is seen until the restart and gone after
// it, and the frozen bytes of the disk are the same after eight processes worked on it; a record
// written offline to run thawed keeps changes, one that thaws for three restarts counts down and then
// freezes; a frozen volume whose free space runs out refuses the write and comes back sound.
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qsx::test {
namespace {

constexpr const char* kKeepvaultFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The frozen bytes of the disk as a digest: the start of the disk before its first partition, and every
// allocation block of the boot volume that was in use when the machine booted, except the blocks of the
// data file (the driver rewrites its record in place at every start) and of Keepvault images (kept
// thawed on purpose). Redirected writes land in blocks that were free at boot, so those are left out.
struct FrozenDigest {
    std::vector<std::uint8_t> bootBitmap; // the allocation bitmap as it was at boot
    std::uint32_t blockSize = 0;
    std::uint32_t totalBlocks = 0;
    std::uint64_t partitionOffset = 0;
    std::uint64_t reservedStart = 0;

    // Reads the boot-time state from the image of a machine that is down.
    static FrozenDigest atBoot(const std::string& image)
    {
        FrozenDigest d;
        auto v = OfflineBootVolume::open(image, false);
        EXPECT_TRUE(v);
        if (!v)
            return d;
        d.partitionOffset = v->partitionOffset;
        d.reservedStart = v->map.partitions[0].offset;
        std::vector<std::uint8_t> header(512);
        EXPECT_TRUE(v->device->read(1024, header.data(), header.size()).ok());
        d.blockSize = bigEndian32(&header[40]);
        d.totalBlocks = bigEndian32(&header[44]);
        // The allocation file's fork: its eight extents in the header hold all of it on these volumes.
        d.bootBitmap.resize((d.totalBlocks + 7) / 8);
        std::size_t at = 0;
        for (int i = 0; i < 8 && at < d.bootBitmap.size(); ++i) {
            const std::uint32_t start = bigEndian32(&header[128 + 8 * i]);
            const std::uint32_t count = bigEndian32(&header[132 + 8 * i]);
            std::vector<std::uint8_t> bytes(std::uint64_t(count) * d.blockSize);
            EXPECT_TRUE(v->device->read(std::uint64_t(start) * d.blockSize, bytes.data(), bytes.size()).ok());
            const std::size_t n = std::min(bytes.size(), d.bootBitmap.size() - at);
            std::copy_n(bytes.begin(), n, d.bootBitmap.begin() + at);
            at += n;
        }
        EXPECT_EQ(at, d.bootBitmap.size()) << "the allocation file has overflow extents";
        return d;
    }

    bool usedAtBoot(std::uint32_t block) const { return bootBitmap[block / 8] & (0x80 >> (block % 8)); }

    std::uint64_t of(const std::string& image) const
    {
        auto v = OfflineBootVolume::open(image, false);
        EXPECT_TRUE(v);
        if (!v)
            return 0;
        std::set<std::uint32_t> thawed;
        std::vector<std::string> exempt { "/.qsxdata.dat" };
        if (auto folder = v->volume->resolve(kKeepvaultFolder); folder.ok())
            if (auto entries = v->volume->list(folder->id); entries.ok())
                for (const auto& e : *entries)
                    if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".dmg")
                        exempt.push_back(std::string(kKeepvaultFolder) + "/" + e.name);
        for (const auto& path : exempt) {
            auto file = v->volume->resolve(path);
            if (!file)
                continue;
            auto extents = v->volume->extents(file->id);
            EXPECT_TRUE(extents.ok()) << path;
            if (extents)
                for (const auto& e : *extents)
                    for (std::uint32_t b = 0; b < e.blockCount; ++b)
                        thawed.insert(e.startBlock + b);
        }
        std::ifstream in(image, std::ios::binary);
        std::uint64_t hash = 1469598103934665603ull;
        auto add = [&](const std::vector<char>& bytes) {
            for (char c : bytes) {
                hash ^= static_cast<unsigned char>(c);
                hash *= 1099511628211ull;
            }
        };
        std::vector<char> bytes(reservedStart);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        add(bytes);
        bytes.resize(blockSize);
        for (std::uint32_t b = 0; b < totalBlocks; ++b) {
            if (!usedAtBoot(b) || thawed.count(b))
                continue;
            in.seekg(static_cast<std::streamoff>(partitionOffset + std::uint64_t(b) * blockSize));
            in.read(bytes.data(), blockSize);
            hash ^= b;
            add(bytes);
        }
        EXPECT_TRUE(in.good());
        return hash;
    }
};

class QSXDriverE2E : public InstalledHfsMachineTest {
protected:
    QSXDriverE2E()
        : InstalledHfsMachineTest("QSXDriverE2E")
    {
    }

    void makeBare(std::uint64_t size) { ASSERT_NO_FATAL_FAILURE(createBareHfsMachine(size, QSX_BUILD_TREE)); }

    // Whether the boot volume runs frozen in this start, as the driver marked its media.
    std::string bootVolumeFrozen() const { return probe({ "IOMedia", "com.tessaril.quiescor.frozen", "disk0s2" }); }
    // The volume read offline, without the data file (the driver rewrites it at every start).
    Listing listing(std::vector<std::string>* problems = nullptr)
    {
        Listing out = offlineListing(problems);
        out.erase("/.qsxdata.dat");
        return out;
    }
};

// A bare machine: what the driver needs and nothing else of an install, so that its free space is
// the volume's own (the installed programs take most of a small one).
class QSXDriverBareE2E : public QSXDriverE2E {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBare(256 * kMiB)); }
};

// A small one fills in seconds.
class QSXDriverSmallE2E : public QSXDriverE2E {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(makeBare(48 * kMiB)); }
};

// What a user and root change anywhere on "/" of a freshly installed machine: new files deep and
// large, an installed program removed, another grown, a folder made.
constexpr const char* kChanges = "mkdir -p /Users/Shared/deep/er && head -c 300000 /dev/urandom > /Users/Shared/deep/er/big"
                                 " && echo new > /private/tmp/new && rm /usr/sbin/pkgutil && echo more >> /usr/bin/profiles"
                                 " && mkdir /Library/Made";
constexpr const char* kChangesSeen = "test -s /Users/Shared/deep/er/big && test -e /private/tmp/new && test ! -e /usr/sbin/pkgutil"
                                     " && tail -n 1 /usr/bin/profiles | grep -qx more && test -d /Library/Made";

TEST_F(QSXDriverE2E, AFreshInstallRunsFrozenAndARestartTakesEveryChangeAway)
{
    auto fresh = records();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->data.version, 12u);
    EXPECT_EQ(fresh->data.bootHow, 0u);
    EXPECT_EQ(fresh->data.numberOfUsers, 0u);
    EXPECT_EQ(fresh->schedule.version, 12u);
    const Listing installed = listing();
    ASSERT_TRUE(installed.count("/usr/sbin/pkgutil"));

    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(bootVolumeFrozen(), "true\n");
    EXPECT_EQ(probe({ "IOMedia", "com.tessaril.quiescor", "disk0s2" }), "true\n");
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(shell("bob", "mkdir -p /Users/bob/keep && echo mine > /Users/bob/note").status, 0);
    auto changed = shell("root", kChanges);
    ASSERT_EQ(changed.status, 0) << changed.out;
    EXPECT_EQ(shell("root", kChangesSeen).status, 0) << "changes are seen until the restart";
    EXPECT_EQ(shell("bob", "cat /Users/bob/note").out, "mine\n");

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(bootVolumeFrozen(), "true\n");
    EXPECT_EQ(shell("root", "test ! -e /Users/bob && test ! -e /Users/Shared/deep && test ! -e /private/tmp/new"
                            " && test -x /usr/sbin/pkgutil && test ! -e /Library/Made").status,
        0);
    EXPECT_NE(exec({ "/bin/true" }, "bob").status, 0) << "bob is gone with the rest";
    ASSERT_NO_FATAL_FAILURE(shutdown());

    std::vector<std::string> problems;
    const Listing after = listing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(differences(installed, after), std::vector<std::string> {});
    auto stored = records();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.bootHow, 0u);
}

TEST_F(QSXDriverBareE2E, EightWritersOnAFrozenVolumeLeaveItsFrozenBytesAsTheyWere)
{
    qsx::testing::TempDir plain;
    ASSERT_TRUE(plain.ok());
    const auto expected = runOnHost({ QSX_FS_WORKLOAD, plain.path() + "/w", "11" });
    ASSERT_EQ(expected.status, 0);

    const FrozenDigest digest = FrozenDigest::atBoot(layout.diskImage());
    const std::uint64_t before = digest.of(layout.diskImage());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(bootVolumeFrozen(), "true\n");
    const auto served = exec({ QSX_FS_WORKLOAD, "/private/tmp/w", "11" });
    ASSERT_EQ(served.status, 0);
    EXPECT_EQ(served.out, expected.out) << "redirected writes read back as a plain folder's";
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e /private/tmp/w").status, 0);
    ASSERT_NO_FATAL_FAILURE(shutdown());

    std::vector<std::string> problems;
    listing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(digest.of(layout.diskImage()), before);
}

TEST_F(QSXDriverE2E, ARecordThatSaysThawedKeepsChangesAcrossARestart)
{
    ASSERT_NO_FATAL_FAILURE(writeBootState(2, 1));
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_EQ(bootVolumeFrozen(), "false\n");
    ASSERT_EQ(shell("root", kChanges).status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(bootVolumeFrozen(), "false\n");
    EXPECT_EQ(shell("root", kChangesSeen).status, 0) << "kept across the restart";
    ASSERT_NO_FATAL_FAILURE(shutdown());

    std::vector<std::string> problems;
    const Listing after = listing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_TRUE(after.count("/Users/Shared/deep/er/big"));
    EXPECT_FALSE(after.count("/usr/sbin/pkgutil"));
    auto stored = records();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.bootHow, 2u);
}

TEST_F(QSXDriverE2E, ThawedForThreeRestartsCountsDownThenFreezes)
{
    ASSERT_NO_FATAL_FAILURE(writeBootState(1, 3));
    struct Start {
        const char* frozen;
        std::uint32_t bootHowAfter;
        std::uint16_t howManyTimesAfter;
        bool fileKept;
    };
    const std::vector<Start> starts {
        { "false\n", 1, 2, true },
        { "false\n", 1, 1, true },
        { "false\n", 0, 1, true },
        { "true\n", 0, 1, false },
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        const std::string file = "/Users/Shared/start" + std::to_string(i + 1);
        ASSERT_NO_FATAL_FAILURE(boot());
        EXPECT_EQ(bootVolumeFrozen(), starts[i].frozen);
        ASSERT_EQ(shell("root", "echo kept > " + file).status, 0);
        ASSERT_NO_FATAL_FAILURE(shutdown());
        const Listing after = listing();
        EXPECT_EQ(after.count(file) == 1, starts[i].fileKept);
        auto stored = records();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->data.bootHow, starts[i].bootHowAfter);
        EXPECT_EQ(stored->data.howManyTimes, starts[i].howManyTimesAfter);
    }
}

TEST_F(QSXDriverSmallE2E, AFrozenVolumeOutOfFreeSpaceRefusesTheWriteAndComesBackSound)
{
    const FrozenDigest digest = FrozenDigest::atBoot(layout.diskImage());
    const std::uint64_t before = digest.of(layout.diskImage());
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(bootVolumeFrozen(), "true\n");
    // More than the volume holds: the driver runs out of blocks to redirect to before the file system
    // runs out of room, and the writer hears it.
    const auto filled = shell("root", "head -c 134217728 /dev/zero 2>&1 > /private/tmp/fill");
    EXPECT_NE(filled.status, 0) << filled.out;
    EXPECT_NE(filled.out.find("No space left on device"), std::string::npos) << filled.out;
    // The kernel lives on and "/" still answers.
    EXPECT_EQ(shell("root", "test -e /private/tmp/fill && wc -c < /.qsxdata.dat").out, "12288\n");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e /private/tmp/fill").status, 0);
    ASSERT_NO_FATAL_FAILURE(shutdown());
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(layout.state() + "/panics", ec) || fs::is_empty(layout.state() + "/panics", ec))
        << "the kernel went down on the way";

    std::vector<std::string> problems;
    listing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_EQ(digest.of(layout.diskImage()), before);
}

// The global Keepvault image, laid offline as the product would have made it: its blocks stay thawed
// on a frozen machine, so what is written into it survives the restart while everything around it,
// the image's own catalog record included, comes back as it was.
TEST_F(QSXDriverBareE2E, WritesIntoAKeepvaultImageSurviveARestartOfAFrozenMachine)
{
    constexpr std::uint64_t kImageSize = 2 * kMiB;
    {
        auto v = OfflineBootVolume::open(layout.diskImage(), true);
        ASSERT_TRUE(v);
        hfs::CatalogNodeID parent = hfs::kRootFolderID;
        std::string path;
        for (const char* part : { "Library", "Application Support", "Tessaril", "Quiescor", "Keepvaults" }) {
            path += std::string("/") + part;
            auto found = v->volume->resolve(path);
            if (!found) {
                found = v->volume->createFolder(parent, part, 0755, 0, 0);
                ASSERT_TRUE(found.ok()) << path;
            }
            parent = found->id;
        }
        auto image = v->volume->createFile(parent, "keepvault.dmg", 0644, 0, 0);
        ASSERT_TRUE(image.ok());
        const std::vector<std::uint8_t> zeros(kImageSize, 0);
        auto n = v->volume->write(image->id, 0, zeros.data(), zeros.size());
        ASSERT_TRUE(n.ok() && *n == zeros.size());
        ASSERT_TRUE(v->volume->flush().ok());
        auto stored = v->records();
        ASSERT_TRUE(stored);
        stored->data.hasGlbKeepvault = 1;
        ASSERT_TRUE(v->writeData(stored->data));
    }
    const std::string image = std::string(kKeepvaultFolder) + "/keepvault.dmg";
    const FrozenDigest digest = FrozenDigest::atBoot(layout.diskImage());
    const std::uint64_t before = digest.of(layout.diskImage());

    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(bootVolumeFrozen(), "true\n");
    // In place at both ends of the image and across a block boundary in its middle, then a file beside
    // it that must go. The machine has no dd: the shell opens the image for reading and writing without
    // truncating it, and head reads exactly up to the place to write.
    auto writeAt = [&](std::uint64_t at, const std::string& text) {
        return "{ head -c " + std::to_string(at) + " >/dev/null; printf " + text + " >&0; } 0<> '" + image + "'";
    };
    const auto wrote = shell("root", writeAt(0, "head") + " && " + writeAt(1048573, "middle") + " && "
            + writeAt(kImageSize - 4, "tail") + " && echo gone > '" + kKeepvaultFolder + "/beside'");
    ASSERT_EQ(wrote.status, 0) << wrote.out;
    auto bytesAt = [&](std::uint64_t at, int count) {
        return shell("root", "tail -c +" + std::to_string(at + 1) + " '" + image + "' | head -c " + std::to_string(count)).out;
    };
    ASSERT_EQ(bytesAt(1048573, 6), "middle");
    ASSERT_EQ(shell("root", "wc -c < '" + image + "'").out, std::to_string(kImageSize) + "\n");
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e '" + std::string(kKeepvaultFolder) + "/beside'").status, 0);
    EXPECT_EQ(bytesAt(0, 4), "head");
    EXPECT_EQ(bytesAt(1048573, 6), "middle");
    EXPECT_EQ(bytesAt(kImageSize - 4, 4), "tail");
    ASSERT_NO_FATAL_FAILURE(shutdown());

    std::vector<std::string> problems;
    const Listing after = listing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);
    EXPECT_FALSE(after.count(std::string(kKeepvaultFolder) + "/beside"));
    EXPECT_EQ(digest.of(layout.diskImage()), before) << "nothing but the image's blocks changed";
}

} // namespace
} // namespace qsx::test
