// Frozen ranges and thawed Keepvault extents of one disk.
#include "QSXFreezeMeTbl.h"

// The name constants and conversions sit beside a table that keeps one flag for its disk; marking
// a range and querying an offset both answer false.
UInt32 kIncrementSize = 256;
const UInt16 keepvaultFolder[] = { 0 };
// Counts bytes, not characters; divide by sizeof(UInt16) for characters.
const UInt32 keepvaultFolderBytes = sizeof(keepvaultFolder);
const UInt16 globalKeepvaultFileName[] = { 0 };
// There is no terminator, so the length must come from the array: 4 characters, 8 bytes.
const UInt16 fileExt[] = { '.', 'd', 'm', 'g' };

void unicharToChar(const UInt16*, UInt32, char* out) { out[0] = 0; }
void charToUniChar(const char*, UInt32, UInt16*, UInt32* outCount) { *outCount = 0; }

FreezeMeTbl::FreezeMeTbl(bool frozen) : m_frozen(frozen) { }
FreezeMeTbl::~FreezeMeTbl() = default;
bool FreezeMeTbl::markFrozen(UInt64, UInt64) { return false; }
bool FreezeMeTbl::markThawed(UInt64, UInt64) { return false; }
bool FreezeMeTbl::isFrozen(UInt64) const { return false; }
IOReturn FreezeMeTbl::getThawed(const QSXExtent*, UInt32, QSXExtent**, UInt32*) const { return kIOReturnUnsupported; }
