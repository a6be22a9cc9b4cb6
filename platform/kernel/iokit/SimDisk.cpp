// The disk device the boot harness uses while the storage stack provides none: a plain service with a
// disk device's properties. The storage stack's own definition of createDiskDevice replaces this one
// when it is linked into the library (this one is weak).
#include "platform/kernel/iokit/SimDisk.h"

#include "platform/core/Files.h"
#include "platform/kernel/iokit/IOMatching.h"

namespace qsx::kernel {

__attribute__((weak)) IOService* createDiskDevice(const DiskDescription& disk)
{
    auto image = files::status(files::HostPath { disk.imagePath });
    if (!image || image->type != files::FileType::Regular)
        return nullptr;
    auto* device = OSTypeAlloc(IOService);
    if (!device->init()) {
        device->release();
        return nullptr;
    }
    device->setName("QSXSimDisk");
    OSDictionary* protocol = OSDictionary::withCapacity(2);
    OSString* interconnect = OSString::withCString(disk.interconnect.c_str());
    OSString* location = OSString::withCString(disk.interconnectLocation.c_str());
    protocol->setObject("Physical Interconnect", interconnect);
    protocol->setObject("Physical Interconnect Location", location);
    interconnect->release();
    location->release();
    device->setProperty("Protocol Characteristics", protocol);
    protocol->release();
    device->setProperty("Removable", disk.removable);
    if (!disk.devicePath.empty())
        device->setProperty(kDevicePathKey, disk.devicePath.c_str());
    return device;
}

} // namespace qsx::kernel
