// A file's whole extent list and transfers through it.
#include "QSXDataFileExtentsAccess.h"

// Building the extent list and moving data through it, in either direction, answer
// kIOReturnUnsupported. Reference counting and teardown are passed to
// com_tessarilQSX_DataFileAccess, so an object of this class lives and dies by the rules of its
// base.
OSDefineMetaClassAndStructors(com_tessarilQSX_DataFileExtentsAccess, com_tessarilQSX_DataFileAccess);

com_tessarilQSX_DataFileExtentsAccess* com_tessarilQSX_DataFileExtentsAccess::instance(IOMedia*, const UInt16*, UInt32, UInt16, UInt32, bool, IOReturn* result)
{
    // Passing null for the result is allowed; the caller then learns of the failure but not its
    // code.
    if (result)
        *result = kIOReturnUnsupported;
    return nullptr;
}
void com_tessarilQSX_DataFileExtentsAccess::release() const { com_tessarilQSX_DataFileAccess::release(); }
// The base class answers kIOReturnSuccess in its version of this method, so the two classes end
// differently for the same call.
IOReturn com_tessarilQSX_DataFileExtentsAccess::sourceFileFound() { return kIOReturnUnsupported; }
// The last argument is not written, so a caller must check the status before it reads a value from
// there.
IOReturn com_tessarilQSX_DataFileExtentsAccess::readDataFromExtents(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::writeDataToExtents(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
// The member is handed out without an added reference; whoever keeps it longer than this object
// must retain it.
com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_DataFileExtentsAccess::getExtentsInfoManager() { return extents; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::init(IOMedia*, const UInt16*, UInt32, UInt16, UInt32, bool) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::addExtent(const QSXExtentDescriptor*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::readAllocationBlock(IOService*, UInt32, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::writeAllocationBlock(IOService*, UInt32, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
void com_tessarilQSX_DataFileExtentsAccess::free() { com_tessarilQSX_DataFileAccess::free(); }
IOReturn com_tessarilQSX_DataFileExtentsAccess::getFileExtents() { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::findOverflowExtentsBTreeSearch(UInt32) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_DataFileExtentsAccess::transferThroughExtents(bool, IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, UInt64*) { return kIOReturnUnsupported; }
