#include "platform/machine/MachineNamespace.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/services/disk/DiskHost.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <set>

namespace fs = std::filesystem;

namespace qsx::machine {

namespace {

struct DataBind {
    std::string host;
    std::string inData;
};

// Build trees whose path leads through a firmlink into the Data volume (a checkout under /tmp, say)
// are bound there too, and move with the volume the same way.
std::vector<DataBind>& buildTreeDataBinds()
{
    static std::vector<DataBind> binds;
    return binds;
}

Result<void> bindMount(const std::string& source, const std::string& target, bool readOnly)
{
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return posixErrorFromErrno("bind " + source + " at " + target);
    if (readOnly
        && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
        return posixErrorFromErrno("read-only " + target);
    return {};
}

Result<void> makeFolders(const fs::path& path) { return files::makeFolders(files::HostPath { path.string() }); }

// A copy of the host's symbolic link `link` at `target`, unless something is there already; only a
// failure to make its folder is one.
Result<void> copyLink(const std::string& link, const std::string& target)
{
    if (files::exists(files::HostPath { target }))
        return {};
    QSX_TRY(makeFolders(fs::path(target).parent_path()));
    if (auto to = files::readLink(files::HostPath { link }))
        (void)files::makeSymbolicLink(*to, files::HostPath { target });
    return {};
}

// An empty file to bind a file over.
Result<void> ensureFile(const std::string& path, mode_t mode)
{
    QSX_TRY(makeFolders(fs::path(path).parent_path()));
    QSX_TRY_ASSIGN(auto file, files::openFile(files::HostPath { path }, files::Access::Write, files::Creation::CreateIfMissing, mode,
        files::OpenFlags::NoFollow));
    return {};
}

// The machine's own program of that name, if it has one (a stand-in wins over the host's).
bool machineHasProgram(const Layout& m, const std::string& name)
{
    for (const char* dir : { "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/" }) {
        // Empty files are the bind targets of earlier boots, not programs.
        auto st = files::status(files::HostPath { m.host(std::string(dir) + name) }, files::Follow::NotLinks);
        if (st && (st->type != files::FileType::Regular || st->size > 0))
            return true;
    }
    return false;
}

constexpr std::string_view kDataMountPoint = "/System/Volumes/Data";
// Where /var/run leads on a machine of one volume.
constexpr const char* kVarRun = "/private/var/run";

// The machine's path `macPath` with every symbolic link on the way followed as the machine's programs
// see them (absolute links from the machine's "/"), whether or not what a link names exists now: a
// firmlink leads into the Data volume's mount point even while the volume is in its stored folder.
std::string followLinks(const Layout& m, const std::string& macPath)
{
    std::vector<std::string> pending; // components still to walk, the next one last
    auto push = [&pending](const std::string& path) {
        std::vector<std::string> parts;
        for (const auto& part : fs::path(path))
            if (part != "/" && !part.empty())
                parts.push_back(part.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(macPath);
    std::string done; // "" is "/"
    for (int links = 0; !pending.empty();) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + part;
        // The machine's links are followed from outside its namespace, on the host.
        auto read = files::readLink(files::HostPath { m.fs() + next });
        // A loop of links ends the walk where it is.
        if (!read || read->empty() || ++links > 40) {
            done = next;
            continue;
        }
        const std::string link = std::move(*read);
        if (link.front() == '/')
            done.clear();
        push(link);
    }
    return done.empty() ? "/" : done;
}

// An HFS+ volume holds no Unix sockets, and a Mac's /var/run is where daemons bind theirs: a host folder
// of the machine stands over it, emptied at every boot as a Mac empties /var/run when it starts.
Result<void> bindVarRun(const Layout& m)
{
    const files::HostPath folder { m.varRun() };
    QSX_TRY(files::removeTree(folder));
    QSX_TRY(files::makeFolders(folder));
    QSX_TRY(files::setMode(folder, 0755));
    return bindMount(m.varRun(), m.fs() + kVarRun, false);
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

const std::vector<std::string>& sharedHostFolders()
{
    static const std::vector<std::string> folders { "/lib", "/lib64", "/lib32", "/libx32", "/usr/lib", "/usr/lib64",
        "/usr/lib32", "/usr/share/zoneinfo", "/usr/share/fonts", "/usr/share/fontconfig", "/etc/ssl", "/etc/fonts" };
    return folders;
}

Result<void> enterMachineNamespace(const Layout& m, const std::vector<std::string>& buildTrees)
{
    QSX_TRY(unshareMachineNamespace());
    return bindMachineFolders(m, buildTrees);
}

Result<void> unshareMachineNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return posixErrorFromErrno("unshare the mount namespace");
    // Nothing mounted from here on reaches the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return posixErrorFromErrno("make the mounts private");
    return {};
}

void detachMachineFileSystem(const Layout& m)
{
    // The volume's mount and everything bound on it go in one detach; a second one finds nothing.
    while (::umount2(m.fs().c_str(), MNT_DETACH) == 0) { }
}

Result<void> bindMachineFolders(const Layout& m, const std::vector<std::string>& buildTrees)
{
    QSX_TRY(makeFolders(m.fs() + "/.qsx"));
    QSX_TRY(bindMount(m.run(), m.fs() + "/.qsx", false));

    for (const char* device : { "null", "zero", "random", "urandom" }) {
        std::string target = m.fs() + "/dev/" + device;
        QSX_TRY(ensureFile(target, 0666));
        QSX_TRY(bindMount(std::string("/dev/") + device, target, false));
    }
    QSX_TRY(makeFolders(m.fs() + "/proc"));
    if (::mount("proc", (m.fs() + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return posixErrorFromErrno("mount proc");

    // Shared libraries: folders are bound, links (a merged /usr) are copied as links. The fonts and
    // their configuration are there for programs with windows (Qt finds its fonts through fontconfig).
    for (const std::string& folder : sharedHostFolders()) {
        const char* dir = folder.c_str();
        // The host's own folders and links, bound or copied into the namespace.
        auto st = files::status(files::HostPath { folder }, files::Follow::NotLinks);
        if (!st)
            continue;
        std::string target = m.fs() + dir;
        if (std::string_view(dir).starts_with("/etc/"))
            target = m.dataVolume() + "/private" + dir;
        if (st->type == files::FileType::SymbolicLink) {
            QSX_TRY(copyLink(folder, target));
            continue;
        }
        if (!st->isFolder())
            continue;
        QSX_TRY(makeFolders(target));
        QSX_TRY(bindMount(dir, target, true));
    }

    for (const auto& name : hostUtilities()) {
        if (isHostSystemTool(name) || machineHasProgram(m, name))
            continue;
        std::string source;
        for (const char* dir : { "/usr/bin/", "/bin/" }) {
            std::string candidate = std::string(dir) + name;
            // The host's program, bound into the namespace; access(X_OK): no file-layer status tells it.
            if (::access(candidate.c_str(), X_OK) == 0) {
                source = files::canonical(files::HostPath { candidate });
                break;
            }
        }
        if (source.empty())
            continue;
        std::string target = m.fs() + "/bin/" + name;
        QSX_TRY(ensureFile(target, 0755));
        QSX_TRY(bindMount(source, target, true));
    }

    if (m.hfs)
        QSX_TRY(bindVarRun(m));

    for (const auto& tree : buildTrees) {
        // A host folder bound into the namespace.
        if (tree.empty() || tree.front() != '/')
            continue;
        if (auto st = files::status(files::HostPath { tree }); !st || !st->isFolder())
            continue;
        std::string target = m.fs() + tree;
        std::optional<std::string> inData;
        if (!m.singleVolume) {
            const std::string resolved = followLinks(m, tree);
            if (resolved.compare(0, kDataMountPoint.size() + 1, std::string(kDataMountPoint) + "/") == 0) {
                inData = resolved.substr(kDataMountPoint.size());
                buildTreeDataBinds().push_back({ tree, *inData });
            }
        }
        auto made = makeFolders(target);
        if (!made && inData) {
            // A machine cut off in the middle of a restart has its Data volume in its stored folder,
            // and the firmlink leads nowhere: the tree is bound once the boot mounted the volume
            // (attachDataBinds).
            continue;
        }
        QSX_TRY(made);
        QSX_TRY(bindMount(tree, target, true));
    }
    return {};
}

namespace {

// The disk world of this machine: the host platformd serves when it is installed in this process,
// otherwise one of our own on the same state.
Result<std::shared_ptr<disk::DiskHost>> diskHostFor(const Layout& m)
{
    auto trimmed = [](std::string p) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        return p;
    };
    if (auto installed = std::dynamic_pointer_cast<disk::DiskHost>(disk::backend()))
        if (trimmed(installed->machineDir()) == trimmed(m.root))
            return installed;
    return disk::DiskHost::open(m.root);
}

bool hasRootVolume(const disk::World& w)
{
    return std::any_of(w.volumes.begin(), w.volumes.end(), [](const disk::VolumeRecord& v) { return v.isRoot; });
}

// Host folders that entering the namespace binds inside the Data volume's mount point (the host's
// TLS certificates at /private/etc/ssl, its font configuration at /private/etc/fonts). They have to
// leave before the volume moves and come back once it is mounted, or the volume's folder could not be
// renamed, and a snapshot or a revert would reach into the host's files.
std::vector<DataBind> dataBinds()
{
    std::vector<DataBind> binds { { "/etc/ssl", "/private/etc/ssl" }, { "/etc/fonts", "/private/etc/fonts" } };
    for (const auto& b : buildTreeDataBinds())
        binds.push_back(b);
    return binds;
}

void detachDataBinds(const Layout& m)
{
    for (const auto& b : dataBinds()) {
        const std::string target = m.dataVolume() + b.inData;
        while (::umount2(target.c_str(), MNT_DETACH) == 0) { }
    }
}

// The folders entering the namespace made at the mount point while the volume was not there.
void removeEmptyBindFolders(const Layout& m)
{
    for (const auto& b : dataBinds()) {
        std::string at = m.dataVolume() + b.inData;
        if (auto st = files::status(files::HostPath { at }, files::Follow::NotLinks);
            st && st->type == files::FileType::SymbolicLink)
            (void)files::removeFile(files::HostPath { at });
        // Stops at the first folder that is not empty.
        while (at.size() > m.dataVolume().size() && files::removeFolder(files::HostPath { at }))
            at = fs::path(at).parent_path().string();
    }
}

Result<void> attachDataBinds(const Layout& m)
{
    for (const auto& b : dataBinds()) {
        // The host's folders and links, bound or copied into the namespace.
        auto st = files::status(files::HostPath { b.host }, files::Follow::NotLinks);
        if (!st)
            continue;
        const std::string target = m.dataVolume() + b.inData;
        if (st->type == files::FileType::SymbolicLink) {
            QSX_TRY(copyLink(b.host, target));
            continue;
        }
        if (!st->isFolder())
            continue;
        QSX_TRY(makeFolders(target));
        QSX_TRY(bindMount(b.host, target, true));
    }
    return {};
}

} // namespace

Result<void> mountVolumes(const Layout& m)
{
    QSX_TRY_ASSIGN(auto host, diskHostFor(m));
    QSX_TRY_ASSIGN(auto world, host->world());
    if (!hasRootVolume(world)) {
        // A machine made before its volumes were the disk world's: the Data volume is a plain folder.
        // The Data volume's host folder, seen while the namespace is set up.
        if (auto st = files::status(files::HostPath { m.dataVolume() }); !st || !st->isFolder())
            return posixError(DarwinErrno::kENOENT, "the Data volume is missing: " + m.dataVolume());
        return {};
    }
    if (m.singleVolume)
        return host->bootVolumes();
    detachDataBinds(m);
    // Leftovers of a crash or of the powered-off machine go back to their folders first, so that the
    // mount point is empty again before the boot mounts the volumes.
    QSX_TRY(host->unmountAll());
    removeEmptyBindFolders(m);
    QSX_TRY(host->bootVolumes());
    return attachDataBinds(m);
}

Result<void> unmountVolumesAndApplyReverts(const Layout& m)
{
    QSX_TRY_ASSIGN(auto host, diskHostFor(m));
    QSX_TRY_ASSIGN(auto world, host->world());
    if (!hasRootVolume(world))
        return {};
    if (!m.singleVolume)
        detachDataBinds(m);
    QSX_TRY(host->unmountAll());
    QSX_TRY(host->recoverInterruptedReverts());
    QSX_TRY(host->applyArmedReverts());
    // A powered-off machine keeps its volumes in place, so that programs can be installed on it; the
    // next boot unmounts them again before mounting.
    return host->mountAtBoot();
}

} // namespace qsx::machine
