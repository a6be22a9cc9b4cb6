#pragma once
// One simulated disk, as the boot harness describes it to the storage stack.
#include "platform/kernel/iokit/IOService.h"

#include <cstdint>
#include <string>

namespace qsx::kernel {

struct DiskDescription {
    std::string imagePath;                       // host path of the disk image file
    bool removable = false;
    std::string interconnect = "SATA";           // "Physical Interconnect"
    std::string interconnectLocation = "Internal"; // "Physical Interconnect Location"
    std::string devicePath;                      // in the device tree, e.g. "/PCI0@0/SATA@1f,2/@0"
    uint32_t partitionDelayMs = 0;               // kernel time between two partition publications
};

// Defined by the storage stack: a new disk device service over the image (initialised, with its
// properties and kDevicePathKey set, not attached or registered), or null when the image cannot be
// opened. The boot harness attaches it to the service root and registers it. Until the storage stack is
// part of the library, a stand-in makes a plain IOService with the same properties.
IOService* createDiskDevice(const DiskDescription& disk);

} // namespace qsx::kernel
