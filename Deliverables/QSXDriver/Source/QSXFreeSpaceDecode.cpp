// Allocation bitmap bytes -> free extents.
#include "QSXAppleStorageHFSPlus.h"

void com_tessaril_driver_AppleStorageHFSPlus::decodeImage8Bit(FSTVector*, const UInt8*, UInt64, UInt64*, UInt64*, UInt64*) const { }
