#pragma once
// The personality that binds the freeze driver (or a test's subclass of it) to block storage devices,
// as the kext's Info.plist declares it. Tests and benchmarks add it to the catalogue before they attach
// a disk; kept free of the test framework so that benchmarks include it too.
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/libkern/OSContainers.h"

namespace qsx::driver::testing {

// A new personality of `className` above IOBlockStorageDevice at the kext's probe score; the caller
// releases it.
inline OSDictionary* blockStoragePersonality(const char* className)
{
    OSDictionary* personality = OSDictionary::withCapacity(3);
    auto put = [personality](const char* key, OSObject* value) {
        personality->setObject(key, value);
        value->release();
    };
    put(kIOClassKey, OSString::withCString(className));
    put(kIOProviderClassKey, OSString::withCString("IOBlockStorageDevice"));
    put(kIOProbeScoreKey, OSNumber::withNumber(1000, 32));
    return personality;
}

inline OSDictionary* driverPersonality() { return blockStoragePersonality("com_tessaril_driver_QSXDriver"); }

} // namespace qsx::driver::testing
