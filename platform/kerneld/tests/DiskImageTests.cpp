// Disk images attached through a running kerneld, as hdiutil attaches them on a booted machine.
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/kerneld/HDIXProtocol.h"
#include "platform/kerneld/tests/KerneldTestSupport.h"
#include "platform/tools/hdiutil/Hdiutil.h"

#include <sys/statvfs.h>

#include <atomic>
#include <thread>

namespace qsx::kerneld {
namespace {

using namespace testing;

struct Ran {
    int status = -1;
    hdiutil::Output output;
};

// hdiutil as the machine's root runs it: paths in the machine are the test's host paths below ROOT/fs
// for the file work, and machine paths for what the kernel does.
Ran hdiutilRun(const std::vector<std::string>& arguments)
{
    Ran ran;
    ran.status = hdiutil::run(arguments, ran.output);
    return ran;
}

// One call of the disk-image controller; the status, and the structure it answered with.
IOReturn callController(std::uint32_t selector, std::uint64_t flags, const std::string& input, std::string* output = nullptr)
{
    io_service_t service = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching(hdix::kControllerClass));
    if (service == MACH_PORT_NULL)
        return kIOReturnNoDevice;
    io_connect_t connect = MACH_PORT_NULL;
    IOReturn status = IOServiceOpen(service, mach_task_self(), 0, &connect);
    IOObjectRelease(service);
    if (status != kIOReturnSuccess)
        return status;
    std::string reply(hdix::kHDIXMaxReply, '\0');
    std::size_t size = reply.size();
    std::uint32_t scalars = 0;
    status = IOConnectCallMethod(connect, selector, &flags, 1, input.data(), input.size(), nullptr, &scalars, reply.data(), &size);
    IOObjectRelease(connect);
    if (output)
        *output = status == kIOReturnSuccess ? reply.substr(0, size) : std::string();
    return status;
}

struct ChildRan {
    int status = -1;
    std::string err;
};

// The hdiutil program run by uid 501 (group staff) on the machine, as a user's process runs it.
ChildRan hdiutilAs501(const Machine& machine, const std::vector<std::string>& arguments)
{
    // The build tree may lie in a folder the user may not enter.
    qsx::testing::ProgramForOthers hdiutil(QSX_HDIUTIL);
    if (!hdiutil.ok())
        return {};
    std::vector<std::string> args { hdiutil.path() };
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env { "QSX_MACHINE_STATE=" + machine.root() + "/state", "QSX_RUN_DIR=" + machine.run(),
        "QSX_CLOCK_PAGE=" + machine.clockPage(), "PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + hdiutil.libraries() };
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec: the test process has threads.
        if (::dup2(errors[1], 2) < 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0
            || ::setresuid(501, 501, 501) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(errors[1]);
    ChildRan ran;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(errors[0], buffer, sizeof buffer)) > 0)
        ran.err.append(buffer, static_cast<std::size_t>(n));
    ::close(errors[0]);
    int status = 0;
    if (pid > 0 && waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s) && WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    return ran;
}

// A booted machine with its kernel, and the calls of the tests on it.
struct Booted {
    Machine machine;
    Kerneld kerneld;
    std::optional<qsx::testing::ScopedEnv> runDir;

    // False (with a failure recorded) when the machine does not come up.
    bool boot()
    {
        const int failedBefore = failuresSoFar();
        makeMachine(machine);
        if (failuresSoFar() > failedBefore)
            return false;
        startKerneld(machine, kerneld);
        const std::string ready = kerneld.readyLine();
        EXPECT_EQ(ready, "ready\n") << kerneld.errorText();
        runDir.emplace("QSX_RUN_DIR", machine.run());
        // The tool stand-ins' folders, as a machine has them.
        std::filesystem::create_directories(machine.root() + "/state/tools/users");
        ::chmod((machine.root() + "/state/tools/users").c_str(), 01733);
        return ready == "ready\n";
    }
    std::string host(const std::string& machinePath) const { return machine.fs() + machinePath; }

    // An image made by hdiutil create in the machine's folder /Keepvaults.
    void create(const std::string& name, const std::vector<std::string>& options)
    {
        std::filesystem::create_directories(host("/Keepvaults"));
        std::vector<std::string> arguments { "create", "-quiet" };
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(host("/Keepvaults/" + name));
        const Ran ran = hdiutilRun(arguments);
        ASSERT_EQ(ran.status, 0) << ran.output.err;
    }
};

std::string pattern(int seed, std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((seed * 131 + i * 7 + i / 4096) & 0xFF);
    return s;
}

TEST(DiskImages, AnAttachedImageIsAVolumeUnderVolumesWhoseFilesOutliveTheDetach)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        b.create("lab1", { "-size", "24m", "-mode", "700", "-fs", "HFS+", "-ov", "-uid", "501", "-gid", "20", "-volName", "lab1" });

        // The Keepvault routines' own argument list.
        Ran mounted = hdiutilRun({ "mount", "-owners", "on", "-kernel", "-notremovable", "/Keepvaults/lab1.dmg" });
        ASSERT_EQ(mounted.status, 0) << mounted.output.err;
        EXPECT_EQ(mounted.output.out, "/dev/disk1\t\t/Volumes/lab1\n");
        const std::string volume = b.host("/Volumes/lab1");
        ASSERT_TRUE(isMounted(volume));
        struct stat root {};
        ASSERT_EQ(::stat(volume.c_str(), &root), 0);
        EXPECT_EQ(root.st_uid, 501u);
        EXPECT_EQ(root.st_mode & 07777, 0700u);
        // The disk is a disk of the kernel, with its media in the registry.
        {
            Dictionary matching = IOServiceMatching("IOMedia");
            matching["BSD Name"] = "disk1";
            io_service_t media = IOServiceGetMatchingService(kIOMainPortDefault, matching);
            ASSERT_NE(media, MACH_PORT_NULL);
            EXPECT_EQ(IORegistryEntryCreateCFProperty(media, "Size")->uint64Value(), 24u << 20);
            IOObjectRelease(media);
        }

        // Many MiB at once through the attached volume while the boot volume, which holds the image
        // and is served by the same process, is busy too: nothing may wait in a circle.
        constexpr int kWriters = 4;
        constexpr std::size_t kFileSize = 3 << 20;
        std::atomic<bool> allWritten { true };
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                if (!writeFile(volume + "/file" + std::to_string(w), pattern(w, kFileSize)))
                    allWritten = false;
            });
        }
        writers.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (!writeFile(b.host("/boot" + std::to_string(i % 3)), pattern(100 + i, 256 << 10)))
                    allWritten = false;
        });
        for (auto& t : writers)
            t.join();
        ASSERT_TRUE(allWritten);
        for (int w = 0; w < kWriters; ++w)
            EXPECT_TRUE(contentsOf(volume + "/file" + std::to_string(w)) == pattern(w, kFileSize)) << w;

        // Attached, the image is the kernel's: hdiutil neither resizes nor replaces it.
        const Ran resized = hdiutilRun({ "resize", "-quiet", "-size", "32m", b.host("/Keepvaults/lab1.dmg") });
        EXPECT_EQ(resized.status, 1);
        EXPECT_EQ(resized.output.err, "hdiutil: resize: " + b.host("/Keepvaults/lab1.dmg") + ": the image is attached\n");
        // Its limits may be looked at: the volume's minimum counts what was just written.
        const Ran limits = hdiutilRun({ "resize", "-limits", b.host("/Keepvaults/lab1.dmg") });
        ASSERT_EQ(limits.status, 0) << limits.output.err;
        EXPECT_GT(std::stoull(limits.output.out), kWriters * kFileSize / 512) << limits.output.out;
        // Attaching it again answers with the attachment it has.
        mounted = hdiutilRun({ "attach", "/Keepvaults/lab1.dmg" });
        EXPECT_EQ(mounted.output.out, "/dev/disk1\t\t/Volumes/lab1\n");

        // A file open holds a plain detach off; -force does not wait for it.
        const int busy = ::open((volume + "/file0").c_str(), O_RDONLY);
        ASSERT_GE(busy, 0);
        const Ran refused = hdiutilRun({ "detach", "/Volumes/lab1" });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.output.err, "hdiutil: detach: /Volumes/lab1: Resource busy\n");
        EXPECT_TRUE(isMounted(volume));
        const Ran detached = hdiutilRun({ "unmount", "-force", "/Volumes/lab1" });
        ::close(busy);
        ASSERT_EQ(detached.status, 0) << detached.output.err;
        EXPECT_EQ(detached.output.out, "\"disk1\" ejected.\n");
        EXPECT_FALSE(isMounted(volume));
        EXPECT_FALSE(std::filesystem::exists(volume)) << "the mount point was made for the mount";
        EXPECT_EQ(hdiutilRun({ "detach", "/dev/disk1" }).output.err, "hdiutil: detach: /dev/disk1: No such file or directory\n");

        // Detached, the image is a file again: resized, and opened offline it is sound and holds
        // every file.
        const Ran grown = hdiutilRun({ "resize", "-quiet", "-size", "32m", b.host("/Keepvaults/lab1.dmg") });
        ASSERT_EQ(grown.status, 0) << grown.output.err;
        {
            auto device = hfs::openImageFile(b.host("/Keepvaults/lab1.dmg"), false);
            ASSERT_TRUE(device.ok());
            EXPECT_EQ(hfs::verify(**device), std::vector<std::string> {});
            auto opened = hfs::Volume::open(**device, false);
            ASSERT_TRUE(opened.ok());
            for (int w = 0; w < kWriters; ++w) {
                auto file = (*opened)->resolve("/file" + std::to_string(w));
                ASSERT_TRUE(file.ok()) << w;
                std::string bytes(file->size, '\0');
                ASSERT_TRUE((*opened)->read(file->id, 0, bytes.data(), bytes.size()).ok());
                EXPECT_TRUE(bytes == pattern(w, kFileSize)) << w;
            }
        }
        // And attached again.
        mounted = hdiutilRun({ "mount", "-quiet", "/Keepvaults/lab1.dmg" });
        ASSERT_EQ(mounted.status, 0) << mounted.output.err;
        EXPECT_EQ(mounted.output.out, "");
        EXPECT_TRUE(contentsOf(volume + "/file3") == pattern(3, kFileSize));

        // The kernel's end detaches what is attached and leaves both volumes sound.
        ASSERT_EQ(::kill(b.kerneld.pid, SIGTERM), 0);
        const int status = b.kerneld.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << b.kerneld.errorText();
        EXPECT_FALSE(isMounted(volume));
        EXPECT_FALSE(isMounted(b.machine.fs()));
        auto partition = b.machine.bootPartition(false);
        ASSERT_TRUE(partition);
        EXPECT_EQ(hfs::verify(*partition), std::vector<std::string> {});
    });
}

// A kernel killed in the middle of the attached volume's I/O is a panic: the process ends, whatever its
// threads were doing, and the next kernel attaches the image again.
TEST(DiskImages, AKernelKilledWithAnImageAttachedEndsAndTheNextOneAttachesItAgain)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        b.create("busy", { "-size", "16m", "-volName", "busy" });
        ASSERT_EQ(hdiutilRun({ "mount", "-quiet", "/Keepvaults/busy.dmg" }).status, 0);
        const std::string volume = b.host("/Volumes/busy");
        ASSERT_TRUE(writeFile(volume + "/before", "written before"));
        // What someone keeps in /Volumes besides mount points is not the kernel's to clear.
        ASSERT_EQ(::mkdir(b.host("/Volumes/kept").c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(b.host("/Volumes/kept/note"), "kept"));
        ASSERT_TRUE(writeFile(b.host("/Volumes/note"), "kept"));

        std::atomic<bool> stop { false };
        std::atomic<int> written { 0 };
        std::thread writer([&] {
            for (int i = 0; !stop && writeFile(volume + "/load" + std::to_string(i % 4), pattern(i, 1 << 20)); ++i)
                ++written;
        });
        ASSERT_TRUE(waitUntil([&] { return written >= 2; }, 30s));
        ASSERT_EQ(::kill(b.kerneld.pid, SIGKILL), 0);
        const int status = b.kerneld.wait();
        stop = true;
        writer.join();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        ASSERT_NE(status, -1) << "the killed kernel did not end";
        // The dead kernel's file system goes with the image's mount on it in one detach: a path into it
        // no longer leads anywhere once the host kernel has to ask for a name it did not keep.
        ASSERT_EQ(::umount2(b.machine.fs().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        EXPECT_FALSE(isMounted(volume));
        EXPECT_FALSE(isMounted(b.machine.fs()));

        Kerneld next;
        startKerneld(b.machine, next);
        ASSERT_EQ(next.readyLine(), "ready\n") << next.errorText();
        // The dead kernel's mount point is gone; an unmount of it fails as for any name not mounted.
        EXPECT_FALSE(std::filesystem::exists(volume));
        EXPECT_EQ(contentsOf(b.host("/Volumes/kept/note")), "kept");
        EXPECT_EQ(contentsOf(b.host("/Volumes/note")), "kept");
        const Ran mounted = hdiutilRun({ "mount", "/Keepvaults/busy.dmg" });
        ASSERT_EQ(mounted.status, 0) << mounted.output.err;
        EXPECT_EQ(mounted.output.out, "/dev/disk1\t\t/Volumes/busy\n");
        EXPECT_EQ(contentsOf(volume + "/before"), "written before");
        ASSERT_EQ(::kill(next.pid, SIGTERM), 0);
        const int ended = next.wait();
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
    });
}

TEST(DiskImages, OwnersOffLetsEveryoneUseTheVolumeAndOnlyRootAttaches)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        // Both owned by root and closed to others; the global one is mounted with owners ignored.
        b.create("private", { "-size", "4m", "-mode", "700", "-uid", "0", "-gid", "0", "-volName", "private" });
        b.create("global", { "-size", "4m", "-mode", "700", "-uid", "0", "-gid", "0", "-volName", "KEEPVAULT" });

        // Nobody but root attaches or detaches.
        const std::string refusal = ": Permission denied: only root attaches and detaches disk images\n";
        ChildRan refused = hdiutilAs501(b.machine, { "mount", "-quiet", "/Keepvaults/private.dmg" });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "hdiutil: mount: /Keepvaults/private.dmg" + refusal);
        EXPECT_FALSE(std::filesystem::exists(b.host("/Volumes/private")));

        ASSERT_EQ(hdiutilRun({ "mount", "-quiet", "-owners", "on", "/Keepvaults/private.dmg" }).status, 0);
        ASSERT_EQ(hdiutilRun({ "mount", "-quiet", "-owners", "off", "-nobrowse", "/Keepvaults/global.dmg" }).status, 0);
        refused = hdiutilAs501(b.machine, { "detach", "-force", "/dev/disk1" });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "hdiutil: detach: /dev/disk1" + refusal);
        EXPECT_TRUE(isMounted(b.host("/Volumes/private")));

        const std::string privateVolume = b.host("/Volumes/private");
        const std::string global = b.host("/Volumes/KEEPVAULT");
        EXPECT_TRUE(asUser501([&] { return !writeFile(privateVolume + "/note", "no") && errno == EACCES; }));
        EXPECT_TRUE(asUser501([&] { return writeFile(global + "/note", "shared"); }));
        EXPECT_EQ(contentsOf(global + "/note"), "shared");
        for (const std::string& path : { global, global + "/note" }) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 99u) << path;
            EXPECT_EQ(st.st_gid, 99u) << path;
        }
        // What the volume stores is the real owner: mounted with owners, the note is 501's.
        ASSERT_EQ(hdiutilRun({ "detach", "-quiet", "/Volumes/KEEPVAULT" }).status, 0);
        ASSERT_EQ(hdiutilRun({ "mount", "-quiet", "-owners", "on", "/Keepvaults/global.dmg" }).status, 0);
        struct stat note {};
        ASSERT_EQ(::stat((global + "/note").c_str(), &note), 0);
        EXPECT_EQ(note.st_uid, 501u);

        // A stopping machine takes its file system away (every mount in it) before it stops its kernel:
        // the kernel still detaches both images, and their mount points leave the boot volume.
        while (::umount2(b.machine.fs().c_str(), MNT_DETACH) == 0) { }
        ASSERT_EQ(::kill(b.kerneld.pid, SIGTERM), 0);
        const int status = b.kerneld.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << b.kerneld.errorText();
        const std::string errors = b.kerneld.errorText();
        EXPECT_EQ(errors.find("failed"), std::string::npos) << errors;
        auto partition = b.machine.bootPartition(false);
        ASSERT_TRUE(partition);
        EXPECT_EQ(hfs::verify(*partition), std::vector<std::string> {});
        auto boot = hfs::Volume::open(*partition, false);
        ASSERT_TRUE(boot.ok());
        auto volumes = (*boot)->resolve("/Volumes");
        ASSERT_TRUE(volumes.ok());
        EXPECT_EQ(volumes->size, 0u) << "no mount point is left behind";
    });
}

// Deleting a Keepvault removes its image before it unmounts the volume: the volume serves on until then,
// and the boot volume keeps nothing of the image afterwards.
TEST(DiskImages, AnImageRemovedWhileAttachedServesUntilTheDetach)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        std::filesystem::create_directories(b.host("/Keepvaults"));
        struct statvfs before {};
        ASSERT_EQ(::statvfs(b.machine.fs().c_str(), &before), 0);
        b.create("gone", { "-size", "8m", "-volName", "gone" });
        ASSERT_EQ(hdiutilRun({ "mount", "-quiet", "/Keepvaults/gone.dmg" }).status, 0);
        ASSERT_EQ(::unlink(b.host("/Keepvaults/gone.dmg").c_str()), 0);
        const std::string volume = b.host("/Volumes/gone");
        EXPECT_TRUE(writeFile(volume + "/late", pattern(1, 200000)));
        EXPECT_TRUE(contentsOf(volume + "/late") == pattern(1, 200000));
        ASSERT_EQ(hdiutilRun({ "unmount", "-force", "-quiet", "/Volumes/gone" }).status, 0);
        EXPECT_FALSE(isMounted(volume));

        ASSERT_EQ(::kill(b.kerneld.pid, SIGTERM), 0);
        const int status = b.kerneld.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        auto partition = b.machine.bootPartition(false);
        ASSERT_TRUE(partition);
        EXPECT_EQ(hfs::verify(*partition), std::vector<std::string> {});
        auto boot = hfs::Volume::open(*partition, false);
        ASSERT_TRUE(boot.ok());
        const auto statistics = (*boot)->statistics();
        // Give or take a block of the folders' records, the image's 8 MiB are free again.
        EXPECT_GE(std::uint64_t(statistics.freeBlocks) * statistics.blockSize + kMiB, std::uint64_t(before.f_bfree) * before.f_frsize);
    });
}

TEST(DiskImages, WhatIsNoImageOfTheMachineIsNeverAttached)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        b.create("good", { "-size", "2m", "-volName", "good" });
        // An image outside the machine, reached by a link whose target is a host path, or by "..".
        {
            std::filesystem::create_directories(b.machine.root() + "/outside");
            const Ran ran = hdiutilRun({ "create", "-quiet", "-size", "2m", "-volName", "outside", b.machine.root() + "/outside/x.dmg" });
            ASSERT_EQ(ran.status, 0) << ran.output.err;
        }
        std::filesystem::create_symlink(b.machine.root() + "/outside/x.dmg", b.host("/Keepvaults/link.dmg"));
        std::filesystem::create_symlink("../../outside/x.dmg", b.host("/Keepvaults/relative.dmg"));
        { std::ofstream(b.host("/Keepvaults/junk.dmg")) << std::string(8192, 'j'); }
        { std::ofstream(b.host("/Keepvaults/odd.dmg")) << std::string(1000, 'o'); }
        std::filesystem::create_directories(b.host("/Keepvaults/folder.dmg"));
        struct Case {
            std::string path;
            std::uint64_t flags;
            IOReturn status;
        };
        const std::vector<Case> cases {
            { "/Keepvaults/none.dmg", 0, kIOReturnNotFound },
            { "/Keepvaults/link.dmg", 0, kIOReturnNotFound },
            { "/Keepvaults/relative.dmg", 0, kIOReturnNotFound },
            { "/../../outside/x.dmg", 0, kIOReturnNotFound },
            { "Keepvaults/good.dmg", 0, kIOReturnBadArgument },
            { std::string("/Keepvaults/good.dmg\0x", 22), 0, kIOReturnBadArgument },
            { "/" + std::string(2000, 'p'), 0, kIOReturnBadArgument },
            { "/Keepvaults/good.dmg", 1u << 7, kIOReturnBadArgument },
            { "/Keepvaults/junk.dmg", 0, kIOReturnUnsupported },
            { "/Keepvaults/odd.dmg", 0, kIOReturnBadArgument },
            { "/Keepvaults/folder.dmg", 0, kIOReturnBadArgument },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path.substr(0, 60));
            EXPECT_EQ(callController(hdix::kHDIXAttach, c.flags, c.path), c.status);
        }
        // Nothing of them is left attached or mounted. (Which number the good image's disk takes depends
        // on how soon the refused ones' disks have gone, as on any kernel.)
        std::string reply;
        ASSERT_EQ(callController(hdix::kHDIXAttach, 0, "/Keepvaults/good.dmg", &reply), kIOReturnSuccess);
        const auto nul = reply.find('\0');
        ASSERT_NE(nul, std::string::npos) << reply;
        EXPECT_EQ(reply.substr(nul + 1), "/Volumes/good");
        EXPECT_EQ(reply.rfind("disk", 0), 0u) << reply;
        EXPECT_EQ(reply.substr(4, nul - 4).find_first_not_of("0123456789"), std::string::npos) << reply;
        std::vector<std::string> volumes;
        for (const auto& entry : std::filesystem::directory_iterator(b.host("/Volumes")))
            volumes.push_back(entry.path().filename());
        EXPECT_EQ(volumes, std::vector<std::string> { "good" });
        for (const char* target : { "disk9", "/Volumes/none", "disk1s1", "", "Volumes/good" }) {
            SCOPED_TRACE(target);
            EXPECT_NE(callController(hdix::kHDIXDetach, 0, target), kIOReturnSuccess);
        }
        EXPECT_TRUE(isMounted(b.host("/Volumes/good")));
    });
}

TEST(DiskImages, MountPointsAreNamedByTheVolumeAndStayInVolumes)
{
    inMountNamespace([] {
        Booted b;
        if (!b.boot())
            return;
        b.create("twin-a", { "-size", "2m", "-volName", "twin" });
        b.create("twin-b", { "-size", "2m", "-volName", "twin" });
        b.create("up", { "-size", "2m", "-volName", ".." });
        b.create("slash", { "-size", "2m", "-volName", "a/b" });
        std::filesystem::create_directories(b.host("/Volumes/taken"));
        { std::ofstream(b.host("/Volumes/taken/file")) << "kept"; }
        b.create("taken", { "-size", "2m", "-volName", "taken" });
        struct Case {
            const char* image;
            const char* mountPoint;
        };
        const Case cases[] = {
            { "/Keepvaults/twin-a.dmg", "/Volumes/twin" },
            { "/Keepvaults/twin-b.dmg", "/Volumes/twin 1" },
            { "/Keepvaults/up.dmg", "/Volumes/Untitled" },
            { "/Keepvaults/slash.dmg", "/Volumes/a:b" },
            { "/Keepvaults/taken.dmg", "/Volumes/taken 1" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.image);
            const Ran ran = hdiutilRun({ "attach", c.image });
            ASSERT_EQ(ran.status, 0) << ran.output.err;
            EXPECT_EQ(ran.output.out.substr(ran.output.out.find('\t') + 2), std::string(c.mountPoint) + "\n");
            EXPECT_TRUE(isMounted(b.host(c.mountPoint)));
        }
        EXPECT_EQ(contentsOf(b.host("/Volumes/taken/file")), "kept");
        for (const Case& c : cases)
            EXPECT_EQ(hdiutilRun({ "detach", "-quiet", c.mountPoint }).status, 0) << c.mountPoint;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(b.host("/Volumes")))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string> { "taken" });
    });
}

} // namespace
} // namespace qsx::kerneld
