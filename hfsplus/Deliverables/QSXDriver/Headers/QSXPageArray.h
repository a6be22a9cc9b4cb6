#pragma once
// Tables of fixed-size entries kept in page-aligned kernel memory: zeroed when made, and grown by
// copying into a larger allocation so a failed growth leaves the table as it was.
#include "platform/kernel/libkern/Memory.h"

#include <cstring>

// `capacity` zeroed entries starting on a page, or null.
template <typename Entry>
Entry* QSXAllocatePageArray(UInt64 capacity)
{
    auto* entries = static_cast<Entry*>(IOMallocAligned(capacity * sizeof(Entry), PAGE_SIZE));
    if (entries)
        std::memset(entries, 0, capacity * sizeof(Entry));
    return entries;
}

// `capacity` entries holding the first `count` of `old`, which is freed (it took `oldBytes`); null
// when memory is short, `old` then untouched.
template <typename Entry>
Entry* QSXGrowPageArray(Entry* old, UInt64 oldBytes, UInt64 count, UInt64 capacity)
{
    Entry* grown = QSXAllocatePageArray<Entry>(capacity);
    if (!grown)
        return nullptr;
    std::memcpy(grown, old, count * sizeof(Entry));
    IOFreeAligned(old, oldBytes);
    return grown;
}
