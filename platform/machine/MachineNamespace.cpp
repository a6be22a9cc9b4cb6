#include "platform/machine/MachineNamespace.h"

#include "platform/core/Errors.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace qsx::machine {

namespace {

Result<void> bindMount(const std::string& source, const std::string& target, bool readOnly)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return posixErrorFromErrno("bind " + source + " at " + target);
    if (readOnly
        && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
        return posixErrorFromErrno("read-only " + target);
    return {};
}

// An empty file to bind a file over.
Result<void> ensureFile(const std::string& path, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return posixErrorFromErrno("create " + path);
    ::close(fd);
    return {};
}

// The machine's own program of that name, if it has one (a stand-in wins over the host's).
bool machineHasProgram(const Layout& m, const std::string& name)
{
    for (const char* dir : { "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/" }) {
        struct stat st;
        // Empty files are the bind targets of earlier boots, not programs.
        if (::lstat(m.host(std::string(dir) + name).c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0))
            return true;
    }
    return false;
}

} // namespace

const std::vector<std::string>& hostUtilities()
{
    static const std::vector<std::string> names = {
        "sh", "bash", "cat", "cp", "mv", "rm", "ln", "ls", "mkdir", "rmdir", "touch", "chmod", "chown", "echo",
        "printf", "test", "true", "false", "env", "id", "kill", "sleep", "grep", "sed", "head", "tail", "wc",
        "tr", "cut", "sort", "uniq", "date", "stat", "readlink", "dirname", "basename", "find", "xargs", "tee",
        "mktemp", "uname", "whoami", "pwd", "seq", "cmp", "diff", "od",
    };
    return names;
}

bool isHostSystemTool(const std::string& name)
{
    static const std::set<std::string> tools = { "shutdown", "reboot", "halt", "poweroff", "systemctl", "init",
        "telinit", "kexec", "mount", "umount", "swapoff", "swapon", "diskutil", "hdiutil", "softwareupdate", "pkgutil",
        "profiles", "launchctl", "sysctl", "modprobe", "insmod", "rmmod", "ip", "iptables", "fdisk", "mkfs" };
    return tools.count(name) > 0;
}

Result<void> enterMachineNamespace(const Layout& m, const std::vector<std::string>& buildTrees)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return posixErrorFromErrno("unshare the mount namespace");
    // Nothing mounted from here on reaches the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return posixErrorFromErrno("make the mounts private");

    std::error_code ec;
    fs::create_directories(m.fs() + "/.qsx", ec);
    QSX_TRY(bindMount(m.run(), m.fs() + "/.qsx", false));

    for (const char* device : { "null", "zero", "random", "urandom" }) {
        std::string target = m.fs() + "/dev/" + device;
        QSX_TRY(ensureFile(target, 0666));
        QSX_TRY(bindMount(std::string("/dev/") + device, target, false));
    }
    fs::create_directories(m.fs() + "/proc", ec);
    if (::mount("proc", (m.fs() + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return posixErrorFromErrno("mount proc");

    // Shared libraries: folders are bound, links (a merged /usr) are copied as links.
    for (const char* dir : { "/lib", "/lib64", "/lib32", "/libx32", "/usr/lib", "/usr/lib64", "/usr/lib32",
             "/usr/share/zoneinfo", "/etc/ssl" }) {
        struct stat st;
        if (::lstat(dir, &st) != 0)
            continue;
        std::string target = m.fs() + dir;
        if (std::string(dir) == "/etc/ssl")
            target = m.dataVolume() + "/private/etc/ssl";
        if (S_ISLNK(st.st_mode)) {
            if (::lstat(target.c_str(), &st) != 0) {
                fs::create_directories(fs::path(target).parent_path(), ec);
                fs::create_symlink(fs::read_symlink(dir, ec), target, ec);
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        fs::create_directories(target, ec);
        QSX_TRY(bindMount(dir, target, true));
    }

    for (const auto& name : hostUtilities()) {
        if (isHostSystemTool(name) || machineHasProgram(m, name))
            continue;
        std::string source;
        for (const char* dir : { "/usr/bin/", "/bin/" }) {
            std::string candidate = std::string(dir) + name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                source = fs::canonical(candidate, ec).string();
                break;
            }
        }
        if (source.empty() || ec)
            continue;
        std::string target = m.fs() + "/bin/" + name;
        QSX_TRY(ensureFile(target, 0755));
        QSX_TRY(bindMount(source, target, true));
    }

    for (const auto& tree : buildTrees) {
        if (tree.empty() || tree.front() != '/' || !fs::is_directory(tree, ec))
            continue;
        std::string target = m.fs() + tree;
        fs::create_directories(target, ec);
        QSX_TRY(bindMount(tree, target, true));
    }
    return {};
}

Result<void> mountVolumes(const Layout& m)
{
    std::error_code ec;
    if (!fs::is_directory(m.dataVolume(), ec))
        return posixError(DarwinErrno::kENOENT, "the Data volume is missing: " + m.dataVolume());
    return {};
}

Result<void> unmountVolumesAndApplyReverts(const Layout&)
{
    return {};
}

} // namespace qsx::machine
