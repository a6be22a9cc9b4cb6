#pragma once
// The personality that binds the freeze driver to block storage devices, as the kext's Info.plist
// declares it. Tests and benchmarks add it to the catalogue before they attach a disk.
#include "platform/kernel/iokit/tests/TestPersonality.h"

namespace qsx::driver::testing {

using qsx::kernel::testing::blockStoragePersonality;

// A new personality of the driver, with its user-client class; the caller releases it.
inline OSDictionary* driverPersonality()
{
    OSDictionary* personality = blockStoragePersonality("com_tessaril_driver_QSXDriver");
    OSString* userClient = OSString::withCString("com_tessaril_driver_QSXClient");
    personality->setObject(kIOUserClientClassKey, userClient);
    userClient->release();
    return personality;
}

} // namespace qsx::driver::testing
