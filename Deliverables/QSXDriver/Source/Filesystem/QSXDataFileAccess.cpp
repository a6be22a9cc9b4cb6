// The catalog walk by path on raw media.
#include "QSXDataFileAccess.h"

// Creating an object and reading volume bytes answer kIOReturnUnsupported, and the accessors
// describe no file: record type, IDs and size are zero and the extent pointer is null. The class
// builds on com_tessarilQSX_MediaDriverDirectIO, whose free() completes the teardown.
OSDefineMetaClassAndStructors(com_tessarilQSX_DataFileAccess, com_tessarilQSX_MediaDriverDirectIO);

int CaseSensitiveCatalogKeyCompare(const void*, const void*) { return 0; }
int CompareExtendedCatalogKeys(const void*, const void*) { return 0; }

com_tessarilQSX_DataFileAccess* com_tessarilQSX_DataFileAccess::instance(IOMedia*, const UInt16*, UInt32, UInt16, UInt32, IOReturn* result)
{
    // The result pointer is optional; without it the null return alone tells the caller that no
    // object was made.
    if (result)
        *result = kIOReturnUnsupported;
    return nullptr;
}
IOReturn com_tessarilQSX_DataFileAccess::init(IOMedia*, const UInt16*, UInt32, UInt16, UInt32) { return kIOReturnUnsupported; }
UInt32 com_tessarilQSX_DataFileAccess::dataForkBlocksToFind() { return 0; }
IOReturn com_tessarilQSX_DataFileAccess::sourceFileFound() { return kIOReturnSuccess; }
UInt16 com_tessarilQSX_DataFileAccess::getRecordType() const { return 0; }
UInt32 com_tessarilQSX_DataFileAccess::getFolderID() const { return 0; }
UInt32 com_tessarilQSX_DataFileAccess::getFileID() const { return 0; }
UInt64 com_tessarilQSX_DataFileAccess::getDataForkLogicalSize() const { return 0; }
// Callers must test for null before they index the extents.
const QSXExtentDescriptor* com_tessarilQSX_DataFileAccess::getDataForkExtents() const { return nullptr; }
void com_tessarilQSX_DataFileAccess::free() { com_tessarilQSX_MediaDriverDirectIO::free(); }
IOReturn com_tessarilQSX_DataFileAccess::readVolumeBytes(UInt64, void*, UInt32) { return kIOReturnUnsupported; }
