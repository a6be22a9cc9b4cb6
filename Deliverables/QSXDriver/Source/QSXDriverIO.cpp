// Redirected I/O.
#include "QSXDriver.h"

// Reads, writes and unmaps go to IOBlockStorageDriver with their arguments unchanged, so they keep
// the byte positions asked for and the base class takes care of completion. The redirection calls
// are not on this path and answer kIOReturnUnsupported.
void com_tessaril_driver_QSXDriver::read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    IOBlockStorageDriver::read(client, byteStart, buffer, attributes, completion);
}
void com_tessaril_driver_QSXDriver::write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes, IOStorageCompletion* completion)
{
    // The qualified name bypasses virtual dispatch; a plain write() with these arguments would
    // enter this method again without end.
    IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
}
// Unlike the two transfers, this call has no completion: its outcome is the return value.
IOReturn com_tessaril_driver_QSXDriver::unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options)
{
    return IOBlockStorageDriver::unmap(client, extents, extentsCount, options);
}
// Neither the array pointer nor the count is written, so callers must check the status first.
IOReturn com_tessaril_driver_QSXDriver::getRedirectionArrayForBytes(UInt64, UInt64, RedirectionTable**, UInt32*) { return kIOReturnUnsupported; }
IOReturn com_tessaril_driver_QSXDriver::createRedirectionArrayForBytes(UInt64, UInt64, RedirectionTable**, UInt32*) { return kIOReturnUnsupported; }
IOReturn com_tessaril_driver_QSXDriver::redirectIOAsync(IOService*, UInt64, IOMemoryDescriptor*, IOStorageAttributes*, IOStorageCompletion*, RedirectionTable*, UInt32) { return kIOReturnUnsupported; }
void com_tessaril_driver_QSXDriver::executeIOAsync(QSXContextAsync*) { }
void com_tessaril_driver_QSXDriver::qsCompletionActionAsync(void*, void*, IOReturn, UInt64) { }
QSXContextAsync* com_tessaril_driver_QSXDriver::allocateAsyncContext(UInt32) { return nullptr; }
void com_tessaril_driver_QSXDriver::disposeAsyncContext(QSXContextAsync*) { }
void com_tessaril_driver_QSXDriver::waitAtStartGate() { }
