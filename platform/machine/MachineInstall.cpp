#include "platform/machine/Machine.h"

#include "platform/core/Calendar.h"
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Uuid.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/ipc/CodeIdentity.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/machine/MachineNamespace.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace qsx::machine {

namespace {

std::string envOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

ErrorObject fail(DarwinErrno code, const std::string& what) { return posixError(code, what); }

Result<void> makeDirectory(const std::string& path, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "mkdir " + path);
    ::chmod(path.c_str(), mode);
    return {};
}

Result<void> makeLink(const std::string& target, const std::string& link)
{
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "symlink " + link);
    return {};
}

Result<void> writeDescription(const Layout& m, const Dictionary& extra)
{
    Dictionary d;
    if (auto existing = readPropertyListFile(m.description()); existing && existing->dictionary())
        d = *existing->dictionary();
    d["Layout"] = m.hfs ? "HFS+" : m.singleVolume ? "SingleVolume" : "SystemAndData";
    for (const auto& [k, v] : extra)
        d[k] = v;
    auto bytes = writePropertyList(Value(d), PropertyListFormat::Xml);
    if (!bytes)
        return std::move(bytes).error();
    return writeFileAtomically(m.description(), std::span<const std::uint8_t>(*bytes), 0644);
}

bool processIsPlatformd(pid_t pid)
{
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe.filename() == "platformd";
}

// Waits until the process behind `pidfd` has ended; false at the deadline.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout)
{
    pollfd p { pidfd, POLLIN, 0 };
    int r;
    do
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// The pid file, opened and locked for a boot: EBUSY when another boot or a running platformd holds
// it. The file is never removed (platformd empties it when it ends), so every locker locks the same
// file and the lock alone decides.
Result<int> lockPidFile(const Layout& m)
{
    int fd;
    do
        fd = ::open(m.pidFile().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return posixErrorFromErrno("open " + m.pidFile());
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            return fail(DarwinErrno::kEBUSY, "the machine at " + m.root + " is already running");
        return posixErrorFromLinux(error, "lock " + m.pidFile());
    }
    return fd;
}

// The folders every machine has on its System volume, and those on its Data volume (on the one volume
// when there is only one), at their Mac paths relative to the volume.
struct Folder {
    std::string macPath;
    mode_t mode;
};
const std::vector<Folder>& systemFolders()
{
    static const std::vector<Folder> folders = {
        { "/System/Library/LaunchDaemons", 0755 }, { "/System/Library/LaunchAgents", 0755 },
        { "/bin", 0755 }, { "/sbin", 0755 }, { "/usr/bin", 0755 },
        { "/usr/sbin", 0755 }, { "/usr/libexec", 0755 }, { "/dev", 0755 },
        { "/proc", 0555 }, { "/.qsx", 0755 },
    };
    return folders;
}
const std::vector<Folder>& dataFolders()
{
    static const std::vector<Folder> folders = {
        { "/Users/Shared", 0777 }, { "/Library/LaunchDaemons", 0755 },
        { "/Library/LaunchAgents", 0755 }, { "/Library/Preferences", 0755 },
        { "/Library/Application Support", 0755 }, { "/Library/PrivilegedHelperTools", 0755 },
        { "/Applications", 0775 }, { "/private/var/run", 0755 }, { "/private/var/db", 0755 },
        { "/private/var/log", 0755 }, { "/private/var/root", 0750 }, { "/private/tmp", 01777 },
        { "/private/etc", 0755 }, { "/usr/local/bin", 0755 },
    };
    return folders;
}
// The links of "/" into private/ (name, target).
const std::vector<std::pair<const char*, const char*>>& privateLinks()
{
    static const std::vector<std::pair<const char*, const char*>> links = {
        { "var", "private/var" }, { "tmp", "private/tmp" }, { "etc", "private/etc" },
    };
    return links;
}

// Every item made on an HFS+ volume at create time is root's, group wheel, as a Mac's system folders
// are (the root folder keeps the format's root and admin).
constexpr uid_t kRootOwner = 0;
constexpr gid_t kWheelGroup = 0;

// The folder at `path` on `volume`, made with the missing folders on the way (0755 on the way, `mode`
// for the last one).
Result<hfs::CatalogNodeID> makeVolumeFolders(hfs::Volume& volume, const std::string& path, mode_t mode)
{
    hfs::CatalogNodeID at = hfs::kRootFolderID;
    std::stringstream parts(path);
    std::string name;
    std::vector<std::string> names;
    while (std::getline(parts, name, '/'))
        if (!name.empty())
            names.push_back(name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto found = volume.lookup(at, names[i])) {
            if (!S_ISDIR(found->mode))
                return fail(DarwinErrno::kENOTDIR, "not a folder on the volume: " + path);
            at = found->id;
            continue;
        }
        auto made = volume.createFolder(at, names[i], i + 1 == names.size() ? mode : 0755, kRootOwner, kWheelGroup);
        if (!made)
            return std::move(made).error();
        at = made->id;
    }
    return at;
}

Result<void> makeVolumeLink(hfs::Volume& volume, const std::string& path, const std::string& target)
{
    const fs::path p(path);
    auto parent = makeVolumeFolders(volume, p.parent_path().string(), 0755);
    if (!parent)
        return std::move(parent).error();
    if (volume.lookup(*parent, p.filename().string()))
        return {};
    auto made = volume.createSymbolicLink(*parent, p.filename().string(), target, kRootOwner, kWheelGroup);
    if (!made)
        return std::move(made).error();
    return {};
}

// Everything a machine needs on "/" before its first boot: the folders and links the other layouts
// make in fs/, the device files and the folders of the host's that entering the machine's namespace
// binds over (a mount point must exist, and the volume is not writable from there before the binds).
Result<void> layOutHfsVolume(hfs::Volume& volume)
{
    for (const auto& list : { &systemFolders(), &dataFolders() })
        for (const auto& f : *list) {
            auto made = makeVolumeFolders(volume, f.macPath, f.mode);
            if (!made)
                return std::move(made).error();
        }
    for (const auto& [name, target] : privateLinks())
        QSX_TRY(makeVolumeLink(volume, std::string("/") + name, target));
    auto dev = volume.resolve("/dev");
    if (!dev)
        return std::move(dev).error();
    for (const char* device : { "null", "zero", "random", "urandom" }) {
        auto made = volume.createFile(dev->id, device, 0666, kRootOwner, kWheelGroup);
        if (!made)
            return std::move(made).error();
    }
    for (const std::string& host : sharedHostFolders()) {
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0)
            continue;
        const std::string at = host.starts_with("/etc/") ? "/private" + host : host;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const auto target = fs::read_symlink(host, ec);
            if (!ec)
                QSX_TRY(makeVolumeLink(volume, at, target.string()));
        } else if (S_ISDIR(st.st_mode)) {
            auto made = makeVolumeFolders(volume, at, 0755);
            if (!made)
                return std::move(made).error();
        }
    }
    return volume.flush();
}

constexpr const char* kHfsVolumeName = "Macintosh HD";

// The partition of the HFS+ volume on the machine's disk.
Result<hfs::Partition> hfsPartition(const Layout& m)
{
    auto disk = hfs::openImageFile(m.diskImage(), false);
    if (!disk)
        return std::move(disk).error();
    auto map = hfs::readPartitionMap(**disk);
    if (!map)
        return std::move(map).error();
    for (const auto& p : map->partitions)
        if (p.type == hfs::kGptHfsPlusType)
            return p;
    return fail(DarwinErrno::kENOENT, "no HFS+ partition on " + m.diskImage());
}

// The disk image: GPT with the EFI partition (1/16 of the disk, at least 1 MiB, at most 200 MiB) and
// the HFS+ volume "Macintosh HD" over the rest.
Result<void> createHfsDisk(const Layout& m, std::uint64_t size)
{
    QSX_TRY(makeDirectory(fs::path(m.diskImage()).parent_path().string(), 0755));
    QSX_TRY(hfs::createImageFile(m.diskImage(), size));
    {
        auto disk = hfs::openImageFile(m.diskImage(), true);
        if (!disk)
            return std::move(disk).error();
        constexpr std::uint64_t kMiB = 1ull << 20;
        const std::uint64_t efi = std::clamp(size / 16 / 4096 * 4096, kMiB, 200 * kMiB);
        auto map = hfs::writePartitionMap(**disk, hfs::PartitionScheme::GPT,
            { { hfs::kGptEfiSystemType, efi, "EFI System Partition", "" }, { hfs::kGptHfsPlusType, 0, "Macintosh HD", "" } });
        if (!map)
            return std::move(map).error();
        QSX_TRY((*disk)->flush());
    }
    auto partition = hfsPartition(m);
    if (!partition)
        return std::move(partition).error();
    auto device = hfs::openImageFile(m.diskImage(), true, partition->offset, partition->size);
    if (!device)
        return std::move(device).error();
    hfs::FormatOptions format;
    format.volumeName = kHfsVolumeName;
    QSX_TRY(hfs::format(**device, format));
    auto volume = hfs::Volume::open(**device, true);
    if (!volume)
        return std::move(volume).error();
    return layOutHfsVolume(**volume);
}

Result<Layout> createHfsMachine(Layout m, const CreateOptions& options)
{
    if (options.hfsSize % hfs::kSectorSize != 0 || options.hfsSize < kMinimumHfsSize || options.hfsSize > kMaximumHfsSize)
        return fail(DarwinErrno::kEINVAL, "a disk of " + std::to_string(options.hfsSize)
                + " bytes: give a whole number of 512-byte sectors from " + std::to_string(kMinimumHfsSize >> 20)
                + " MiB to " + std::to_string(kMaximumHfsSize >> 40) + " TiB");
    m.hfs = true;
    m.singleVolume = true;
    std::error_code ec;
    if (fs::exists(m.description(), ec) || fs::exists(m.fs(), ec) || fs::exists(m.diskImage(), ec))
        return fail(DarwinErrno::kEEXIST, "a machine already exists at " + m.root);
    if (auto made = createHfsDisk(m, options.hfsSize); !made) {
        // A half-made disk would keep every later create out with EEXIST.
        fs::remove(m.diskImage(), ec);
        return std::move(made).error();
    }
    // fs/ is only the mount point of the volume.
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>> {
             { m.fs(), 0755 }, { m.run(), 0755 }, { m.run() + "/tools", 0755 }, { m.run() + "/tools/users", 01733 } })
        QSX_TRY(makeDirectory(path, mode));
    QSX_TRY(createClockPage(m.run() + "/clock"));
    {
        // The disk world describes the boot volume as the kernel names it (its one disk is disk0), so
        // that DiskArbitration finds it by BSD name and by "/" as on any Mac.
        auto partition = hfsPartition(m);
        if (!partition)
            return std::move(partition).error();
        auto opened = disk::DiskHost::open(m.root);
        if (!opened)
            return std::move(opened).error();
        auto registered = (*opened)->createHfsBootVolume("disk0", static_cast<int>(partition->index), kHfsVolumeName);
        if (!registered)
            return std::move(registered).error();
    }
    Dictionary disk;
    disk["Image"] = m.diskImage();
    disk["Removable"] = false;
    disk["Interconnect"] = "SATA";
    disk["Location"] = "Internal";
    disk["DevicePath"] = kHfsDiskDevicePath;
    Dictionary d;
    d["Name"] = fs::path(m.root).filename().string();
    d["TimeZone"] = m.timeZone;
    d["Disks"] = Array { Value(disk) };
    d["BootArgs"] = kHfsBootArgs;
    d["Kexts"] = Array {};
    QSX_TRY(writeDescription(m, d));
    return m;
}

// waitpid for a child's end, through signals that interrupt the wait.
pid_t waitForEnd(pid_t child, int* status)
{
    pid_t r;
    do
        r = ::waitpid(child, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

Result<void> checkSocketRoom(const std::string& root)
{
    constexpr std::size_t kSunPath = sizeof(sockaddr_un::sun_path) - 1;
    const std::string longest = root + "/state/run/user/4294967295/";
    if (longest.size() + kLongestServiceName <= kSunPath)
        return {};
    const std::size_t room = kSunPath - kLongestServiceName - (longest.size() - root.size());
    return fail(DarwinErrno::kENAMETOOLONG,
        "the machine root " + root + " is " + std::to_string(root.size()) + " bytes long; its sockets ("
            + root + "/state/run/user/<uid>/<service>) fit a Unix socket address only with a root of at most "
            + std::to_string(room) + " bytes (use a shorter one, such as /tmp/qsx-NAME)");
}

std::string machineRoot(const std::string& name)
{
    if (const char* m = std::getenv("QSX_MACHINE"); m && *m)
        return m;
    return "/tmp/qsx-" + name;
}

Result<Layout> openMachine(const std::string& root)
{
    Layout m { root };
    auto d = readPropertyListFile(m.description());
    if (!d || !d->dictionary())
        return fail(DarwinErrno::kENOENT, "no machine at " + root + " (machine create first)");
    if (const Value* l = d->find("Layout"); l && l->string()) {
        m.hfs = *l->string() == "HFS+";
        m.singleVolume = m.hfs || *l->string() == "SingleVolume";
    }
    if (const Value* zone = d->find("TimeZone")) {
        if (!zone->string() || !Calendar::isKnownTimeZone(*zone->string()))
            return fail(DarwinErrno::kEINVAL, "the time zone in " + m.description() + " is not a zone of the time zone database");
        m.timeZone = *zone->string();
    }
    return m;
}

Result<std::uint64_t> parseDiskSize(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    const unsigned shift = unit.empty() ? 0 : unit == "M" ? 20 : unit == "G" ? 30 : 64;
    if (error != std::errc() || end == text.data() || shift == 64 || value > (UINT64_MAX >> shift))
        return fail(DarwinErrno::kEINVAL, "not a disk size: \"" + text + "\" (give BYTES, NM or NG)");
    return value << shift;
}

Result<Layout> createMachine(const std::string& root, const CreateOptions& options)
{
    if (root.empty() || root.front() != '/')
        return fail(DarwinErrno::kEINVAL, "a machine root is an absolute path");
    Layout m { root, options.singleVolume };
    if (!options.timeZone.empty()) {
        if (!Calendar::isKnownTimeZone(options.timeZone))
            return fail(DarwinErrno::kEINVAL, "unknown time zone \"" + options.timeZone
                    + "\": give a name of the time zone database, such as Europe/Berlin or UTC");
        m.timeZone = options.timeZone;
    }
    if (options.hfs)
        return createHfsMachine(m, options);
    std::error_code ec;
    if (fs::exists(m.description(), ec) || fs::exists(m.fs(), ec))
        return fail(DarwinErrno::kEEXIST, "a machine already exists at " + root);
    {
        // The disk world's volumes: the System volume is fs/ itself; the Data volume is left mounted at
        // its boot place, as a powered-off machine keeps it, so that programs can be installed on it.
        auto opened = disk::DiskHost::open(root);
        if (!opened)
            return std::move(opened).error();
        auto disks = *opened;
        auto container = disks->createContainer();
        if (!container)
            return std::move(container).error();
        const std::string group = Uuid::generate().string();
        QSX_TRY(disks->createRootVolume(*container, "Macintosh HD", group));
        if (!options.singleVolume) {
            QSX_TRY(makeDirectory(m.fs() + "/System/Volumes", 0755));
            QSX_TRY(disks->addVolume(disk::NewVolume { *container, "Macintosh HD - Data", { "Data" }, group, std::nullopt, false }));
            QSX_TRY(disks->mountAtBoot());
        }
    }
    const std::string data = m.dataVolume();
    for (const auto& f : systemFolders())
        QSX_TRY(makeDirectory(m.fs() + f.macPath, f.mode));
    for (const auto& f : dataFolders())
        QSX_TRY(makeDirectory(data + f.macPath, f.mode));
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>> {
             { m.run(), 0755 }, { m.run() + "/tools", 0755 }, { m.run() + "/tools/users", 01733 } })
        QSX_TRY(makeDirectory(path, mode));
    if (!options.singleVolume) {
        // Firmlinks: the System volume's view of the Data volume's folders.
        for (const char* name : { "Users", "Library", "Applications", "private" })
            QSX_TRY(makeLink(std::string("System/Volumes/Data/") + name, m.fs() + "/" + name));
        QSX_TRY(makeLink("../System/Volumes/Data/usr/local", m.fs() + "/usr/local"));
    }
    for (const auto& [name, target] : privateLinks())
        QSX_TRY(makeLink(target, m.fs() + "/" + name));
    QSX_TRY(createClockPage(m.run() + "/clock"));
    Dictionary d;
    d["Name"] = fs::path(root).filename().string();
    d["TimeZone"] = m.timeZone;
    QSX_TRY(writeDescription(m, d));
    return m;
}

const std::vector<InstallRow>& installTable()
{
    // Later programs add their rows here.
    static const std::vector<InstallRow> rows = {
        { "platform/tools/shutdown/shutdown", "/sbin/shutdown", 0755 },
        { "platform/tools/reboot/reboot", "/sbin/reboot", 0755 },
        { "platform/tools/mount/mount", "/sbin/mount", 0755 },
        { "platform/tools/diskutil/diskutil", "/usr/sbin/diskutil", 0755 },
        { "platform/tools/pkgutil/pkgutil", "/usr/sbin/pkgutil", 0755 },
        { "platform/tools/softwareupdate/softwareupdate", "/usr/sbin/softwareupdate", 0755 },
        { "platform/tools/profiles/profiles", "/usr/bin/profiles", 0755 },
        { "platform/tools/hdiutil/hdiutil", "/usr/bin/hdiutil", 0755 },
        { "apfs/holdbay-daemon/holdbayd", "/Library/PrivilegedHelperTools/com.tessaril.holdbayd", 0755 },
        { "apfs/daemon/quiescord", "/Library/PrivilegedHelperTools/com.tessaril.quiescord.app/Contents/MacOS/quiescord", 0755 },
        { "platform/tools/loginwindow/loginwindow", kLoginWindowMacPath, 0755, true },
        { "apfs/Deliverables/QSXSecurityPlugin/authmechsetup/authmechsetup", "/usr/local/bin/authmechsetup", 0755, true },
        { "apfs/volstate/volstate", "/usr/local/bin/volstate", 0755, true },
    };
    return rows;
}

const std::vector<InstallRow>& hfsProgramTable()
{
    static const std::vector<InstallRow> rows = {
        { "hfsplus/legacy-cli/quiescor", "/Library/Application Support/Tessaril/Quiescor/quiescor", 0755 },
    };
    return rows;
}

const std::vector<const char*>& hfsKextTable()
{
    static const std::vector<const char*> rows = {
        "hfsplus/Deliverables/QSXDriver/QSXDriver.kext",
    };
    return rows;
}

const std::vector<const char*>& hfsVolumeStepTable()
{
    // The driver finds its data file on the volume before anything else could make it.
    static const std::vector<const char*> rows = {
        "hfsplus/Deliverables/QSXDriver/Installer/qsxdata-install",
    };
    return rows;
}

const std::vector<BundleRow>& bundleTable()
{
    static const std::vector<BundleRow> rows = {
        { kAdminAppBuildPath, kAdminAppMacPath },
        // The plug-in's shared object lies in Contents/MacOS like a program; installBundle records it as
        // code only if it declares an identity, and otherwise leaves no record that could vouch for it.
        { kSecurityPluginBuildPath, kSecurityPluginMacPath },
        { kTasksAppBuildPath, kTasksAppMacPath },
    };
    return rows;
}

Result<void> installFile(const Layout& m, const std::string& hostPath, const std::string& macPath, unsigned mode)
{
    std::string target = m.host(macPath);
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "make the folder of " + macPath);
    // Replace, never write through: the target may be a running program.
    std::string temporary = target + ".installing";
    fs::copy_file(hostPath, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "install " + hostPath + " at " + macPath);
    ::chmod(temporary.c_str(), mode);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return posixErrorFromErrno("install " + macPath);
    // What the machine's processes know the program by.
    return ipc::recordInstalledCode(m.host(ipc::kCodeRecordsFolder), macPath, target);
}

namespace {

// In the child of onMachineVolume: the image's volume mounted at fs/ in a mount namespace of its own,
// so that the mount ends with the child whatever happens to it.
Result<void> runOnHfsVolume(const Layout& m, const std::function<Result<void>()>& body)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return posixErrorFromErrno("unshare the mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return posixErrorFromErrno("make the mounts private");
    auto partition = hfsPartition(m);
    if (!partition)
        return std::move(partition).error();
    auto device = hfs::openImageFile(m.diskImage(), true, partition->offset, partition->size);
    if (!device)
        return std::move(device).error();
    auto volume = hfs::Volume::open(**device, true);
    if (!volume)
        return std::move(volume).error();
    auto server = hfs::FuseServer::mount(**volume, m.fs(), { false, m.diskImage() });
    if (!server)
        return std::move(server).error();
    auto done = body();
    auto unmounted = (*server)->unmount();
    auto flushed = (*volume)->flush();
    if (!done)
        return done;
    if (!unmounted)
        return unmounted;
    return flushed;
}

// Lays every program, property list and bundle of the build on the machine's volume at fs/.
Result<void> installPrograms(const Layout& m, const std::string& build, const std::string& source);

// Runs `program` with the volume's root folder (fs/, mounted) as its argument; EIO unless it exits 0.
Result<void> runVolumeStep(const Layout& m, const std::string& program)
{
    const std::string root = m.fs();
    const pid_t child = ::fork();
    if (child < 0)
        return posixErrorFromErrno("fork");
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_close_range, 3, ~0U, 0);
        const char* argv[] = { program.c_str(), root.c_str(), nullptr };
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    if (waitForEnd(child, &status) < 0)
        return posixErrorFromErrno("waitpid");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return fail(DarwinErrno::kEIO, program + " " + root + " ended "
            + (WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                 : "by signal " + std::to_string(WTERMSIG(status))));
}

} // namespace

Result<void> onMachineVolume(const Layout& m, const std::function<Result<void>()>& body)
{
    if (!m.hfs)
        return body();
    // Held until the child has ended: the volume is never mounted by a boot and by us at once.
    auto locked = lockPidFile(m);
    if (!locked)
        return std::move(locked).error();
    const int pidFd = *locked;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        auto error = posixErrorFromErrno("pipe");
        ::close(pidFd);
        return error;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        auto error = posixErrorFromErrno("fork");
        ::close(report[0]);
        ::close(report[1]);
        ::close(pidFd);
        return error;
    }
    if (pid == 0) {
        ::close(report[0]);
        auto r = runOnHfsVolume(m, body);
        if (r) {
            ::_exit(0);
        }
        // The Darwin number, a newline, the text.
        const Value* what = find(r.error().userInfo, kDebugDescriptionErrorKey);
        const std::string message = std::to_string(r.error().code) + "\n"
            + (what && what->string() ? *what->string() : errorObjectDescription(r.error()));
        for (std::size_t at = 0; at < message.size();) {
            const ssize_t n = ::write(report[1], message.data() + at, message.size() - at);
            if (n <= 0 && errno != EINTR)
                break;
            if (n > 0)
                at += static_cast<std::size_t>(n);
        }
        ::_exit(1);
    }
    ::close(report[1]);
    std::string message;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0)
            message.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(report[0]);
    int status = 0;
    const pid_t waited = waitForEnd(pid, &status);
    ::close(pidFd);
    if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (const auto newline = message.find('\n'); newline != std::string::npos) {
        const long code = std::strtol(message.c_str(), nullptr, 10);
        if (code > 0)
            return fail(static_cast<DarwinErrno>(code), message.substr(newline + 1));
    }
    return fail(DarwinErrno::kEIO, "the work on the volume of " + m.diskImage() + " ended "
            + (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status)) : "without a word"));
}

Result<void> installMachine(const Layout& m, const InstallOptions& options)
{
    std::string build = options.buildTree.empty() ? envOr("QSX_BUILD_DIR", QSX_MACHINE_BUILD_DIR) : options.buildTree;
    std::string source = options.sourceTree.empty() ? envOr("QSX_SOURCE_DIR", QSX_MACHINE_SOURCE_DIR) : options.sourceTree;
    Array kexts;
    if (m.hfs) {
        // Checked first: a machine without its driver or its data file would boot, but unprotected, and
        // one without its tools could not be administered.
        std::error_code ec;
        for (const auto& row : hfsProgramTable())
            if (!fs::is_regular_file(build + "/" + row.buildPath, ec))
                return fail(DarwinErrno::kENOENT, std::string("not built: ") + build + "/" + row.buildPath);
        for (const char* kext : hfsKextTable()) {
            if (!fs::is_directory(build + "/" + kext, ec))
                return fail(DarwinErrno::kENOENT, "not built: " + build + "/" + kext);
            kexts.push_back(Value(fs::weakly_canonical(build + "/" + kext).string()));
        }
        for (const char* step : hfsVolumeStepTable())
            if (!fs::is_regular_file(build + "/" + step, ec))
                return fail(DarwinErrno::kENOENT, std::string("not built: ") + build + "/" + step);
    }
    QSX_TRY(onMachineVolume(m, [&]() -> Result<void> {
        QSX_TRY(installPrograms(m, build, source));
        if (m.hfs) {
            for (const auto& row : hfsProgramTable())
                QSX_TRY(installFile(m, build + "/" + row.buildPath, row.macPath, row.mode));
            for (const char* step : hfsVolumeStepTable())
                QSX_TRY(runVolumeStep(m, build + "/" + step));
        }
        return {};
    }));
    Dictionary d;
    d["BuildTree"] = fs::weakly_canonical(build).string();
    if (m.hfs)
        d["Kexts"] = kexts;
    return writeDescription(m, d);
}

namespace {

Result<void> installPrograms(const Layout& m, const std::string& build, const std::string& source)
{
    for (const auto& row : installTable()) {
        std::string from = build + "/" + row.buildPath;
        if (!fs::exists(from)) {
            if (row.optional)
                continue;
            return fail(DarwinErrno::kENOENT, std::string("not built: ") + from);
        }
        QSX_TRY(installFile(m, from, row.macPath, row.mode));
    }
    for (auto [folder, mac] : { std::pair { "LaunchDaemons", "/Library/LaunchDaemons/" },
             std::pair { "LaunchAgents", "/Library/LaunchAgents/" } }) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(source + "/resources/" + folder, ec))
            if (entry.path().extension() == ".plist")
                QSX_TRY(installFile(m, entry.path().string(), mac + entry.path().filename().string(), 0644));
    }
    for (const auto& bundle : bundleTable())
        if (std::error_code ec; fs::is_directory(build + "/" + bundle.buildPath, ec))
            QSX_TRY(installBundle(m, build + "/" + bundle.buildPath, bundle.macPath));
    return {};
}

} // namespace

Result<void> installBundle(const Layout& m, const std::string& hostBundle, const std::string& macPath)
{
    std::error_code ec;
    if (!fs::is_directory(hostBundle, ec))
        return fail(DarwinErrno::kENOENT, "no bundle at " + hostBundle);
    const std::string target = m.host(macPath);
    const std::string staging = target + ".installing";
    const std::string replaced = target + ".replaced";
    // What an install that was interrupted left behind.
    fs::remove_all(staging, ec);
    fs::remove_all(replaced, ec);
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec)
        return posixErrorFromLinux(ec.value(), "make the folder of " + macPath);
    auto copyTree = [&]() -> Result<void> {
        if (::mkdir(staging.c_str(), 0755) != 0 || ::chmod(staging.c_str(), 0755) != 0)
            return posixErrorFromErrno("make " + staging);
        std::vector<std::string> programs;
        for (auto it = fs::recursive_directory_iterator(hostBundle, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path relative = it->path().lexically_relative(hostBundle);
            const std::string to = staging + "/" + relative.string();
            const fs::file_status status = it->symlink_status(ec);
            if (ec)
                break;
            if (fs::is_directory(status)) {
                if (::mkdir(to.c_str(), 0755) != 0 || ::chmod(to.c_str(), 0755) != 0)
                    return posixErrorFromErrno("make " + to);
            } else if (fs::is_regular_file(status)) {
                const bool program = relative.parent_path() == fs::path("Contents/MacOS");
                fs::copy_file(it->path(), to, ec);
                if (ec)
                    return posixErrorFromLinux(ec.value(), "copy " + it->path().string());
                if (::chmod(to.c_str(), program ? 0755 : 0644) != 0)
                    return posixErrorFromErrno("chmod " + to);
                if (program)
                    programs.push_back(relative.string());
            } else {
                return fail(DarwinErrno::kEINVAL, "not a file or folder: " + it->path().string());
            }
        }
        if (ec)
            return posixErrorFromLinux(ec.value(), "read " + hostBundle);
        if (fs::exists(target, ec) && ::rename(target.c_str(), replaced.c_str()) != 0)
            return posixErrorFromErrno("move the earlier " + macPath + " aside");
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            auto failed = posixErrorFromErrno("install " + macPath);
            ::rename(replaced.c_str(), target.c_str()); // the earlier bundle back at its place
            return failed;
        }
        fs::remove_all(replaced, ec);
        // What the machine's processes know the programs by, now that they are at their place.
        for (const std::string& program : programs)
            QSX_TRY(ipc::recordInstalledCode(m.host(ipc::kCodeRecordsFolder), macPath + "/" + program, target + "/" + program));
        return {};
    };
    auto copied = copyTree();
    if (!copied)
        fs::remove_all(staging, ec);
    return copied;
}

std::map<std::string, std::string> machineEnvironment(const Layout& m, const std::string& user, const std::string& home)
{
    return {
        { "TZ", m.timeZone },
        { "QSX_RUN_DIR", "/.qsx" },
        { "QSX_ROOT", "/" },
        { "QSX_LOG_FILE", "/.qsx/log" },
        { "QSX_LOG_SERVICE", "/.qsx/logd" },
        { "QSX_CLOCK_PAGE", "/.qsx/clock" },
        { "QSX_MACHINE_STATE", "/.qsx" },
        { "PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" },
        { "HOME", home },
        { "USER", user },
        { "LOGNAME", user },
        { "SHELL", "/bin/sh" },
        { "TMPDIR", "/private/tmp/" },
        { "LANG", "C.UTF-8" },
    };
}

Result<pid_t> runningPlatformd(const Layout& m)
{
    std::ifstream in(m.pidFile());
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0 || !processIsPlatformd(static_cast<pid_t>(pid)))
        return fail(DarwinErrno::kESRCH, "the machine at " + m.root + " is not running");
    return static_cast<pid_t>(pid);
}

std::string readUntilReady(int fd, std::chrono::milliseconds timeout)
{
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (said.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p { fd, POLLIN, 0 };
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    return said;
}

Result<pid_t> bootMachine(const Layout& m, const BootOptions& options)
{
    QSX_TRY(checkSocketRoom(m.root));
    std::string platformd = options.platformd;
    if (platformd.empty())
        platformd = envOr("QSX_PLATFORMD", QSX_MACHINE_BUILD_DIR "/platform/platformd/platformd");
    if (::access(platformd.c_str(), X_OK) != 0)
        return fail(DarwinErrno::kENOENT, "platformd not found at " + platformd);
    // Held from here until platformd ends (it inherits the lock): a second boot loses here, before it
    // could write anything.
    auto locked = lockPidFile(m);
    if (!locked)
        return std::move(locked).error();
    const int pidFd = *locked;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        auto error = posixErrorFromErrno("pipe");
        ::close(pidFd);
        return error;
    }
    std::string out = m.state() + "/platformd.out";
    std::string root = m.root;
    std::vector<std::string> args = { platformd, "--machine", root, "--ready-fd", "3", "--pid-fd", "4" };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // platformd runs in the machine's time zone from its first instruction (it sets TZ itself too).
    std::vector<std::string> envStrings { "TZ=" + m.timeZone };
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TZ=", 3) != 0)
            envStrings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    bool dieWithParent = options.dieWithParent;
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        auto error = posixErrorFromErrno("fork");
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(pidFd);
        return error;
    }
    if (pid == 0) {
        if (dieWithParent) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(70);
        } else {
            ::setsid();
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Copies above the numbers they go to first: either may already sit at 3 or 4.
        int readyCopy = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
        int pidCopy = ::fcntl(pidFd, F_DUPFD_CLOEXEC, 10);
        int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devNull = ::open("/dev/null", O_RDONLY);
        if (readyCopy < 0 || pidCopy < 0 || log < 0 || devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(log, 1) < 0
            || ::dup2(log, 2) < 0 || ::dup2(readyCopy, 3) < 0 || ::dup2(pidCopy, 4) < 0)
            ::_exit(71);
        ::syscall(SYS_close_range, 5, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    const std::string said = readUntilReady(ready[0], options.timeout);
    ::close(ready[0]);
    if (said.find("ready\n") != std::string::npos) {
        ::close(pidFd);
        return pid;
    }
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    // Still locked: no other boot has started meanwhile, so the file is ours to empty.
    [[maybe_unused]] int emptied = ::ftruncate(pidFd, 0);
    ::close(pidFd);
    // platformd says why when it knows: "failed <reason>\n".
    if (said.rfind("failed ", 0) == 0) {
        std::string reason = said.substr(7);
        reason.erase(std::min(reason.find('\n'), reason.size()));
        return fail(DarwinErrno::kEIO, "platformd could not boot the machine at " + m.root + ": " + reason);
    }
    return fail(DarwinErrno::kEIO, "platformd did not boot the machine at " + m.root + " (see " + out + ")");
}

Result<void> shutdownMachine(const Layout& m, std::chrono::seconds timeout)
{
    auto pid = runningPlatformd(m);
    if (!pid)
        return std::move(pid).error();
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0)
        return posixErrorFromErrno("pidfd_open");
    ::kill(*pid, SIGTERM);
    bool ended = waitForExit(pidfd, timeout);
    if (!ended) {
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        waitForExit(pidfd, std::chrono::seconds(30));
    }
    ::close(pidfd);
    // Reap it when it is our child (a test booted it); otherwise its parent does.
    int status;
    ::waitpid(*pid, &status, WNOHANG);
    // The pid file stays: platformd empties it as it ends, and a boot that started meanwhile owns it.
    if (!ended)
        return fail(DarwinErrno::kETIMEDOUT, "platformd did not stop in time and was killed");
    return {};
}

void useMachineSockets(const Layout& m) { ::setenv("QSX_RUN_DIR", m.run().c_str(), 1); }

Result<void> restartMachine(const Layout& m)
{
    QSX_TRY(runningPlatformd(m));
    useMachineSockets(m);
    auto r = launchd::requestRestart(true);
    if (!r)
        return std::move(r).error();
    return {};
}

void killMachine(const Layout& m)
{
    if (auto pid = runningPlatformd(m)) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        if (pidfd >= 0) {
            waitForExit(pidfd, std::chrono::seconds(30));
            ::close(pidfd);
        }
        int status;
        ::waitpid(*pid, &status, WNOHANG);
    }
}

std::string liveFileSystem(const Layout& m)
{
    if (!m.hfs)
        return m.fs();
    auto pid = runningPlatformd(m);
    if (!pid || *pid == ::getpid())
        return m.fs();
    struct stat mine {}, theirs {};
    const std::string proc = "/proc/" + std::to_string(*pid);
    if (::stat("/proc/self/ns/mnt", &mine) == 0 && ::stat((proc + "/ns/mnt").c_str(), &theirs) == 0
        && mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev)
        return m.fs();
    return proc + "/root" + m.fs();
}

Result<MachineAccount> lookUpAccount(const Layout& m, const std::string& name)
{
    const std::string root = liveFileSystem(m);
    if (PathMapper::root() != root)
        QSX_TRY(PathMapper::setRoot(root));
    auto user = directory::Directory::user(name);
    if (!user)
        return std::move(user).error();
    MachineAccount account { user->name, user->uid, user->gid, { user->gid }, user->home };
    auto groups = directory::Directory::groups();
    if (!groups)
        return std::move(groups).error();
    for (const auto& g : *groups)
        if (g.gid != user->gid && std::find(g.members.begin(), g.members.end(), user->name) != g.members.end())
            account.groups.push_back(g.gid);
    if (account.home.empty())
        account.home = "/";
    return account;
}

Result<int> execInMachine(const Layout& m, const ExecOptions& options)
{
    if (options.command.empty())
        return fail(DarwinErrno::kEINVAL, "no command to run");
    auto pid = runningPlatformd(m);
    if (!pid)
        return std::move(pid).error();
    std::string user = options.user.value_or("root");
    auto account = lookUpAccount(m, user);
    if (!account)
        return fail(DarwinErrno::kEPERM, "no account for user \"" + user + "\" in the machine's directory");
    int ns = ::open(("/proc/" + std::to_string(*pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return posixErrorFromErrno("open the machine's mount namespace");
    auto environment = machineEnvironment(m, account->name, account->home);
    for (const auto& [k, v] : options.environment)
        environment[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : environment)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.command;
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string root = m.fs();
    const uid_t uid = account->uid;
    const gid_t gid = account->gid;
    const std::vector<gid_t> groups = account->groups;
    const std::string homePath = account->home;
    pid_t child = ::fork();
    if (child < 0) {
        ::close(ns);
        return posixErrorFromErrno("fork");
    }
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setns(ns, CLONE_NEWNS) != 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
            const char message[] = "machine exec: cannot enter the machine\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            const char message[] = "machine exec: cannot become the user\n";
            [[maybe_unused]] auto w = ::write(2, message, sizeof message - 1);
            ::_exit(126);
        }
        // The home may be missing (a user who never logged in): stay at "/" then.
        [[maybe_unused]] int home = ::chdir(homePath.c_str());
        ::syscall(SYS_close_range, 3, ~0U, 0);
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        ::_exit(errno == ENOENT ? 127 : 126);
    }
    ::close(ns);
    int status = 0;
    if (waitForEnd(child, &status) < 0)
        return posixErrorFromErrno("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace qsx::machine
