// Creating a machine: its folders, links and description, and for an HFS+ machine its partitioned disk
// image with the volume laid out on it.
#include "platform/machine/MachineInternal.h"

#include "platform/core/Calendar.h"
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Uuid.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/machine/MachineNamespace.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/preferences/SystemConfiguration.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <set>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace qsx::machine {

using namespace detail;

Result<hfs::Partition> detail::hfsPartition(const Layout& m)
{
    QSX_TRY_ASSIGN(auto disk, hfs::openImageFile(m.diskImage(), false));
    QSX_TRY_ASSIGN(auto map, hfs::readPartitionMap(*disk));
    for (const auto& p : map.partitions)
        if (p.type == hfs::kGptHfsPlusType)
            return p;
    return fail(DarwinErrno::kENOENT, "no HFS+ partition on " + m.diskImage());
}

namespace {

Result<void> makeDirectory(const std::string& path, mode_t mode)
{
    QSX_TRY(files::makeFolders(files::HostPath { path }));
    (void)files::setMode(files::HostPath { path }, mode);
    return {};
}

Result<void> makeLink(const std::string& target, const std::string& link)
{
    // A firmlink is a symbolic link on the host.
    return files::makeSymbolicLink(target, files::HostPath { link });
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
        { "/System/Library/LaunchDaemons", 0755 },
        { "/System/Library/LaunchAgents", 0755 },
        { "/bin", 0755 },
        { "/sbin", 0755 },
        { "/usr/bin", 0755 },
        { "/usr/sbin", 0755 },
        { "/usr/libexec", 0755 },
        { "/dev", 0755 },
        { "/proc", 0555 },
        { "/.qsx", 0755 },
    };
    return folders;
}
const std::vector<Folder>& dataFolders()
{
    static const std::vector<Folder> folders = {
        { "/Users/Shared", 0777 },
        { "/Library/LaunchDaemons", 0755 },
        { "/Library/LaunchAgents", 0755 },
        { "/Library/Preferences", 0755 },
        { "/Library/Application Support", 0755 },
        { "/Library/PrivilegedHelperTools", 0755 },
        { "/Applications", 0775 },
        { "/private/var/run", 0755 },
        { "/private/var/db", 0755 },
        { "/private/var/log", 0755 },
        { "/private/var/root", 0750 },
        { "/private/tmp", 01777 },
        { "/private/etc", 0755 },
        { "/usr/local/bin", 0755 },
    };
    return folders;
}
// The links of "/" into private/ (name, target).
const std::vector<std::pair<const char*, const char*>>& privateLinks()
{
    static const std::vector<std::pair<const char*, const char*>> links = {
        { "var", "private/var" },
        { "tmp", "private/tmp" },
        { "etc", "private/etc" },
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
        QSX_TRY_ASSIGN(auto made, volume.createFolder(at, names[i], i + 1 == names.size() ? mode : 0755, kRootOwner, kWheelGroup));
        at = made.id;
    }
    return at;
}

Result<void> makeVolumeLink(hfs::Volume& volume, const std::string& path, const std::string& target)
{
    const fs::path p(path);
    QSX_TRY_ASSIGN(auto parent, makeVolumeFolders(volume, p.parent_path().string(), 0755));
    if (volume.lookup(parent, p.filename().string()))
        return {};
    QSX_TRY_ASSIGN(auto made, volume.createSymbolicLink(parent, p.filename().string(), target, kRootOwner, kWheelGroup));
    return {};
}

// The computer's name: the one given, else the last part of the machine's root.
std::string computerNameOf(const std::string& root, const CreateOptions& options)
{
    return options.computerName.empty() ? fs::path(root).filename().string() : options.computerName;
}

Result<std::vector<std::uint8_t>> computerNameFile(const std::string& name)
{
    return writePropertyList(Value(prefs::systemConfigurationNaming(name)), PropertyListFormat::Xml);
}

// Everything a machine needs on "/" before its first boot: the folders and links the other layouts
// make in fs/, the device files, the computer's name, and the folders of the host's that entering the
// machine's namespace binds over (a mount point must exist, and the volume is not writable from there
// before the binds).
Result<void> layOutHfsVolume(hfs::Volume& volume, const std::string& computerName)
{
    for (const auto& list : { &systemFolders(), &dataFolders() })
        for (const auto& f : *list) {
            QSX_TRY_ASSIGN(auto made, makeVolumeFolders(volume, f.macPath, f.mode));
        }
    for (const auto& [name, target] : privateLinks())
        QSX_TRY(makeVolumeLink(volume, std::string("/") + name, target));
    QSX_TRY_ASSIGN(auto dev, volume.resolve("/dev"));
    for (const char* device : { "null", "zero", "random", "urandom" }) {
        QSX_TRY_ASSIGN(auto made, volume.createFile(dev.id, device, 0666, kRootOwner, kWheelGroup));
    }
    {
        const fs::path named(prefs::kSystemConfigurationPreferencesPath);
        QSX_TRY_ASSIGN(auto folder, makeVolumeFolders(volume, named.parent_path().string(), 0755));
        QSX_TRY_ASSIGN(auto bytes, computerNameFile(computerName));
        QSX_TRY_ASSIGN(auto file, volume.createFile(folder, named.filename().string(), 0644, kRootOwner, kWheelGroup));
        QSX_TRY_ASSIGN(auto written, volume.write(file.id, 0, bytes.data(), bytes.size()));
        if (written != bytes.size())
            return fail(DarwinErrno::kEIO, "a short write of the computer's name");
    }
    for (const std::string& host : sharedHostFolders()) {
        // The host's own folders and links, which entering the namespace binds over.
        auto st = files::status(files::HostPath { host }, files::Follow::NotLinks);
        if (!st)
            continue;
        const std::string at = host.starts_with("/etc/") ? "/private" + host : host;
        if (st->type == files::FileType::SymbolicLink) {
            if (auto target = files::readLink(files::HostPath { host }))
                QSX_TRY(makeVolumeLink(volume, at, *target));
        } else if (st->isFolder()) {
            QSX_TRY_ASSIGN(auto made, makeVolumeFolders(volume, at, 0755));
        }
    }
    return volume.flush();
}

constexpr const char* kHfsVolumeName = "Macintosh HD";

constexpr std::uint64_t kMiB = 1ull << 20;
// What the partition map and the alignment of its partitions take of the disk, at most.
constexpr std::uint64_t kPartitionMapRoom = kMiB;

// The EFI partition: 1/16 of the disk, at least 1 MiB, at most 200 MiB.
std::uint64_t efiSize(std::uint64_t disk) { return std::clamp(disk / 16 / 4096 * 4096, kMiB, 200 * kMiB); }

// The boot volume's size when further volumes share the disk (0: it takes the rest of the disk).
std::uint64_t bootVolumeSize(std::uint64_t disk, const std::vector<HfsVolumeOption>& further)
{
    if (further.empty())
        return 0;
    std::uint64_t taken = efiSize(disk) + kPartitionMapRoom;
    for (const auto& v : further)
        taken += v.size;
    return taken >= disk ? 0 : (disk - taken) / 4096 * 4096;
}

// EINVAL for further volumes that are not each of a good name and size, or that leave the boot volume
// too little.
Result<void> checkFurtherVolumes(std::uint64_t disk, const std::vector<HfsVolumeOption>& further)
{
    std::set<std::string> names { kHfsVolumeName };
    for (const auto& v : further) {
        if (v.name.empty() || v.name.find('/') != std::string::npos || v.name == "." || v.name == "..")
            return fail(DarwinErrno::kEINVAL, "a volume name is not empty and has no \"/\": \"" + v.name + "\"");
        if (!names.insert(v.name).second)
            return fail(DarwinErrno::kEINVAL, "two volumes named \"" + v.name + "\"");
        if (v.size % 4096 != 0 || v.size < kMinimumHfsVolumeSize)
            return fail(DarwinErrno::kEINVAL,
                "the volume \"" + v.name + "\" of " + std::to_string(v.size) + " bytes: give a whole number of 4096-byte blocks, at least "
                    + std::to_string(kMinimumHfsVolumeSize >> 20) + " MiB");
    }
    if (!further.empty() && bootVolumeSize(disk, further) < kMinimumHfsBootVolumeSize)
        return fail(DarwinErrno::kEINVAL,
            "the volumes leave the boot volume less than " + std::to_string(kMinimumHfsBootVolumeSize >> 20)
                + " MiB of the disk: give a larger --size");
    return {};
}

Result<void> formatPartition(const Layout& m, const hfs::Partition& partition, const std::string& name)
{
    QSX_TRY_ASSIGN(auto device, hfs::openImageFile(m.diskImage(), true, partition.offset, partition.size));
    hfs::FormatOptions format;
    format.volumeName = name;
    return hfs::format(*device, format);
}

// The disk image: GPT with the EFI partition and the HFS+ volume "Macintosh HD" over the rest, or
// over what the further volumes, each a partition after it, leave.
Result<std::vector<hfs::Partition>> createHfsDisk(const Layout& m, std::uint64_t size,
    const std::vector<HfsVolumeOption>& further, const std::string& computerName)
{
    QSX_TRY(makeDirectory(fs::path(m.diskImage()).parent_path().string(), 0755));
    QSX_TRY(hfs::createImageFile(m.diskImage(), size));
    std::vector<hfs::Partition> made;
    {
        QSX_TRY_ASSIGN(auto disk, hfs::openImageFile(m.diskImage(), true));
        std::vector<hfs::PartitionSpec> specs { { hfs::kGptEfiSystemType, efiSize(size), "EFI System Partition", "" },
            { hfs::kGptHfsPlusType, bootVolumeSize(size, further), kHfsVolumeName, "" } };
        for (const auto& v : further)
            specs.push_back({ hfs::kGptHfsPlusType, v.size, v.name, "" });
        QSX_TRY_ASSIGN(auto map, hfs::writePartitionMap(*disk, hfs::PartitionScheme::GPT, specs));
        QSX_TRY(disk->flush());
        made = map.partitions;
    }
    QSX_TRY_ASSIGN(auto partition, hfsPartition(m));
    QSX_TRY(formatPartition(m, partition, kHfsVolumeName));
    for (std::size_t i = 0; i < further.size(); ++i)
        QSX_TRY(formatPartition(m, made.at(i + 2), further[i].name));
    QSX_TRY_ASSIGN(auto device, hfs::openImageFile(m.diskImage(), true, partition.offset, partition.size));
    QSX_TRY_ASSIGN(auto volume, hfs::Volume::open(*device, true));
    QSX_TRY(layOutHfsVolume(*volume, computerName));
    return std::vector<hfs::Partition>(made.begin() + 2, made.end());
}

Result<Layout> createHfsMachine(Layout m, const CreateOptions& options)
{
    if (options.hfsSize % hfs::kSectorSize != 0 || options.hfsSize < kMinimumHfsSize
        || options.hfsSize > kMaximumHfsSize)
        return fail(DarwinErrno::kEINVAL,
            "a disk of " + std::to_string(options.hfsSize) + " bytes: give a whole number of 512-byte sectors from "
                + std::to_string(kMinimumHfsSize >> 20) + " MiB to " + std::to_string(kMaximumHfsSize >> 40) + " TiB");
    QSX_TRY(checkFurtherVolumes(options.hfsSize, options.hfsVolumes));
    m.hfs = true;
    m.singleVolume = true;
    if (files::exists(files::HostPath { m.description() }) || files::exists(files::HostPath { m.fs() })
        || files::exists(files::HostPath { m.diskImage() }))
        return fail(DarwinErrno::kEEXIST, "a machine already exists at " + m.root);
    auto further = createHfsDisk(m, options.hfsSize, options.hfsVolumes, computerNameOf(m.root, options));
    if (!further) {
        // A half-made disk would keep every later create out with EEXIST.
        (void)files::removeTree(files::HostPath { m.diskImage() });
        return std::move(further).error();
    }
    // fs/ is only the mount point of the volume.
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>> {
             { m.fs(), 0755 }, { m.run(), 0755 }, { m.run() + "/tools", 0755 }, { m.run() + "/tools/users", 01733 } })
        QSX_TRY(makeDirectory(path, mode));
    QSX_TRY(createClockPage(m.run() + "/clock"));
    Array volumes;
    {
        // The disk world describes the boot volume as the kernel names it (its one disk is disk0), so
        // that DiskArbitration finds it by BSD name and by "/" as on any Mac.
        QSX_TRY_ASSIGN(auto partition, hfsPartition(m));
        QSX_TRY_ASSIGN(auto opened, disk::DiskHost::open(m.root));
        QSX_TRY_ASSIGN(auto registered, opened->createHfsBootVolume("disk0", static_cast<int>(partition.index), kHfsVolumeName));
        for (std::size_t i = 0; i < further->size(); ++i) {
            QSX_TRY_ASSIGN(auto added, opened->addHfsVolume("disk0", static_cast<int>((*further)[i].index), options.hfsVolumes[i].name));
            volumes.push_back(Dictionary { { "BSDName", added }, { "Name", options.hfsVolumes[i].name } });
        }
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
    if (!volumes.empty())
        d["Volumes"] = std::move(volumes);
    QSX_TRY(writeDescription(m, d));
    return m;
}

} // namespace

Result<HfsVolumeOption> parseVolumeOption(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return fail(DarwinErrno::kEINVAL, "not a volume: \"" + text + "\" (give NAME:SIZE)");
    QSX_TRY_ASSIGN(auto size, parseDiskSize(text.substr(colon + 1)));
    return HfsVolumeOption { text.substr(0, colon), size };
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
            return fail(DarwinErrno::kEINVAL,
                "unknown time zone \"" + options.timeZone
                    + "\": give a name of the time zone database, such as Europe/Berlin or UTC");
        m.timeZone = options.timeZone;
    }
    if (options.hfs)
        return createHfsMachine(m, options);
    if (files::exists(files::HostPath { m.description() }) || files::exists(files::HostPath { m.fs() }))
        return fail(DarwinErrno::kEEXIST, "a machine already exists at " + root);
    {
        // The disk world's volumes: the System volume is fs/ itself; the Data volume is left mounted at
        // its boot place, as a powered-off machine keeps it, so that programs can be installed on it.
        QSX_TRY_ASSIGN(auto disks, disk::DiskHost::open(root));
        QSX_TRY_ASSIGN(auto container, disks->createContainer());
        const std::string group = Uuid::generate().string();
        QSX_TRY(disks->createRootVolume(container, "Macintosh HD", group));
        if (!options.singleVolume) {
            QSX_TRY(makeDirectory(m.fs() + "/System/Volumes", 0755));
            QSX_TRY(disks->addVolume(
                disk::NewVolume { container, "Macintosh HD - Data", { "Data" }, group, std::nullopt, false }));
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
    {
        const std::string named = data + prefs::kSystemConfigurationPreferencesPath;
        QSX_TRY(makeDirectory(fs::path(named).parent_path().string(), 0755));
        QSX_TRY_ASSIGN(auto bytes, computerNameFile(computerNameOf(root, options)));
        QSX_TRY(writeFileAtomically(named, std::span<const std::uint8_t>(bytes), 0644));
    }
    QSX_TRY(createClockPage(m.run() + "/clock"));
    Dictionary d;
    d["Name"] = fs::path(root).filename().string();
    d["TimeZone"] = m.timeZone;
    QSX_TRY(writeDescription(m, d));
    return m;
}

} // namespace qsx::machine
