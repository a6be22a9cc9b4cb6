// Synchronous I/O on one media, below the freeze when our driver is on the disk.
#include "QSXMediaDriverDirectIO.h"

// No media is opened: the factory returns null, open() answers false, and transfers in both
// directions answer kIOReturnUnsupported.
OSDefineMetaClassAndStructors(com_tessarilQSX_MediaDriverDirectIO, OSObject);

com_tessarilQSX_MediaDriverDirectIO* com_tessarilQSX_MediaDriverDirectIO::instance(IOMedia*, IOReturn* result)
{
    // A caller that does not want the code may pass null.
    if (result)
        *result = kIOReturnUnsupported;
    return nullptr;
}
IOReturn com_tessarilQSX_MediaDriverDirectIO::read(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_MediaDriverDirectIO::write(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
bool com_tessarilQSX_MediaDriverDirectIO::open(IOService*, IOOptionBits, IOStorageAccess) { return false; }
void com_tessarilQSX_MediaDriverDirectIO::close(IOService*, IOOptionBits) { }
IOReturn com_tessarilQSX_MediaDriverDirectIO::init(IOMedia*) { return kIOReturnUnsupported; }
// This ends in OSObject::free(), which gives back the storage, so a subclass must drop its own
// members before it calls here.
void com_tessarilQSX_MediaDriverDirectIO::free() { OSObject::free(); }
