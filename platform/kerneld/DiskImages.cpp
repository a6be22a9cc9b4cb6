#include "platform/kerneld/DiskImages.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/iokit/IOMediaBlockDevice.h"
#include "platform/kernel/libkern/KernelClock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qsx::kerneld {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.kerneld", "diskimages");
    return logger;
}

// How long a new disk's media may take to appear (kernel time): drivers match on their own threads.
constexpr uint64_t kMediaWaitNs = 30ull * kSecondScale;
constexpr const char* kVolumesFolder = "/Volumes";

// Opens `machinePath` as a program chrooted at `fsRoot` would: every "/" and ".." stays below it, and
// so does every symbolic link followed on the way.
int openInMachine(const std::string& fsRoot, const std::string& machinePath, int flags)
{
    // Raw openat2(RESOLVE_IN_ROOT): the layer resolves host paths, not paths inside a machine's root.
    const int root = ::open(fsRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return -1;
    open_how how {};
    how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC | O_NOCTTY;
    how.resolve = RESOLVE_IN_ROOT;
    int fd;
    do
        fd = static_cast<int>(::syscall(SYS_openat2, root, machinePath.c_str(), &how, sizeof how));
    while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    const int saved = errno;
    ::close(root);
    errno = saved;
    return fd;
}

// The name a volume's mount point takes: a file name, never one that leaves /Volumes.
std::string mountName(const std::string& volumeName)
{
    std::string name;
    for (char c : volumeName)
        name += c == '/' ? ':' : c;
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos || name.size() > 255)
        return "Untitled";
    return name;
}

bool isEmptyFolder(const std::string& path)
{
    auto names = files::listFolder(files::HostPath { path });
    return names && names->empty();
}

// A disk's bytes as the data fork of a file of a volume this process serves.
class VolumeFileBacking final : public kernel::DiskImageBacking {
public:
    VolumeFileBacking(hfs::Volume& volume, hfs::CatalogNodeID file, UInt64 size)
        : m_volume(volume)
        , m_file(file)
        , m_size(size)
    {
    }
    UInt64 size() const override { return m_size; }
    bool read(UInt64 offset, void* bytes, UInt64 length) override
    {
        auto n = m_volume.read(m_file, offset, bytes, length);
        return n && *n == length;
    }
    bool write(UInt64 offset, const void* bytes, UInt64 length) override
    {
        auto n = m_volume.write(m_file, offset, bytes, length);
        return n && *n == length;
    }

private:
    hfs::Volume& m_volume;
    const hfs::CatalogNodeID m_file;
    const UInt64 m_size;
};

} // namespace

struct DiskImages::Attachment {
    std::string imagePath;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    int file = -1; // holds the lock
    std::uint64_t flags = 0;
    std::string bsdName;
    std::string mountPoint;     // in the machine
    std::string hostMountPoint; // ROOT/fs + mountPoint
    dev_t mountDevice = 0;      // what files of the mounted volume show as their device
    bool madeMountPoint = false;
    // Where the mount point lies in the boot volume, when it does: its folder and its name there.
    hfs::CatalogNodeID volumesFolder = 0;
    std::string mountName;
    IOService* disk = nullptr; // retained
    std::unique_ptr<kernel::IOMediaBlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;
    std::unique_ptr<hfs::FuseServer> server;

    hdix::AttachReply reply() const { return { bsdName, mountPoint }; }
};

DiskImages::DiskImages(std::string machineRoot, hfs::Volume& bootVolume)
    : m_root(std::move(machineRoot))
    , m_bootVolume(bootVolume)
{
    removeStaleMountPoints();
}

void DiskImages::removeStaleMountPoints()
{
    // A new kernel has nothing attached: an empty folder in /Volumes is a mount point an earlier kernel
    // left when it died, and a new attach or an unmount of that name would stumble over it.
    auto volumes = m_bootVolume.resolve(kVolumesFolder);
    if (!volumes || !S_ISDIR(volumes->mode))
        return;
    auto entries = m_bootVolume.list(volumes->id);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        if (entry.type != S_IFDIR)
            continue;
        auto attributes = m_bootVolume.attributes(entry.id);
        if (!attributes || attributes->size != 0)
            continue;
        if (auto removed = m_bootVolume.removeFolder(volumes->id, entry.name); removed)
            log().log("removed the stale mount point %{public}s/%{public}s", kVolumesFolder, entry.name);
    }
}

DiskImages::~DiskImages()
{
    detachAll();
}

void DiskImages::setObserver(Observer observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

Result<hdix::AttachReply> DiskImages::attach(const std::string& machinePath, std::uint64_t flags)
{
    std::lock_guard lock(m_mutex);
    const bool readOnly = flags & hdix::kHDIXAttachReadOnly;
    const std::string fsRoot = m_root + "/fs";
    auto attachment = std::make_unique<Attachment>();
    Attachment& a = *attachment;
    a.imagePath = machinePath;
    a.flags = flags;

    a.file = openInMachine(fsRoot, machinePath, readOnly ? O_RDONLY : O_RDWR);
    if (a.file < 0)
        return posixErrorFromErrno(machinePath);
    // From here on the attachment's tear-down takes back whatever was done.
    auto fail = [&](ErrorObject error) -> Result<hdix::AttachReply> {
        (void)tearDown(a, true);
        log().error("attaching %{public}s failed: %{public}@", machinePath, error);
        return error;
    };
    // Raw calls on a.file: the bare descriptor openInMachine() gave, which the disk reopens through /proc.
    struct stat st {};
    if (::fstat(a.file, &st) != 0) // the bare descriptor openInMachine() gave, as above
        return fail(posixErrorFromErrno(machinePath));
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % 512 != 0)
        return fail(posixError(DarwinErrno::kEINVAL, machinePath + " is not a disk image"));
    for (const auto& other : m_attached) {
        if (other->fileDevice == st.st_dev && other->fileInode == st.st_ino) {
            ::close(a.file);
            return other->reply();
        }
    }
    a.fileDevice = st.st_dev;
    a.fileInode = st.st_ino;
    // Raw flock on the bare descriptor openInMachine() gave, as above; EWOULDBLOCK tells "in use".
    if (::flock(a.file, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        return fail(errno == EWOULDBLOCK ? posixError(DarwinErrno::kEBUSY, machinePath + " is in use") : posixErrorFromErrno(machinePath));

    auto boot = files::status(files::HostPath { fsRoot });
    if (!boot)
        return fail(std::move(boot).error());
    for (const auto& other : m_attached)
        if (other->mountDevice == st.st_dev)
            return fail(posixError(DarwinErrno::kENOTSUP, machinePath + " lies on an attached image's volume"));
    kernel::DiskImageConfig config;
    if (st.st_dev == boot->device) {
        config.imagePath = machinePath;
        config.backing = std::make_shared<VolumeFileBacking>(m_bootVolume, static_cast<hfs::CatalogNodeID>(st.st_ino),
            static_cast<UInt64>(st.st_size));
    } else {
        // Served by someone else: the disk reopens the very file this process has open.
        config.imagePath = "/proc/self/fd/" + std::to_string(a.file);
    }
    config.writable = !readOnly;
    config.removable = false;
    config.interconnect = "Virtual Interface";
    config.location = "Virtual";
    kernel::DiskImageDevice* disk = kernel::DiskImageDevice::withImage(config);
    if (!disk)
        return fail(posixError(DarwinErrno::kEIO, "no disk over " + machinePath));
    disk->setName(machinePath.substr(machinePath.rfind('/') + 1).c_str());
    a.disk = disk;
    a.bsdName = "disk" + std::to_string(disk->getBSDUnit());
    if (!disk->attach(IOService::getServiceRoot()))
        return fail(posixError(DarwinErrno::kEIO, "the disk cannot be attached"));
    disk->registerService();

    OSDictionary* matching = IOBSDNameMatching(a.bsdName.c_str());
    IOService* found = IOService::waitForMatchingService(matching, kMediaWaitNs);
    matching->release();
    auto* media = OSDynamicCast(IOMedia, found);
    if (!media) {
        if (found)
            found->release();
        return fail(posixError(DarwinErrno::kETIMEDOUT, "the media of " + a.bsdName + " did not appear"));
    }
    const auto* content = OSDynamicCast(OSString, media->getProperty("Content"));
    const bool partitioned = content && content->getLength() > 0;
    auto device = partitioned ? Result<std::unique_ptr<kernel::IOMediaBlockDevice>>(posixError(DarwinErrno::kENOTSUP))
                              : kernel::IOMediaBlockDevice::open(media, !readOnly);
    media->release();
    if (partitioned)
        return fail(posixError(DarwinErrno::kENOTSUP, machinePath + " holds a partition map, not a bare volume"));
    if (!device)
        return fail(std::move(device).error());
    a.device = std::move(*device);
    auto volume = hfs::Volume::open(*a.device, !readOnly);
    if (!volume)
        return fail(posixError(DarwinErrno::kENOTSUP, machinePath + " holds no HFS+ volume"));
    a.volume = std::move(*volume);

    // The mount point, below a /Volumes that is a folder of the boot volume itself.
    const std::string volumes = fsRoot + kVolumesFolder;
    if (auto made = files::makeFolder(files::HostPath { volumes }, 0755); !made && !isPosixError(made.error(), DarwinErrno::kEEXIST))
        return fail(std::move(made).error());
    auto volumesStat = files::status(files::HostPath { volumes }, files::Follow::NotLinks);
    if (!volumesStat || !volumesStat->isFolder())
        return fail(posixError(DarwinErrno::kEIO, std::string(kVolumesFolder) + " is not a folder"));
    const std::string name = mountName(a.volume->statistics().volumeName);
    for (int suffix = 0; suffix < 100 && a.mountPoint.empty(); ++suffix) {
        const std::string candidate = std::string(kVolumesFolder) + "/" + name + (suffix ? " " + std::to_string(suffix) : "");
        const std::string host = fsRoot + candidate;
        if (auto made = files::makeFolder(files::HostPath { host }, 0755); made) {
            a.madeMountPoint = true;
        } else {
            auto existing = files::status(files::HostPath { host }, files::Follow::NotLinks);
            const bool usable = isPosixError(made.error(), DarwinErrno::kEEXIST) && existing && existing->isFolder()
                && existing->device == volumesStat->device && isEmptyFolder(host);
            if (!usable)
                continue;
        }
        a.mountPoint = candidate;
        a.hostMountPoint = host;
        if (volumesStat->device == boot->device) {
            a.volumesFolder = static_cast<hfs::CatalogNodeID>(volumesStat->inode);
            a.mountName = candidate.substr(std::strlen(kVolumesFolder) + 1);
        }
    }
    if (a.mountPoint.empty())
        return fail(posixError(DarwinErrno::kEEXIST, "no free mount point for " + name));

    hfs::FuseMountOptions options;
    options.readOnly = readOnly;
    options.ignoreOwners = flags & hdix::kHDIXAttachIgnoreOwners;
    auto server = hfs::FuseServer::mount(*a.volume, a.hostMountPoint, options);
    if (!server)
        return fail(std::move(server).error());
    a.server = std::move(*server);
    auto mounted = files::status(files::HostPath { a.hostMountPoint });
    if (!mounted)
        return fail(std::move(mounted).error());
    a.mountDevice = mounted->device;
    log().log("attached %{public}s as %{public}s at %{public}s", machinePath, a.bsdName, a.mountPoint);
    if (m_observer.attached)
        m_observer.attached(a.reply(), a.volume->statistics().volumeName, flags);
    m_attached.push_back(std::move(attachment));
    return m_attached.back()->reply();
}

Result<std::string> DiskImages::detach(const std::string& target, bool force)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_attached.begin(), m_attached.end(),
        [&](const auto& a) { return a->bsdName == target || a->mountPoint == target; });
    if (it == m_attached.end())
        return posixError(DarwinErrno::kENOENT, "nothing attached as " + target);
    Attachment& a = **it;
    QSX_TRY(tearDown(a, force));
    log().log("detached %{public}s from %{public}s", a.bsdName, a.mountPoint);
    std::string bsdName = a.bsdName;
    m_attached.erase(it);
    if (m_observer.detached)
        m_observer.detached(bsdName);
    return bsdName;
}

void DiskImages::detachAll()
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_attached.rbegin(); it != m_attached.rend(); ++it) {
        if (auto r = tearDown(**it, true); !r)
            log().error("detaching %{public}s failed: %{public}@", (*it)->bsdName, r.error());
    }
    m_attached.clear();
}

Result<void> DiskImages::tearDown(Attachment& a, bool force)
{
    if (a.server) {
        // Tried plainly first: a volume with files open stays, unless forced.
        if (::umount2(a.hostMountPoint.c_str(), 0) != 0 && errno == EBUSY && !force)
            return posixError(DarwinErrno::kEBUSY, a.mountPoint + " is in use");
        if (auto r = a.server->unmount(); !r)
            return r;
        a.server.reset();
    }
    if (a.volume) {
        if (auto r = a.volume->flush(); !r && !isPosixError(r.error(), DarwinErrno::kEROFS))
            log().error("writing the headers of %{public}s failed: %{public}@", a.bsdName, r.error());
        a.volume.reset();
    }
    a.device.reset();
    if (a.disk) {
        a.disk->terminate();
        a.disk->release();
        a.disk = nullptr;
    }
    if (a.madeMountPoint) {
        // A machine stopping takes its file system away before its kernel: the folder is then removed
        // in the volume itself.
        if (auto removed = files::removeFolder(files::HostPath { a.hostMountPoint });
            !removed && isPosixError(removed.error(), DarwinErrno::kENOENT) && a.volumesFolder)
            (void)m_bootVolume.removeFolder(a.volumesFolder, a.mountName);
        a.madeMountPoint = false;
    }
    if (a.file >= 0) {
        ::close(a.file);
        a.file = -1;
    }
    return {};
}

} // namespace qsx::kerneld
