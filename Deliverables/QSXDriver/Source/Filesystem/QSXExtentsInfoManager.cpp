// A file's extent list in page-sized blocks, and the iterator over its allocation blocks.
#include "QSXExtentsInfoManager.h"
#include "QSXDataFileExtentsAccess.h"

// The extent list and its iterator are separate OSObject classes whose factories return null.
// Failures take three forms: an IOReturn code from calls that add or allocate, a null pointer
// where an entry is asked for, and 0xFFFFFFFF where an index or a block number is asked for.
OSDefineMetaClassAndStructors(com_tessarilQSX_ExtentsInfoManager, OSObject);
OSDefineMetaClassAndStructors(com_tessarilQSX_ExtentsIterator, OSObject);

com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_ExtentsInfoManager::instance(UInt32) { return nullptr; }
com_tessarilQSX_ExtentsInfoManager* com_tessarilQSX_ExtentsInfoManager::instance(com_tessarilQSX_ExtentsInfoManager*) { return nullptr; }
bool com_tessarilQSX_ExtentsInfoManager::init() { return OSObject::init(); }
// The init() overloads report in opposite senses: the one without arguments returns a bool, where
// true is success, while those with an argument return an IOReturn, where zero is success. Testing
// one like the other turns the answer round.
IOReturn com_tessarilQSX_ExtentsInfoManager::init(UInt32) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_ExtentsInfoManager::init(com_tessarilQSX_ExtentsInfoManager*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_ExtentsInfoManager::addExtentsFromSource(com_tessarilQSX_ExtentsInfoManager*) { return kIOReturnUnsupported; }
IOReturn com_tessarilQSX_ExtentsInfoManager::addFileExtentsInfo(const QSXExtentDescriptor*, UInt64) { return kIOReturnUnsupported; }
FileExtentsInfo* com_tessarilQSX_ExtentsInfoManager::getNthFileExtentsInfo(UInt32) { return nullptr; }
// The largest UInt32 marks a miss because 0 would be the index of a first entry.
UInt32 com_tessarilQSX_ExtentsInfoManager::getExtentIndex(const FileExtentsInfo*) { return 0xFFFFFFFF; }
UInt32 com_tessarilQSX_ExtentsInfoManager::getNthAllocationBlock(UInt32) { return 0xFFFFFFFF; }
bool com_tessarilQSX_ExtentsInfoManager::isEqual(com_tessarilQSX_ExtentsInfoManager*, com_tessarilQSX_ExtentsInfoManager*) { return false; }
void com_tessarilQSX_ExtentsInfoManager::reset() { }
// OSObject::free() gives back the object's storage, so it has to be the last step; no member may
// be touched after it.
void com_tessarilQSX_ExtentsInfoManager::free() { OSObject::free(); }
FileExtentsInfo* com_tessarilQSX_ExtentsInfoManager::allocateFileExtentsInfo(UInt64) { return nullptr; }
IOReturn com_tessarilQSX_ExtentsInfoManager::allocateExtentsBlock() { return kIOReturnUnsupported; }
void com_tessarilQSX_ExtentsInfoManager::deallocateExtentsBlock(FileExtentsInfoBlock**) { }

com_tessarilQSX_ExtentsIterator* com_tessarilQSX_ExtentsIterator::instance(com_tessarilQSX_ExtentsInfoManager*) { return nullptr; }
com_tessarilQSX_ExtentsIterator* com_tessarilQSX_ExtentsIterator::instance(com_tessarilQSX_DataFileExtentsAccess*) { return nullptr; }
bool com_tessarilQSX_ExtentsIterator::init() { return OSObject::init(); }
IOReturn com_tessarilQSX_ExtentsIterator::init(com_tessarilQSX_ExtentsInfoManager*) { return kIOReturnUnsupported; }
void com_tessarilQSX_ExtentsIterator::reset() { }
// The iterator answers 0, not the 0xFFFFFFFF of getNthAllocationBlock(), so a test written for one
// does not fit the other.
UInt32 com_tessarilQSX_ExtentsIterator::getNextAllocationBlock() { return 0; }
void com_tessarilQSX_ExtentsIterator::free() { OSObject::free(); }
