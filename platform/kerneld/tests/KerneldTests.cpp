#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qsx::kerneld {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDiskSize = 64 * kMiB;

// Failed assertions of the running test so far: a forked child inherits its parent's, so it judges
// itself by the ones it adds.
int failuresSoFar()
{
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// Runs `body` in a child process with a mount namespace of its own, so that nothing mounted there
// outlives it on the host; the test fails when the child reports a failure, dies, or overruns `limit`.
void inMountNamespace(const std::function<void()>& body, std::chrono::milliseconds limit = 100s)
{
    std::fflush(nullptr);
    const int failedBefore = failuresSoFar();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("mount namespace");
            std::_Exit(2);
        }
        body();
        std::fflush(nullptr);
        std::_Exit(failuresSoFar() > failedBefore ? 1 : 0);
    }
    int status = 0;
    if (!testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the child did not finish in time";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

bool isMounted(const std::string& path)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mountPoint;
        fields >> id >> parent >> dev >> root >> mountPoint;
        if (mountPoint == path)
            return true;
    }
    return false;
}

std::string contentsOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A machine as the machine tools lay out an HFS+ one: ROOT/state/machine.plist and a GPT disk with an
// EFI partition and the HFS+ boot volume.
struct Machine {
    testing::TempDir dir;
    std::string root() const { return dir.path(); }
    std::string image() const { return root() + "/state/disks/disk0.img"; }
    std::string fs() const { return root() + "/fs"; }
    std::string run() const { return root() + "/state/run"; }
    std::string clockPage() const { return run() + "/clock"; }

    // The HFS+ partition of the image, offline.
    std::unique_ptr<hfs::BlockDevice> bootPartition(bool writable) const
    {
        auto disk = hfs::openImageFile(image(), false);
        EXPECT_TRUE(disk.ok());
        if (!disk)
            return nullptr;
        auto map = hfs::readPartitionMap(**disk);
        EXPECT_TRUE(map.ok() && map->partitions.size() == 2);
        if (!map || map->partitions.size() != 2)
            return nullptr;
        const hfs::Partition& p = map->partitions[1];
        auto device = hfs::openImageFile(image(), writable, p.offset, p.size);
        EXPECT_TRUE(device.ok());
        return device ? std::move(device).value() : nullptr;
    }
};

void writeDescription(const Machine& machine, const Value& description)
{
    auto bytes = writePropertyList(description, PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    std::ofstream out(machine.root() + "/state/machine.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    ASSERT_TRUE(out.good());
}

Dictionary diskEntry(const std::string& image)
{
    return { { "Image", image }, { "Removable", false }, { "Interconnect", "SATA" }, { "Location", "Internal" },
        { "DevicePath", "/PCI0@0/SATA@1f,2/PRT0@0/@0" } };
}

void makeMachine(Machine& machine, const std::string& bootArgs = "rd=disk0s2")
{
    ASSERT_TRUE(machine.dir.ok());
    // The machine's users reach ROOT/fs through ROOT.
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    std::filesystem::create_directories(machine.root() + "/state/disks");
    std::filesystem::create_directories(machine.fs());
    std::filesystem::create_directories(machine.run());
    ASSERT_TRUE(createClockPage(machine.clockPage()).ok());
    ASSERT_TRUE(hfs::createImageFile(machine.image(), kDiskSize).ok());
    {
        auto disk = hfs::openImageFile(machine.image(), true);
        ASSERT_TRUE(disk.ok());
        const std::uint64_t efi = std::max<std::uint64_t>(kMiB, std::min<std::uint64_t>(200 * kMiB, kDiskSize / 16));
        auto map = hfs::writePartitionMap(**disk, hfs::PartitionScheme::GPT,
            { { hfs::kGptEfiSystemType, efi, "EFI System Partition", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
        ASSERT_TRUE(map.ok());
    }
    auto partition = machine.bootPartition(true);
    ASSERT_TRUE(partition);
    ASSERT_TRUE(hfs::format(*partition).ok());
    writeDescription(machine, Dictionary { { "Layout", "HFS+" }, { "Disks", Array { diskEntry(machine.image()) } },
                                  { "BootArgs", bootArgs }, { "Kexts", Array {} } });
}

// A running kerneld and the end of its ready pipe.
struct Kerneld {
    pid_t pid = -1;
    int ready = -1;
    int errors = -1;

    ~Kerneld()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : { ready, errors })
            if (fd >= 0)
                ::close(fd);
    }

    // What it wrote to the ready descriptor until it closed it (or ended).
    std::string readyLine() const
    {
        std::string text;
        char buffer[256];
        for (;;) {
            pollfd p { ready, POLLIN, 0 };
            if (::poll(&p, 1, 60000) != 1)
                return text + "<no answer in time>";
            const ssize_t n = ::read(ready, buffer, sizeof buffer);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string errorText() const
    {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(errors, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // Its wait status, or -1 when it does not end in time.
    int wait()
    {
        int status = -1;
        if (!testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s))
            return -1;
        pid = -1;
        return status;
    }
};

// Starts kerneld on the machine as platformd does: ready descriptor 3, QSX_RUN_DIR the machine's.
void startKerneld(const Machine& machine, Kerneld& k)
{
    int readyPipe[2], errorPipe[2];
    ASSERT_EQ(::pipe2(readyPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errorPipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readyPipe[1], 3);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    std::vector<std::string> args { QSX_KERNELD, "--machine", machine.root(), "--ready-fd", "3" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QSX_RUN_DIR=", 12) != 0 && std::strncmp(*e, "QSX_KERNEL_SOCKET=", 18) != 0
            && std::strncmp(*e, "QSX_CLOCK_PAGE=", 15) != 0)
            env.emplace_back(*e);
    env.push_back("QSX_RUN_DIR=" + machine.run());
    env.push_back("QSX_CLOCK_PAGE=" + machine.clockPage());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&k.pid, QSX_KERNELD, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(readyPipe[1]);
    ::close(errorPipe[1]);
    k.ready = readyPipe[0];
    k.errors = errorPipe[0];
}

// Runs `body` as uid 501 (group staff) in a forked process; true when it exited 0.
bool asUser501(const std::function<bool()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0)
            std::_Exit(3);
        std::_Exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || !testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s))
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool writeFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

TEST(Kerneld, BootsServesTheVolumeAndTheRegistryAndShutsDownOnSigterm)
{
    inMountNamespace([] {
        Machine machine;
        const int failedBefore = failuresSoFar();
        makeMachine(machine);
        if (failuresSoFar() > failedBefore)
            return;
        // The machine's clock is years ahead of the host's: what the volume stamps shows whose it reads.
        constexpr double kMachineNow = 1924992000; // 2031-01-01
        ASSERT_TRUE(setWallClock(machine.clockPage(), Date::fromUnix(kMachineNow)).ok());
        Kerneld k;
        startKerneld(machine, k);
        ASSERT_EQ(k.readyLine(), "ready\n") << k.errorText();
        ASSERT_TRUE(isMounted(machine.fs()));

        // Root writes where it likes; uid 501 in its own folder, and not in the root folder (owner 0,
        // group admin, 01775), as the volume's modes say.
        const std::string fs = machine.fs();
        EXPECT_TRUE(writeFile(fs + "/root.txt", "written by root"));
        EXPECT_TRUE(writeFile(fs + "/touched.txt", ""));
        const timespec setToNow[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
        ASSERT_EQ(::utimensat(AT_FDCWD, (fs + "/touched.txt").c_str(), setToNow, 0), 0);
        for (const char* name : { "/root.txt", "/touched.txt" }) {
            struct stat stamped {};
            ASSERT_EQ(::stat((fs + name).c_str(), &stamped), 0);
            EXPECT_GE(stamped.st_mtime, kMachineNow) << name;
            EXPECT_LT(stamped.st_mtime, kMachineNow + 3600) << name;
            EXPECT_GE(stamped.st_atime, kMachineNow) << name;
        }
        EXPECT_EQ(::unlink((fs + "/touched.txt").c_str()), 0);
        ASSERT_EQ(::mkdir((fs + "/Users").c_str(), 0755), 0) << std::strerror(errno);
        ASSERT_EQ(::mkdir((fs + "/Users/alice").c_str(), 0755), 0);
        ASSERT_EQ(::chown((fs + "/Users/alice").c_str(), 501, 20), 0);
        EXPECT_TRUE(writeFile(fs + "/doomed.txt", "removed"));
        EXPECT_EQ(::unlink((fs + "/doomed.txt").c_str()), 0);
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
        EXPECT_EQ(st.st_mode & 0777, 0666u);
        {
            testing::ScopedEnv runDir("QSX_RUN_DIR", machine.run());
            Dictionary matching = IOServiceMatching("IOMedia");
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
        const int status = k.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << k.errorText();
        EXPECT_FALSE(isMounted(machine.fs()));
        char byte;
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
        EXPECT_EQ(alice->size, 1u) << "note.txt and gone.txt must be gone";
        volume->reset();
        EXPECT_EQ(hfs::verify(*partition), std::vector<std::string> {});
    });
}

TEST(Kerneld, AKilledKernelLeavesADeadMountAndTheNextBootMountsTheImage)
{
    inMountNamespace([] {
        Machine machine;
        const int failedBefore = failuresSoFar();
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
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
        }
        struct stat st {};
        EXPECT_NE(::stat((machine.fs() + "/before-crash.txt").c_str(), &st), 0);
        EXPECT_EQ(errno, ENOTCONN);
        ASSERT_EQ(::umount2(machine.fs().c_str(), MNT_DETACH), 0) << std::strerror(errno);
        {
            auto partition = machine.bootPartition(false);
            ASSERT_TRUE(partition);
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

// A kerneld that cannot boot says why on stderr, never writes "ready" and ends with 1.
TEST(Kerneld, FailuresBeforeReadyEndWithStatusOne)
{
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
                writeDescription(m, Dictionary { { "Disks", Array { diskEntry(m.image()) } }, { "BootArgs", Array {} } });
            },
            "\"BootArgs\"" },
        { "a partition that is not HFS+",
            [](Machine& m) {
                writeDescription(m, Dictionary { { "Disks", Array { diskEntry(m.image()) } }, { "BootArgs", "rd=disk0s1" } });
            },
            "kerneld: " },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inMountNamespace([&] {
            Machine machine;
            const int failedBefore = failuresSoFar();
            makeMachine(machine);
            if (failuresSoFar() > failedBefore)
                return;
            c.spoil(machine);
            Kerneld k;
            startKerneld(machine, k);
            EXPECT_EQ(k.readyLine(), "");
            const int status = k.wait();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
            EXPECT_NE(k.errorText().find(c.message), std::string::npos);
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
        makeMachine(machine, "rd=disk0s9");
        if (failuresSoFar() > failedBefore)
            return;
        Kerneld k;
        startKerneld(machine, k);
        int status = -1;
        ASSERT_TRUE(testing::waitUntil([&] {
            (void)advanceClock(machine.clockPage(), 1);
            return ::waitpid(k.pid, &status, WNOHANG) == k.pid;
        }, 60s));
        k.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(k.errorText().find("disk0s9"), std::string::npos);
        EXPECT_EQ(k.readyLine(), "");
    });
}

} // namespace
} // namespace qsx::kerneld
