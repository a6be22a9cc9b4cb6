// One recognised HFS+ volume.
#include "QSXAppleStorageHFSPlus.h"

// No volume header is accepted: initialisation answers false and the factory returns null, which
// callers must check for.
OSDefineMetaClassAndStructors(com_tessaril_driver_AppleStorageHFSPlus, OSObject);

com_tessaril_driver_AppleStorageHFSPlus* com_tessaril_driver_AppleStorageHFSPlus::withVolumeHeader(const UInt8*, IOMedia*, UInt64) { return nullptr; }
bool com_tessaril_driver_AppleStorageHFSPlus::initWithVolumeHeader(const UInt8*, IOMedia*, UInt64) { return false; }
