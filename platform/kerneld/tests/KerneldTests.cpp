/*
 * Runs a real kerneld process against freshly written disk images and checks it from three sides:
 * through the mounted volume, through the IOKit client calls and the disk world, and by opening
 * the image offline. A test body lays out a machine, starts kerneld on it, reads the ready pipe,
 * and at the end judges the wait status. The order matters: the image is prepared or damaged
 * before the start, and read offline only once the process using it has ended. The bodies run in a
 * mount namespace of their own, so the mounts stay out of the host's.
 */
#include "platform/hfs/HfsFormat.h"
#include "platform/kerneld/tests/KerneldTestSupport.h"
#include "platform/services/disk/DiskHost.h"

namespace qsx::kerneld {
namespace {

using namespace testing;

TEST(Kerneld, BootsServesTheVolumeAndTheRegistryAndShutsDownOnSigterm)
{
    inMountNamespace([] {
        Machine machine;
        // An ASSERT inside makeMachine returns only from makeMachine, not from this body.
        // Comparing the failure count before and after is what stops the test from starting a
        // kernel on a half-made machine.
        const int failedBefore = failuresSoFar();
        makeMachine(machine);
        if (failuresSoFar() > failedBefore)
            return;
        // The machine's clock is years ahead of the host's: what the volume stamps shows whose it reads.
        constexpr double kMachineNow = 1924992000; // 2031-01-01
        // Set before the kernel starts, so that no stamp of the volume can come from an earlier
        // reading of the page; startKerneld hands the same page over in QSX_CLOCK_PAGE.
        ASSERT_TRUE(setWallClock(machine.clockPage(), Date::fromUnix(kMachineNow)).ok());
        Kerneld k;
        startKerneld(machine, k);
        // readyLine() reads until the descriptor is closed, so the exact match also demands that
        // kerneld closes it after "ready\n"; one that kept it open would yield the text with "<no
        // answer in time>" appended.
        ASSERT_EQ(k.readyLine(), "ready\n") << k.errorText();
        ASSERT_TRUE(isMounted(machine.fs()));

        // Root writes where it likes; uid 501 in its own folder, and not in the root folder (owner 0,
        // group admin, 01775), as the volume's modes say.
        const std::string fs = machine.fs();
        EXPECT_TRUE(writeFile(fs + "/root.txt", "written by root"));
        EXPECT_TRUE(writeFile(fs + "/touched.txt", ""));
        // UTIME_NOW leaves the choice of the time to the system instead of passing one, so it
        // could let the host's clock in where a plain write does not.
        const timespec setToNow[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
        ASSERT_EQ(::utimensat(AT_FDCWD, (fs + "/touched.txt").c_str(), setToNow, 0), 0);
        for (const char* name : { "/root.txt", "/touched.txt" }) {
            struct stat stamped {};
            ASSERT_EQ(::stat((fs + name).c_str(), &stamped), 0);
            EXPECT_GE(stamped.st_mtime, kMachineNow) << name;
            // The hour is room for a slow run: stamps must fall in 1924992000 to 1924995599. A
            // host clock that is years behind fails the lower bound.
            EXPECT_LT(stamped.st_mtime, kMachineNow + 3600) << name;
            EXPECT_GE(stamped.st_atime, kMachineNow) << name;
        }
        // Removed again because the offline check at the end expects exactly two names in the root
        // folder.
        EXPECT_EQ(::unlink((fs + "/touched.txt").c_str()), 0);
        ASSERT_EQ(::mkdir((fs + "/Users").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir((fs + "/Users/alice").c_str(), 0755), 0);
        // 501 and 20 are the ids asUser501 takes on, so the steps below act as the folder's owner.
        // Users itself stays root's with 0755, which lets them pass through but not write.
        ASSERT_EQ(::chown((fs + "/Users/alice").c_str(), 501, 20), 0);
        EXPECT_TRUE(writeFile(fs + "/doomed.txt", "removed"));
        EXPECT_EQ(::unlink((fs + "/doomed.txt").c_str()), 0);
        // The steps depend on their order: the rename needs the note the first one wrote. Each
        // runs in a forked child, so only what it does to the volume carries over, and errno has
        // to be judged inside the step. The forked user has no supplementary groups and falls
        // under "others" of 01775, without write permission; hence EACCES for the removal too,
        // where the sticky bit alone would give EPERM.
        const std::vector<std::pair<const char*, std::function<bool()>>> steps {
            { "write in its folder", [&] { return writeFile(fs + "/Users/alice/note.txt", "alice's note"); } },
            { "rename in its folder",
                [&] { return ::rename((fs + "/Users/alice/note.txt").c_str(), (fs + "/Users/alice/kept.txt").c_str()) == 0; } },
            { "remove in its folder",
                [&] { return writeFile(fs + "/Users/alice/gone.txt", "x") && ::unlink((fs + "/Users/alice/gone.txt").c_str()) == 0; } },
            { "refused a new file in the root folder", [&] { return !writeFile(fs + "/intruder.txt", "no") && errno == EACCES; } },
            { "refused removing root's file", [&] { return ::unlink((fs + "/root.txt").c_str()) != 0 && errno == EACCES; } },
        };
        for (const auto& [name, step] : steps)
            EXPECT_TRUE(asUser501(step)) << name;

        // The bridge: any user may connect; the boot partition's media is in the registry.
        const std::string socket = machine.run() + "/system/com.qsx.platform.kernel";
        struct stat st {};
        ASSERT_EQ(::stat(socket.c_str(), &st), 0);
        // Connecting to a Unix socket takes write permission on its file, so others need the write
        // bit.
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        {
            // The IOKit calls below run in the test's process, not in the machine, so this process
            // needs the run folder that kerneld was given. The scope limits the change to these
            // calls.
            qsx::testing::ScopedEnv runDir("QSX_RUN_DIR", machine.run());
            Dictionary matching = IOServiceMatching("IOMedia");
            // The class alone would fit any media in the registry; the name narrows it to the
            // second partition, the one bootPartition() opens as partitions[1].
            matching["BSD Name"] = "disk0s2";
            io_service_t media = IOServiceGetMatchingService(kIOMainPortDefault, matching);
            ASSERT_NE(media, MACH_PORT_NULL);
            auto content = IORegistryEntryCreateCFProperty(media, "Content");
            ASSERT_TRUE(content && content->string());
            EXPECT_EQ(*content->string(), hfs::kGptHfsPlusType);
            auto writable = IORegistryEntryCreateCFProperty(media, "Writable");
            EXPECT_TRUE(writable && writable->boolValue());
            IOObjectRelease(media);
        }

        // A file still open at shutdown does not hold it up: the mount goes, and the descriptor fails.
        const int busy = ::open((fs + "/root.txt").c_str(), O_RDONLY);
        ASSERT_GE(busy, 0);
        ASSERT_EQ(::kill(k.pid, SIGTERM), 0);
        // wait() also sets the pid to -1 once the process is reaped, so the destructor does not
        // signal a number the system may have given to another process.
        const int status = k.wait();
        // A timeout comes back as -1, which counts neither as exited nor as signalled, so it fails
        // here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << k.errorText();
        EXPECT_FALSE(isMounted(machine.fs()));
        char byte;
        // Must be an error: 0 would look like an end of file, and 1 would mean the file is still
        // being served.
        EXPECT_LT(::read(busy, &byte, 1), 0);
        ::close(busy);

        // Offline, the volume holds exactly what was done through the mount, and is sound.
        auto partition = machine.bootPartition(false);
        ASSERT_TRUE(partition);
        auto volume = hfs::Volume::open(*partition, false);
        ASSERT_TRUE(volume.ok());
        auto rootFolder = (*volume)->list(hfs::kRootFolderID);
        ASSERT_TRUE(rootFolder.ok());
        std::vector<std::string> names;
        for (const auto& e : *rootFolder)
            names.push_back(e.name);
        // The order is part of the check: names sort without regard to case, so "root.txt"
        // precedes "Users", while a comparison of bytes would put the capital U first.
        EXPECT_EQ(names, (std::vector<std::string> { "root.txt", "Users" }));
        auto kept = (*volume)->resolve("/Users/alice/kept.txt");
        ASSERT_TRUE(kept.ok());
        EXPECT_EQ(kept->uid, 501u);
        EXPECT_EQ(kept->gid, 20u);
        std::string bytes(kept->size, '\0');
        ASSERT_TRUE((*volume)->read(kept->id, 0, bytes.data(), bytes.size()).ok());
        EXPECT_EQ(bytes, "alice's note");
        auto alice = (*volume)->resolve("/Users/alice");
        ASSERT_TRUE(alice.ok());
        // For a folder the size is the number of its entries; the one left is kept.txt.
        EXPECT_EQ(alice->size, 1u) << "note.txt and gone.txt must be gone";
        // Destroys the volume opened on this partition before verify reads the same device.
        volume->reset();
        EXPECT_EQ(hfs::verify(*partition), std::vector<std::string> {});
    });
}

TEST(Kerneld, AKilledKernelLeavesADeadMountAndTheNextBootMountsTheImage)
{
    inMountNamespace([] {
        Machine machine;
        const int failedBefore = failuresSoFar();
        // With no boot arguments there is no "rd=", so this also covers a kernel that has to find
        // its boot volume without being told.
        makeMachine(machine, "");
        if (failuresSoFar() > failedBefore)
            return;
        {
            Kerneld k;
            startKerneld(machine, k);
            ASSERT_EQ(k.readyLine(), "ready\n") << k.errorText();
            ASSERT_TRUE(writeFile(machine.fs() + "/before-crash.txt", "survives"));
            ASSERT_EQ(::kill(k.pid, SIGKILL), 0);
            const int status = k.wait();
            // SIGKILL cannot be caught, so no shutdown work of the kernel's can have run before
            // the checks below.
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        }
        struct stat st {};
        EXPECT_NE(::stat((machine.fs() + "/before-crash.txt").c_str(), &st), 0);
        // The mount outlives the process that served it. ENOENT here would mean that the mount had
        // gone and the empty host folder underneath was answering.
        EXPECT_EQ(errno, ENOTCONN);
        // The dead mount has to go before the next kernel mounts the volume on the same folder.
        ASSERT_EQ(::umount2(machine.fs().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        {
            auto partition = machine.bootPartition(false);
            ASSERT_TRUE(partition);
            // Printed and not counted as failures: a volume cut off in use may have
            // inconsistencies, and the test is decided by whether the next boot serves the file.
            for (const std::string& problem : hfs::verify(*partition))
                std::printf("after the crash: %s\n", problem.c_str());
        }

        Kerneld k;
        startKerneld(machine, k);
        ASSERT_EQ(k.readyLine(), "ready\n") << k.errorText();
        // Every request was written through before it was answered, so nothing answered is lost.
        EXPECT_EQ(contentsOf(machine.fs() + "/before-crash.txt"), "survives");
        ASSERT_EQ(::kill(k.pid, SIGTERM), 0);
        const int status = k.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}

// The further volumes: each is mounted at /Volumes/<name> where it can be; one that cannot be (its
// partition holds no volume) is left out, and the disk world hears so from the kernel: the boot that
// records the volumes next (platformd's, once the kernel is ready) records it unmounted, until a kernel
// mounts it.
TEST(Kerneld, AFurtherVolumeThatCannotBeMountedIsRecordedUnmounted)
{
    inMountNamespace([] {
        Machine machine;
        // makeMachine would write a map of two partitions and this test needs four. For the same
        // reason bootPartition(), which insists on two, cannot be used here.
        makeMachineFolders(machine);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        {
            auto disk = hfs::openImageFile(machine.image(), true);
            ASSERT_TRUE(disk.ok());
            // Size 0 gives the last partition what is left of the 64 MiB: a little under 20 MiB
            // after 4, 32 and 8 and the map itself.
            ASSERT_TRUE(hfs::writePartitionMap(**disk, hfs::PartitionScheme::GPT,
                { { hfs::kGptEfiSystemType, 4 * kMiB, "EFI System Partition", "" }, { hfs::kGptHfsPlusType, 32 * kMiB, "Macintosh HD", "" },
                    { hfs::kGptHfsPlusType, 8 * kMiB, "Lab Data", "" }, { hfs::kGptHfsPlusType, 0, "Broken", "" } })
                            .ok());
        }
        // Partition `index` (1-based) of the disk, offline.
        auto partition = [&](std::uint32_t index) -> std::unique_ptr<hfs::BlockDevice> {
            auto disk = hfs::openImageFile(machine.image(), false);
            // A failed open is turned into a failed map, so the one check below covers both.
            auto map = disk ? hfs::readPartitionMap(**disk) : Result<hfs::PartitionMap>(posixError(DarwinErrno::kEIO));
            if (!map || map->partitions.size() < index)
                return nullptr;
            // The index must be at least 1: 0 would pass the check above and wrap around in the
            // subtraction.
            const hfs::Partition& p = map->partitions[index - 1];
            auto device = hfs::openImageFile(machine.image(), true, p.offset, p.size);
            return device ? std::move(device).value() : nullptr;
        };
        // Partition 4 is left out on purpose: it has the HFS+ type in the map but no volume
        // inside, which is what makes it unmountable at the first boot.
        for (std::uint32_t index : { 2u, 3u }) {
            auto device = partition(index);
            ASSERT_TRUE(device);
            ASSERT_TRUE(hfs::format(*device).ok());
        }
        auto opened = disk::DiskHost::open(machine.root());
        ASSERT_TRUE(opened.ok());
        auto host = *opened;
        ASSERT_TRUE(host->createHfsBootVolume("disk0", 2, "Macintosh HD").ok());
        ASSERT_TRUE(host->addHfsVolume("disk0", 3, "Lab Data").ok());
        ASSERT_TRUE(host->addHfsVolume("disk0", 4, "Broken").ok());
        // "Volumes" lists only the further ones; the boot volume is named by "rd=disk0s2".
        writeDescription(machine, Dictionary { { "Layout", "HFS+" }, { "Disks", Array { diskEntry(machine.image()) } },
                                      { "BootArgs", "rd=disk0s2" }, { "Kexts", Array {} },
                                      { "Volumes", Array { Value(Dictionary { { "BSDName", "disk0s3" }, { "Name", "Lab Data" } }),
                                                       Value(Dictionary { { "BSDName", "disk0s4" }, { "Name", "Broken" } }) } } });
        // Tells a volume without a record ("unknown") from one recorded without a mount point
        // ("-"). The world is fetched anew at each call, so the answer reflects the latest
        // bootVolumes().
        auto mountPointOf = [&](const char* bsd) -> std::string {
            auto world = host->world();
            const disk::VolumeRecord* v = world ? world->volumeByBSDName(bsd) : nullptr;
            return !v ? "unknown" : v->mountPoint ? *v->mountPoint : "-";
        };

        struct Boot {
            const char* brokenMountPoint;
        };
        // The passes build on each other: the first finds partition 4 without a volume and formats
        // it at its end, so the second must find it mounted and recorded at /Volumes/Broken.
        for (const Boot& boot : { Boot { "-" }, Boot { "/Volumes/Broken" } }) {
            SCOPED_TRACE(boot.brokenMountPoint);
            Kerneld k;
            startKerneld(machine, k);
            ASSERT_EQ(k.readyLine(), "ready\n") << k.errorText();
            const bool brokenMounted = std::string(boot.brokenMountPoint) != "-";
            EXPECT_TRUE(isMounted(machine.fs() + "/Volumes/Lab Data"));
            EXPECT_EQ(isMounted(machine.fs() + "/Volumes/Broken"), brokenMounted);
            // As platformd records the volumes once the kernel is ready.
            ASSERT_TRUE(host->bootVolumes().ok());
            EXPECT_EQ(mountPointOf("disk0s3"), "/Volumes/Lab Data");
            EXPECT_EQ(mountPointOf("disk0s4"), boot.brokenMountPoint);
            ASSERT_EQ(::kill(k.pid, SIGTERM), 0);
            const int status = k.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << k.errorText();
            // Formatted only after the kernel has ended, since the partition is written through
            // the image file behind the kernel's back.
            if (!brokenMounted) {
                // Mended for the next boot.
                auto device = partition(4);
                ASSERT_TRUE(device);
                ASSERT_TRUE(hfs::format(*device).ok());
            }
        }
    });
}

// The boot volume as a kernel that died in its use leaves it (the unmounted bit clear), with damage no
// interrupted change makes: the catalog's only leaf says it is an index node.
void spoilBootVolume(Machine& m)
{
    auto partition = m.bootPartition(true);
    ASSERT_TRUE(partition);
    std::vector<std::uint8_t> header(512);
    // The HFS+ volume header lies 1024 bytes into the partition and is 512 bytes long; its
    // attributes are the 32 bits at offset 4.
    ASSERT_TRUE(partition->read(1024, header.data(), header.size()).ok());
    hfs::putU32(&header[4], hfs::getU32(&header[4]) & ~hfs::kVolumeUnmountedMask);
    ASSERT_TRUE(partition->write(1024, header.data(), header.size()).ok());
    // Start block of the catalog file's first extent (offset 288) times the block size (offset
    // 40): block 10 of 4096 bytes would give byte 40960. Widened first, because the product can
    // exceed 32 bits.
    const std::uint64_t catalog = std::uint64_t(hfs::getU32(&header[288])) * hfs::getU32(&header[40]);
    std::vector<std::uint8_t> head(512);
    ASSERT_TRUE(partition->read(catalog, head.data(), head.size()).ok());
    // The B-tree's header node holds the number of the first leaf at offset 24 and the node size
    // at offset 32. First leaf 1 with nodes of 8192 bytes lies 8192 bytes into the catalog. This
    // counts on the leaf lying in the catalog's first extent.
    const std::uint64_t leaf = catalog + std::uint64_t(hfs::getU32(&head[24])) * hfs::getU16(&head[32]);
    std::vector<std::uint8_t> node(512);
    ASSERT_TRUE(partition->read(leaf, node.data(), node.size()).ok());
    // Byte 8 of a node is its kind: -1 for a leaf, 0 for an index node. Only the first 512 bytes
    // of the node are written back; its records stay as they were.
    node[8] = 0;
    ASSERT_TRUE(partition->write(leaf, node.data(), node.size()).ok());
}

// A kerneld that cannot boot says why on stderr, never writes "ready" and ends with 1.
TEST(Kerneld, FailuresBeforeReadyEndWithStatusOne)
{
    // spoil damages a machine that would otherwise boot, and message is a piece of text that
    // stderr must contain.
    struct Case {
        const char* name;
        std::function<void(Machine&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases {
        { "no machine description", [](Machine& m) { std::filesystem::remove(m.root() + "/state/machine.plist"); },
            "machine.plist" },
        { "a disk image that is missing", [](Machine& m) { std::filesystem::remove(m.image()); }, "kerneld: " },
        { "disks that are not an array",
            [](Machine& m) { writeDescription(m, Dictionary { { "Disks", "disk0.img" } }); }, "\"Disks\"" },
        { "a disk without an image",
            [](Machine& m) { writeDescription(m, Dictionary { { "Disks", Array { Dictionary { { "Removable", false } } } } }); },
            "\"Image\"" },
        { "boot arguments that are not text",
            [](Machine& m) {
                // The disk entry is a valid one, so that the boot arguments are the only thing
                // left to refuse.
                writeDescription(m, Dictionary { { "Disks", Array { diskEntry(m.image()) } }, { "BootArgs", Array {} } });
            },
            "\"BootArgs\"" },
        { "a partition that is not HFS+",
            [](Machine& m) {
                // Partition 1 is the EFI partition that makeMachine writes: it exists, but holds
                // no HFS+ volume.
                writeDescription(m, Dictionary { { "Disks", Array { diskEntry(m.image()) } }, { "BootArgs", "rd=disk0s1" } });
            },
            "kerneld: " },
        { "a boot volume stopped in use whose catalog cannot be mended", spoilBootVolume, "cannot be repaired" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own machine and namespace, so neither damage nor a leftover mount
        // reaches the next.
        inMountNamespace([&] {
            Machine machine;
            // Counted per case: a failure in an earlier case must not make the later ones return
            // here.
            const int failedBefore = failuresSoFar();
            makeMachine(machine);
            if (failuresSoFar() > failedBefore)
                return;
            c.spoil(machine);
            Kerneld k;
            startKerneld(machine, k);
            // Empty only when the pipe was closed without a byte written; running out of time
            // would leave "<no answer in time>".
            EXPECT_EQ(k.readyLine(), "");
            const int status = k.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            // Read after the end of the process, because errorText() reads until the pipe's write
            // end is closed.
            const std::string errors = k.errorText();
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
            EXPECT_FALSE(isMounted(machine.fs()));
        });
    }
}

// A boot partition that never appears is given up after the kernel's wait, which runs on the machine's
// clock: moving that clock ends it, however long the host has waited.
TEST(Kerneld, AnAbsentBootPartitionIsGivenUpOnTheMachineClock)
{
    inMountNamespace([] {
        Machine machine;
        const int failedBefore = failuresSoFar();
        // The map has two partitions, so disk0s9 can never turn up.
        makeMachine(machine, "rd=disk0s9");
        if (failuresSoFar() > failedBefore)
            return;
        Kerneld k;
        startKerneld(machine, k);
        int status = -1;
        // k.wait() would only watch the process. Here each poll also moves the machine's clock on,
        // which is what lets the kernel's wait run out; the 60 seconds are the host's limit for
        // the whole.
        ASSERT_TRUE(waitUntil([&] {
            (void)advanceClock(machine.clockPage(), 1);
            return ::waitpid(k.pid, &status, WNOHANG) == k.pid;
        }, 60s));
        // Reaped by the poll above and not by wait(), so the pid has to be cleared by hand to keep
        // the destructor from killing and waiting for it.
        k.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(k.errorText().find("disk0s9"), std::string::npos);
        // Still valid after the process has ended: a pipe keeps unread bytes, so a "ready" written
        // at any time would show up here.
        EXPECT_EQ(k.readyLine(), "");
    });
}

} // namespace
} // namespace qsx::kerneld
