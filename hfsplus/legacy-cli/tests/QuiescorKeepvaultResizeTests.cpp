// resizeKeepvault of the built tool against a served driver, with the hdiutil stand-in answering by
// script: the largest size, the least size from the image and its volume, and the growth the boot
// volume's free space allows, on file systems of known size.
#include "QuiescorKeepvaultMachine.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace quiescor::testing {
namespace keepvault_commands {

TEST_F(QuiescorKeepvault, ResizeToTheLargestSize)
{
    QSXData data = keepvaultData();
    data.globalKVSize = 119990; // growing by 10 MB fits any test machine
    KeepvaultMachine machine(data);
    machine.prepare();
    machine.place(kGlobalImage);
    machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(2048) } }) });
    const Outcome run = machine.run({ "resizeKeepvault", "global", "120000" });
    EXPECT_EQ(run.output, kResized);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(),
        (Calls {
            { "resize", "-limits", "-plist", kGlobalImage },
            unmountCall("/Volumes/KEEPVAULT"),
            { "resize", "-quiet", "-size", "117187500k", kGlobalImage },
            mountCall("off", kGlobalImage),
        }));
    EXPECT_EQ(machine.stored().globalKVSize, 120000u);
}

TEST_F(QuiescorKeepvault, ResizeOutcomes)
{
    struct Case {
        const char* label;
        std::vector<std::string> command;
        bool image;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        std::uint32_t aliceAfter;
    };
    const Case cases[] = {
        // A folder in /Volumes that no volume is mounted on says nothing of the Keepvault's contents.
        { "stale volume folder", { "resizeKeepvault", "alice", "2" }, true, {}, kResized, 0, 2 },
        // Shrinking is always allowed, free space or not.
        { "shrink", { "resizeKeepvault", "alice", "200" }, true, {}, kResized, 0, 200 },
        { "same size", { "resizeKeepvault", "alice", "500" }, true, {}, kResized, 0, 500 },
        // What the routine answers fails the command with that status.
        { "image gone", { "resizeKeepvault", "alice", "200" }, false, {}, kFailed, 2, 500 },
        { "hdiutil refuses", { "resizeKeepvault", "alice", "200" }, true, { exitsWith({ "resize", "-quiet" }, 35) },
            kFailed, 35, 500 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        if (c.image)
            machine.place(kFolder + "/alice.dmg");
        machine.folder("/Volumes/alice");
        machine.script(c.rules);
        const Outcome run = machine.run(c.command);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(machine.stored().userKeepvault[1].sizeInMB, c.aliceAfter);
        EXPECT_EQ(machine.stored().tagUserKeepvaultWithIcon == 0, c.status == 0);
        qsx::PathMapper::reset();
    }
}

// A file system of its own, so that its used and free space are known to the megabyte.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& size)
    {
        m_ok = ::mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~Tmpfs()
    {
        if (m_ok)
            ::umount2(m_dir.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_dir.path(); }
    std::uint64_t freeMB() const
    {
        struct statvfs st { };
        ::statvfs(m_dir.path().c_str(), &st);
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize / 1000000;
    }

private:
    qsx::testing::TempDir m_dir;
    bool m_ok = false;
};

// The least size is the larger of the volume's used space and the image's minimum (512-byte sectors
// from hdiutil), both rounded up to whole megabytes.
TEST_F(QuiescorKeepvault, ResizeLeastSizeFromTheImageAndItsVolume)
{
    Tmpfs volume("64m");
    if (!volume.ok())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Case {
        const char* label;
        std::uint64_t sectors;
        std::string size;
        std::string output;
    };
    // 5,000,001 sectors are 2,560,000,512 bytes: 2561 MB.
    const Case cases[] = {
        { "below the image minimum", 5000001, "2560", userBelow(2561, "alice") },
        { "at the image minimum", 5000001, "2561", kResized },
        { "exactly whole megabytes", 5000000, "2560", kResized },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        setSlot(data, 1, "alice", 3000);
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(kFolder + "/alice.dmg");
        fs::create_directory_symlink(volume.path(), machine.host("/Volumes/alice"));
        machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(c.sectors) } }) });
        const Outcome run = machine.run({ "resizeKeepvault", "alice", c.size });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.output == kResized ? 0 : 22);
        qsx::PathMapper::reset();
    }
    // The used space counts when it is larger: 3 MB of files make 3 MB or a little more.
    {
        std::ofstream(volume.path() + "/data", std::ios::binary) << std::string(3000000, 'x');
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place(kFolder + "/alice.dmg");
        fs::create_directory_symlink(volume.path(), machine.host("/Volumes/alice"));
        machine.script({ rule({ "resize", "-limits" }, { { "stdout", limitsPlist(2048) } }) });
        struct statvfs st { };
        ASSERT_EQ(::statvfs(volume.path().c_str(), &st), 0);
        const std::uint64_t used
            = (static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize + 999999) / 1000000;
        ASSERT_GE(used, 3u);
        const Outcome run = machine.run({ "resizeKeepvault", "alice", std::to_string(used - 1) });
        EXPECT_EQ(run.output, userBelow(used, "alice"));
        EXPECT_EQ(run.status, 22);
    }
}

// Growth against the boot volume's free space: the global Keepvault may take all of it, a user's must
// leave some. The machine's "/" is a file system of its own, so its free space is known.
TEST_F(QuiescorKeepvault, ResizeGrowthAgainstTheFreeSpace)
{
    Tmpfs root("96m");
    if (!root.ok())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Case {
        const char* label;
        std::string name;
        std::int64_t growthOverFree; // the growth asked for, less the free megabytes
        bool allowed;
    };
    const Case cases[] = {
        { "global by all of it", "global", 0, true },
        { "global by more", "global", 1, false },
        { "user by all of it", "alice", 0, false },
        { "user by less", "alice", -1, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(keepvaultData(), root.path());
        machine.prepare();
        machine.place(c.name == "global" ? kGlobalImage : kFolder + "/alice.dmg");
        const std::uint64_t freeMB = root.freeMB();
        ASSERT_GT(freeMB, 10u);
        const std::uint64_t recorded = c.name == "global" ? 1000 : 500;
        const std::uint64_t size = recorded + freeMB + c.growthOverFree;
        const Outcome run = machine.run({ "resizeKeepvault", c.name, std::to_string(size) });
        ASSERT_EQ(root.freeMB(), freeMB) << "the machine's free space moved during the case";
        EXPECT_EQ(run.output, c.allowed ? kResized : kNoRoomToGrow);
        EXPECT_EQ(run.status, c.allowed ? 0 : 22);
        const QSXData after = machine.stored();
        EXPECT_EQ(
            c.name == "global" ? after.globalKVSize : after.userKeepvault[1].sizeInMB, c.allowed ? size : recorded);
        qsx::PathMapper::reset();
        fs::remove_all(root.path() + "/Library");
    }
}

} // namespace keepvault_commands
} // namespace quiescor::testing
