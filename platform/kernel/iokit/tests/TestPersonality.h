#pragma once
// The personality a test's block storage driver is matched by, as a kext's Info.plist would declare it;
// kept free of the test framework so that benchmarks build with it too.
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/libkern/OSContainers.h"

namespace qsx::kernel::testing {

// A new personality of `className` above IOBlockStorageDevice, at a score that wins over the base
// driver; the caller releases it.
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

} // namespace qsx::kernel::testing
