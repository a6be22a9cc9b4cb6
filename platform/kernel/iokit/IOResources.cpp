/*
 * Creates the resource service: resources() allocates and initializes it, and init() sets the
 * fixed name once the base init has succeeded.
 */
#include "platform/kernel/iokit/IOResources.h"

OSDefineMetaClassAndStructors(IOResources, IOService);

IOResources* IOResources::resources()
{
    auto* made = OSTypeAlloc(IOResources);
    if (made && !made->init()) {
        made->release();
        return nullptr;
    }
    return made;
}

bool IOResources::init(OSDictionary* dictionary)
{
    if (!IOService::init(dictionary))
        return false;
    setName("IOResources");
    return true;
}
