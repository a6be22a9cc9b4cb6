#pragma once
// The byte ranges of one disk that are frozen in this start, and inside them the extents that stay
// thawed because they hold Keepvault images.
#include "platform/kernel/libkern/IOReturn.h"
#include "platform/kernel/libkern/LibKern.h"

#include <cstdint>

struct QSXRange {
    UInt64 start;
    UInt64 end; // excluded
};

// An extent given as offset and length (getThawed's input and output).
struct QSXExtent {
    UInt64 offset;
    UInt64 length;
};

// Page size / 16: the growth step of the thawed extents.
extern UInt32 kIncrementSize;

// UTF-16 names of the Keepvault search, terminator included where the name has one.
extern const UInt16 keepvaultFolder[];
extern const UInt32 keepvaultFolderBytes;
extern const UInt16 globalKeepvaultFileName[]; // 28 bytes
extern const UInt16 fileExt[];                 // ".dmg", 4 units, no terminator

// By the low byte of each unit. unicharToChar terminates its output (`out` holds count + 1 chars);
// charToUniChar stops at the first zero char or after `mostUnits` units.
void unicharToChar(const UInt16* units, UInt32 count, char* out);
void charToUniChar(const char* chars, UInt32 mostUnits, UInt16* out, UInt32* outCount);

class FreezeMeTbl {
public:
    explicit FreezeMeTbl(bool frozen);
    ~FreezeMeTbl();
    FreezeMeTbl(const FreezeMeTbl&) = delete;
    FreezeMeTbl& operator=(const FreezeMeTbl&) = delete;

    // Kept sorted by start; beyond the page-sized capacity a range is refused (false).
    bool markFrozen(UInt64 start, UInt64 end);
    // False when the extent could not be stored.
    bool markThawed(UInt64 start, UInt64 end);
    bool isFrozen(UInt64 offset) const;
    // The parts of the extents outside every frozen range, allocated with IOMalloc (count * 16 bytes;
    // none for count 0). kIOReturnNoMemory when a non-empty result cannot be allocated.
    IOReturn getThawed(const QSXExtent* extents, UInt32 extentCount, QSXExtent** result, UInt32* resultCount) const;

    bool frozen() const { return m_frozen != 0; }
    UInt32 frozenCount() const { return m_frozenCount; }
    UInt32 frozenCapacity() const { return m_frozenCapacity; }
    const QSXRange* frozenRanges() const { return m_frozenRanges; }
    UInt32 thawedCount() const { return m_thawedCount; }
    const QSXRange* thawedExtents() const { return m_thawed; }

private:
    QSXRange* m_frozenRanges = nullptr;
    UInt32 m_frozenCount = 0;
    UInt32 m_frozenCapacity = 0;
    QSXRange* m_thawed = nullptr;
    UInt32 m_thawedCount = 0;
    UInt32 m_thawedCapacity = 0;
    UInt8 m_frozen = 0;
};
