#pragma once
// What the kernel-process tests share: a machine laid out as the machine tools lay out an HFS+ one, a
// kerneld started on it as platformd starts it, and the means to run a test body in a mount namespace
// of its own and steps as another user.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/testing/MountTestSupport.h"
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

namespace qsx::kerneld::testing {

using namespace std::chrono_literals;
using qsx::testing::waitUntil;
using qsx::testing::contentsOf;
using qsx::testing::failuresSoFar;
using qsx::testing::inMountNamespace;
using qsx::testing::isMounted;
inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kDiskSize = 64 * kMiB;


// A machine as the machine tools lay out an HFS+ one: ROOT/state/machine.plist and a GPT disk with an
// EFI partition and the HFS+ boot volume.
struct Machine {
    qsx::testing::TempDir dir;

    Machine() = default;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    // A kernel left running or killed keeps its file system (and the images' volumes in it) mounted on
    // fs/, where the folder's removal would stop: detached first (umount2: the file layer unmounts
    // nothing).
    ~Machine()
    {
        if (dir.ok())
            (void)::umount2(fs().c_str(), MNT_DETACH);
    }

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

inline void writeDescription(const Machine& machine, const Value& description)
{
    auto bytes = writePropertyList(description, PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    std::ofstream out(machine.root() + "/state/machine.plist", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    ASSERT_TRUE(out.good());
}

inline Dictionary diskEntry(const std::string& image)
{
    return { { "Image", image }, { "Removable", false }, { "Interconnect", "SATA" }, { "Location", "Internal" },
        { "DevicePath", "/PCI0@0/SATA@1f,2/PRT0@0/@0" } };
}

// The machine's folders, clock page and an empty disk image, before a partition map is written.
inline void makeMachineFolders(Machine& machine)
{
    ASSERT_TRUE(machine.dir.ok());
    // The machine's users reach ROOT/fs through ROOT.
    ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
    std::filesystem::create_directories(machine.root() + "/state/disks");
    std::filesystem::create_directories(machine.fs());
    std::filesystem::create_directories(machine.run());
    ASSERT_TRUE(createClockPage(machine.clockPage()).ok());
    ASSERT_TRUE(hfs::createImageFile(machine.image(), kDiskSize).ok());
}

inline void makeMachine(Machine& machine, const std::string& bootArgs = "rd=disk0s2")
{
    makeMachineFolders(machine);
    if (::testing::Test::HasFatalFailure())
        return;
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
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s))
            return -1;
        pid = -1;
        return status;
    }
};

// Starts kerneld on the machine as platformd does: ready descriptor 3, QSX_RUN_DIR the machine's.
inline void startKerneld(const Machine& machine, Kerneld& k)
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
inline bool asUser501(const std::function<bool()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(20, 20, 20) != 0 || ::setresuid(501, 501, 501) != 0)
            std::_Exit(3);
        std::_Exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || !waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s))
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool writeFile(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && written;
}

} // namespace qsx::kerneld::testing
