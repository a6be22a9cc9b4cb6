#pragma once
// The kernel of an HFS+ machine as its kerneld process runs it: boots the simulated kernel over the
// machine's disks, serves the user-client bridge, and mounts the boot volume (the HFS+ partition, read
// and written through the driver chain above it) on the machine's file-system folder.
//
// The machine is described by ROOT/state/machine.plist: "Disks" (array of {"Image", "Removable",
// "Interconnect", "Location", "DevicePath"}), "BootArgs" (a string), "Kexts" (host paths of bundles),
// "Volumes" (array of {"BSDName", "Name"}: the further internal HFS+ partitions).
//
// The boot partition is the media whose "BSD Name" is the "rd" boot argument; without one, the first
// partition whose "Content" is the HFS+ GPT type. It is opened as the writer of that media, so no
// other client of the kernel can write under the mounted volume.
//
// Once the boot volume is mounted, each further volume is mounted the same way (found by its BSD name,
// opened as the writer of that media, checked when it was not cleanly unmounted) at
// ROOT/fs/Volumes/<Name>; one that cannot be is logged and left out. With `diskWorld`, what became of
// each is written to the machine's disk records (DiskHost::recordKernelMount), so that the boot records
// only the volumes the kernel mounted. Then the disk-image controller (IOHDIXController.h) is
// published, through which hdiutil attaches images stored on the machine's volumes (DiskImages.h);
// with `diskWorld`, every attach and detach is told to platformd's disk world (DiskBackend.h). A
// failure to write or tell the disk world is only logged.
//
// Errors of start(): NSPOSIXErrorDomain, Darwin numbers: ENOENT (no machine description, no boot
// partition found in time), EINVAL (a malformed description), EBUSY (the boot media has a writer
// already), EIO (what the partition holds is not a volume), and the errors of SimKernel::boot,
// UserClientBridge::listen and FuseServer::mount. Nothing is left running on error.
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/kernel/iokit/SimKernel.h"

#include <memory>
#include <string>
#include <vector>

namespace qsx::hfs {
class FuseServer;
class Volume;
}

namespace qsx::kernel {
class IOMediaBlockDevice;
class UserClientBridge;
}

class IOHDIXController;
class IOHIDKeyboardController;

namespace qsx::kerneld {

class DiskImages;

// The kernel's view of a machine description (the property list's contents); EINVAL when a key has
// the wrong kind or a disk has no "Image".
Result<kernel::SimKernelDescription> kernelDescription(const Value& machinePlist);

struct KernelProcessOptions {
    std::string machineRoot;  // ROOT: ROOT/state/machine.plist is read, ROOT/fs is the mount point
    std::string bridgeSocket; // where the user-client bridge listens (made mode 0666)
    bool diskWorld = false;
};

class KernelProcess {
public:
    static Result<std::unique_ptr<KernelProcess>> start(const KernelProcessOptions& options);
    ~KernelProcess(); // stop()
    KernelProcess(const KernelProcess&) = delete;
    KernelProcess& operator=(const KernelProcess&) = delete;

    // Stops the bridge, detaches every disk image (forcibly), unmounts the volume (detaching it when it
    // is busy), writes its headers, closes the media and shuts the kernel down. Idempotent.
    void stop();

    // The BSD name of the mounted boot partition ("disk0s2").
    const std::string& bootDevice() const { return m_bootDevice; }

private:
    KernelProcess() = default;

    std::unique_ptr<kernel::SimKernel> m_kernel;
    std::unique_ptr<kernel::UserClientBridge> m_bridge;
    std::unique_ptr<kernel::IOMediaBlockDevice> m_device;
    std::unique_ptr<hfs::Volume> m_volume;
    std::unique_ptr<hfs::FuseServer> m_server;
    // The further internal volumes, mounted below the boot volume.
    struct MountedVolume;
    std::vector<std::unique_ptr<MountedVolume>> m_volumes;
    std::unique_ptr<DiskImages> m_images;
    IOHDIXController* m_controller = nullptr; // retained
    IOHIDKeyboardController* m_keyboards = nullptr; // retained: `machine keyboard` plugs keyboards in here
    std::string m_bootDevice;
};

} // namespace qsx::kerneld
