/*
 * Narrows the inherited provider to an IOMedia, giving null for any other class.
 */
#include "platform/kernel/iokit/IOMediaBSDClient.h"

OSDefineMetaClassAndStructors(IOMediaBSDClient, IOService);

IOMedia* IOMediaBSDClient::getProvider() const
{
    return OSDynamicCast(IOMedia, IOService::getProvider());
}
