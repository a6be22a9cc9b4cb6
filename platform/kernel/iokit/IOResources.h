#pragma once
// IOResources: the one service on which the kernel and drivers publish named resources.
//
// IOService::publishResource(key, value) sets the property `key` on it; resourceMatching(key) (a
// dictionary with "IOProviderClass" = "IOResources" and "IOResourceMatch" = key) then matches it, and
// every waitForMatchingService waiting for it wakes. The value is any object: a driver publishes
// itself, and the kernel publishes the boot media as "boot-uuid-media". A reader gets the object back
// with getResourceService()->getProperty(key) (or from the service waitForMatchingService returned).
#include "platform/kernel/iokit/IOService.h"

class IOResources : public IOService {
    OSDeclareDefaultStructors(IOResources);

public:
    // A new, unattached IOResources named "IOResources" (the boot harness makes the one the kernel uses).
    static IOResources* resources();

    bool init(OSDictionary* dictionary = nullptr) override;
};
