#include "platform/kerneld/KernelProcess.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/iokit/IOMediaBlockDevice.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/userclient/UserClientBridge.h"
#include "platform/kerneld/DiskImages.h"
#include "platform/kerneld/IOHDIXController.h"
#include "platform/kernel/userclient/IOHIDKeyboards.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/DiskHost.h"

#include <sys/stat.h>


namespace qsx::kerneld {

namespace {

using kernel::Held;

const Logger& log()
{
    static const Logger logger("com.qsx.platform.kerneld", "process");
    return logger;
}

// How long the boot partition may take to appear once the kernel is up (kernel time): partitions are
// published by driver matching threads after boot() returns.
constexpr uint64_t kBootMediaWaitNs = 30ull * kSecondScale;

ErrorObject invalid(const std::string& what)
{
    return posixError(DarwinErrno::kEINVAL, "machine description: " + what);
}

// The media named `bsdName`, or else the boot partition's, retained; ENOENT when none appears in time.
Result<IOMedia*> findMedia(kernel::SimKernel& kernel, const std::string& bsdName = {})
{
    char rd[128] = {};
    OSDictionary* matching = nullptr;
    std::string wanted;
    if (!bsdName.empty()) {
        wanted = "the media " + bsdName;
        matching = IOBSDNameMatching(bsdName.c_str());
    } else if (PE_parse_boot_argn("rd", rd, sizeof rd) && rd[0]) {
        wanted = "the media " + std::string(rd);
        matching = IOBSDNameMatching(rd);
    } else {
        wanted = "a partition of content " + std::string(hfs::kGptHfsPlusType);
        Held<const OSSymbol> key(OSSymbol::withCString("Content"));
        Held<OSString> content(OSString::withCString(hfs::kGptHfsPlusType));
        matching = IOService::propertyMatching(key.object, content.object, IOService::serviceMatching("IOMedia"));
    }
    Held<OSDictionary> held(matching);
    Held<IOService> first(IOService::waitForMatchingService(matching, kBootMediaWaitNs));
    if (!first.object) {
        // What the drivers did publish is what tells why the boot media is missing.
        log().error("no media %{public}s; the registry:\n%{public}s", wanted, kernel.dump());
        return posixError(DarwinErrno::kENOENT, "no media: " + wanted + " did not appear");
    }
    // Of several partitions that fit, the first published: partitions are published in their order.
    IOService* service = IOService::copyMatchingService(matching);
    if (!service) {
        service = first.object;
        service->retain();
    }
    auto* media = OSDynamicCast(IOMedia, service);
    if (!media) {
        service->release();
        return posixError(DarwinErrno::kENOENT, "no media: " + wanted + " is not a media");
    }
    return media;
}

std::string bsdNameOf(IOMedia* media)
{
    if (auto* name = OSDynamicCast(OSString, media->getProperty(kIOBSDNameKey)))
        return name->getCStringNoCopy();
    return {};
}

// The reason an error gives, for a log line or a record: the failing step's detail when it has one.
std::string reasonOf(const ErrorObject& error)
{
    const Value* detail = find(error.userInfo, kDebugDescriptionErrorKey);
    return detail && detail->string() ? *detail->string() : errorDescription(error);
}

// A volume that was not cleanly unmounted (its kernel died) is checked before it is mounted: what an
// interrupted change left is mended, and a volume that cannot be is not mounted at all (EIO).
Result<void> checkBeforeMount(hfs::BlockDevice& device, const std::string& bsdName, const char* what)
{
    auto repaired = hfs::checkUncleanVolume(device);
    if (!repaired) {
        const std::string reason = reasonOf(repaired.error());
        log().error("the %{public}s %{public}s cannot be mounted: %{public}s", what, bsdName, reason);
        return posixError(DarwinErrno::kEIO, std::string("the ") + what + " " + bsdName + " cannot be mounted: " + reason);
    }
    if (repaired->checked && repaired->repairs.empty())
        log().log("the %{public}s %{public}s was not cleanly unmounted; checked, nothing to repair", what, bsdName);
    for (const auto& repair : repaired->repairs)
        log().log("the %{public}s %{public}s was not cleanly unmounted; repaired: %{public}s", what, bsdName, repair);
    return {};
}

struct FurtherVolume {
    std::string bsdName;
    std::string name;
};

// The description's "Volumes"; EINVAL when an entry is not {"BSDName", "Name"} of strings, or its name
// would not stay one folder of /Volumes.
Result<std::vector<FurtherVolume>> furtherVolumes(const Value& plist)
{
    std::vector<FurtherVolume> out;
    const Value* volumes = plist.find("Volumes");
    if (!volumes)
        return out;
    if (!volumes->isArray())
        return invalid("\"Volumes\" is not an array");
    for (const Value& entry : *volumes->array()) {
        const Value* bsd = entry.find("BSDName");
        const Value* name = entry.find("Name");
        if (!bsd || !bsd->string() || bsd->string()->empty() || !name || !name->string() || name->string()->empty()
            || name->string()->find('/') != std::string::npos || *name->string() == "." || *name->string() == "..")
            return invalid("a volume is not {\"BSDName\", \"Name\"}");
        out.push_back({ *bsd->string(), *name->string() });
    }
    return out;
}

} // namespace

struct KernelProcess::MountedVolume {
    std::string bsdName;
    std::unique_ptr<kernel::IOMediaBlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;
    std::unique_ptr<hfs::FuseServer> server;
};

Result<kernel::SimKernelDescription> kernelDescription(const Value& plist)
{
    if (!plist.isDictionary())
        return invalid("not a dictionary");
    kernel::SimKernelDescription description;
    if (const Value* disks = plist.find("Disks")) {
        if (!disks->isArray())
            return invalid("\"Disks\" is not an array");
        for (const Value& entry : *disks->array()) {
            if (!entry.isDictionary())
                return invalid("a disk is not a dictionary");
            kernel::DiskDescription disk;
            const Value* image = entry.find("Image");
            if (!image || !image->string() || image->string()->empty())
                return invalid("a disk has no \"Image\"");
            disk.imagePath = *image->string();
            if (const Value* removable = entry.find("Removable")) {
                if (!removable->isBoolean())
                    return invalid("\"Removable\" is not a boolean");
                disk.removable = removable->boolValue();
            }
            for (auto [key, field] : { std::pair { "Interconnect", &disk.interconnect },
                     std::pair { "Location", &disk.interconnectLocation }, std::pair { "DevicePath", &disk.devicePath } }) {
                if (const Value* v = entry.find(key)) {
                    if (!v->string())
                        return invalid("\"" + std::string(key) + "\" is not a string");
                    *field = *v->string();
                }
            }
            description.disks.push_back(std::move(disk));
        }
    }
    if (const Value* bootArgs = plist.find("BootArgs")) {
        if (!bootArgs->string())
            return invalid("\"BootArgs\" is not a string");
        description.bootArgs = *bootArgs->string();
    }
    if (const Value* kexts = plist.find("Kexts")) {
        if (!kexts->isArray())
            return invalid("\"Kexts\" is not an array");
        for (const Value& kext : *kexts->array()) {
            if (!kext.string())
                return invalid("a kext is not a path");
            description.kexts.push_back(*kext.string());
        }
    }
    return description;
}

Result<std::unique_ptr<KernelProcess>> KernelProcess::start(const KernelProcessOptions& options)
{
    const std::string plistPath = options.machineRoot + "/state/machine.plist";
    auto plist = readPropertyListFile(plistPath);
    if (!plist)
        return posixError(DarwinErrno::kENOENT, "cannot read " + plistPath + ": " + errorObjectDescription(plist.error()));
    QSX_TRY_ASSIGN(auto description, kernelDescription(*plist));
    QSX_TRY_ASSIGN(auto further, furtherVolumes(*plist));

    // Built up in place: on any error the destructor takes down what was started, in reverse order.
    std::unique_ptr<KernelProcess> process(new KernelProcess);
    QSX_TRY_ASSIGN(auto kernel, kernel::SimKernel::boot(description));
    process->m_kernel = std::move(kernel);

    (void)files::makeFolders(files::folderOf(files::HostPath { options.bridgeSocket }));
    QSX_TRY_ASSIGN(auto bridge, kernel::UserClientBridge::listen(options.bridgeSocket));
    process->m_bridge = std::move(bridge);
    // Every user of the machine may reach the kernel; what each may do is the services' own check.
    QSX_TRY(files::setMode(files::HostPath { options.bridgeSocket }, 0666));

    QSX_TRY_ASSIGN(auto media, findMedia(*process->m_kernel));
    Held<IOMedia> bootMedia(media);
    process->m_bootDevice = bsdNameOf(bootMedia.object);
    QSX_TRY_ASSIGN(auto device, kernel::IOMediaBlockDevice::open(bootMedia.object, true));
    process->m_device = std::move(device);
    QSX_TRY(checkBeforeMount(*process->m_device, process->m_bootDevice, "boot volume"));
    QSX_TRY_ASSIGN(auto volume, hfs::Volume::open(*process->m_device, true));
    process->m_volume = std::move(volume);
    QSX_TRY_ASSIGN(auto server, hfs::FuseServer::mount(*process->m_volume, options.machineRoot + "/fs"));
    process->m_server = std::move(server);
    log().log("mounted %{public}s at %{public}s", process->m_bootDevice, options.machineRoot + "/fs");

    // Disk images live on the machine's volumes: they can be attached once "/" is there. Made before the
    // further volumes are mounted: it removes the empty folders of /Volumes an earlier kernel left.
    process->m_images = std::make_unique<DiskImages>(options.machineRoot, *process->m_volume);
    std::vector<std::pair<std::string, std::optional<std::string>>> outcomes; // BSD name, why not mounted
    for (const auto& f : further) {
        // Through the top of the partition's driver chain, as the boot volume.
        auto mounted = [&]() -> Result<std::unique_ptr<MountedVolume>> {
            auto v = std::make_unique<MountedVolume>();
            v->bsdName = f.bsdName;
            QSX_TRY_ASSIGN(auto found, findMedia(*process->m_kernel, f.bsdName));
            Held<IOMedia> held(found);
            QSX_TRY_ASSIGN(auto opened, kernel::IOMediaBlockDevice::open(held.object, true));
            v->device = std::move(opened);
            QSX_TRY(checkBeforeMount(*v->device, f.bsdName, "volume"));
            QSX_TRY_ASSIGN(auto hfsVolume, hfs::Volume::open(*v->device, true));
            v->volume = std::move(hfsVolume);
            const std::string at = options.machineRoot + "/fs/Volumes/" + f.name;
            QSX_TRY(files::makeFolders(files::HostPath { at }));
            QSX_TRY_ASSIGN(auto server, hfs::FuseServer::mount(*v->volume, at));
            v->server = std::move(server);
            return v;
        }();
        if (!mounted) {
            log().error("the volume %{public}s (%{public}s) is not mounted: %{public}@", f.bsdName, f.name, mounted.error());
            outcomes.emplace_back(f.bsdName, reasonOf(mounted.error()));
            continue;
        }
        log().log("mounted %{public}s at /Volumes/%{public}s", f.bsdName, f.name);
        process->m_volumes.push_back(std::move(*mounted));
        outcomes.emplace_back(f.bsdName, std::nullopt);
    }
    if (options.diskWorld && !outcomes.empty()) {
        // The disk world records a further volume mounted only where the kernel mounted it. Its
        // service is not up yet (platformd starts it once the kernel is ready), so its records are
        // written here directly, as `machine create` writes them. Not being able to write them is
        // logged only: the boot that records the volumes next then fails on the same records.
        auto host = disk::DiskHost::open(options.machineRoot);
        if (!host)
            log().error("the disk world cannot be opened to record the volumes: %{public}@", host.error());
        for (auto& [bsdName, failure] : outcomes)
            if (host)
                if (auto told = (*host)->recordKernelMount(bsdName, failure); !told)
                    log().error("the disk world did not record the mount of %{public}s: %{public}@", bsdName, told.error());
    }
    if (options.diskWorld) {
        // The kernel publishes what it attached, as a Mac's disk arbitration hears of new media.
        process->m_images->setObserver({ [](const hdix::AttachReply& attached, const std::string& volumeName, std::uint64_t flags) {
            std::vector<std::string> mountOptions;
            if (flags & hdix::kHDIXAttachNoBrowse)
                mountOptions.push_back("nobrowse");
            if (flags & hdix::kHDIXAttachReadOnly)
                mountOptions.push_back("rdonly");
            if (auto told = disk::backend()->addAttachedImage({ attached.bsdName, volumeName, attached.mountPoint, mountOptions }); !told)
                log().error("the disk world did not record %{public}s: %{public}@", attached.bsdName, told.error());
        },
            [](const std::string& bsdName) {
                if (auto told = disk::backend()->removeAttachedImage(bsdName); !told)
                    log().error("the disk world did not forget %{public}s: %{public}@", bsdName, told.error());
            } });
    }
    process->m_controller = IOHDIXController::withImages(process->m_images.get());
    if (!process->m_controller || !process->m_controller->attach(IOService::getServiceRoot()))
        return posixError(DarwinErrno::kEIO, "the disk-image controller cannot be published");
    process->m_controller->registerService();
    process->m_keyboards = IOHIDKeyboardController::controller();
    if (!process->m_keyboards || !process->m_keyboards->attach(IOService::getServiceRoot()))
        return posixError(DarwinErrno::kEIO, "the keyboard controller cannot be published");
    process->m_keyboards->registerService();
    return process;
}

KernelProcess::~KernelProcess()
{
    stop();
}

void KernelProcess::stop()
{
    // No program reaches the kernel any more, so no image is attached while the images go.
    if (m_bridge) {
        m_bridge->stop();
        m_bridge.reset();
    }
    // The images' volumes are mounted inside the boot volume, and their files lie on it.
    if (m_images) {
        m_images->detachAll();
        m_images.reset();
    }
    if (m_keyboards) {
        m_keyboards->detachAll();
        m_keyboards->terminate();
        m_keyboards->release();
        m_keyboards = nullptr;
    }
    if (m_controller) {
        m_controller->terminate();
        m_controller->release();
        m_controller = nullptr;
    }
    // The further volumes are mounted inside the boot volume.
    for (auto it = m_volumes.rbegin(); it != m_volumes.rend(); ++it) {
        MountedVolume& v = **it;
        if (auto r = v.server->unmount(); !r)
            log().error("unmounting %{public}s failed: %{public}@", v.bsdName, r.error());
        v.server.reset();
        if (auto r = v.volume->close(); !r)
            log().error("writing the headers of %{public}s failed: %{public}@", v.bsdName, r.error());
        v.volume.reset();
        v.device.reset();
    }
    m_volumes.clear();
    if (m_server) {
        if (auto r = m_server->unmount(); !r)
            log().error("unmounting the boot volume failed: %{public}@", r.error());
        m_server.reset();
    }
    if (m_volume) {
        if (auto r = m_volume->close(); !r)
            log().error("writing the boot volume's headers failed: %{public}@", r.error());
        m_volume.reset();
    }
    m_device.reset();
    if (m_kernel) {
        m_kernel->shutdown();
        m_kernel.reset();
    }
}

} // namespace qsx::kerneld
