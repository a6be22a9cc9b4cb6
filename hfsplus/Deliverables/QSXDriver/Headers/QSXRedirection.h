#pragma once
// Where the writes of this start to frozen ranges went: home offset -> redirected offset, sorted by
// home offset, never overlapping. In memory only.
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/iokit/IOStorage.h"

struct RDTEntry {
    UInt64 home;
    UInt64 redirected;
    UInt64 length;
};

// One piece of a request.
struct RedirectionTable {
    UInt64 home;
    UInt64 redirected; // == home for a piece without a mapping
    UInt64 length;
    UInt8 isRedirected;
};

// The entries live in two sorted arrays: the main one, in page-aligned memory that grows in steps,
// and a small one of the latest insertions. A write to a new place inserts into the small array only;
// when it is full, or when the whole table is read out (entries()), it is merged into the main array in
// one pass. Moving the main array's tail on every insertion instead costs a time that grows with the
// table, and a long frozen start with many scattered writes makes it large. Lookups search both.
//
// Above each array sits a summary of it, brought up to date when the array changes: the home offset of
// every 16th entry, and of every 16th of those, up to a level of at most 16. A lookup reads one group
// of 16 keys per level, whose loads go out together, where a binary search over a large array waits
// for memory once per step: most of the array is out of the cache by the time the next request comes.
// Without memory for the main array's summary, that array is searched directly.
struct RDTSummary {
    static constexpr UInt32 kFanOut = 16;
    static constexpr UInt32 kMostLevels = 8; // 16^8 keys are more than a UInt32 counts

    // Level l is count[l] keys from keys + start[l]: level 0 takes every 16th entry, each further
    // level every 16th key of the one below. No levels: the entries are searched directly.
    UInt64* keys = nullptr;
    UInt32 levels = 0;
    UInt32 start[kMostLevels] = {};
    UInt32 count[kMostLevels] = {};
};

class RDTVector {
public:
    static constexpr UInt32 kInitialCapacity = 262144;
    static constexpr UInt32 kGrowthStep = 32768;
    static constexpr UInt32 kRecentCapacity = 1024;
    // The keys of a summary of a full array of the latest insertions.
    static constexpr UInt32 kRecentSummaryKeys
        = kRecentCapacity / RDTSummary::kFanOut + kRecentCapacity / (RDTSummary::kFanOut * RDTSummary::kFanOut);

    RDTVector();
    ~RDTVector();
    RDTVector(const RDTVector&) = delete;
    RDTVector& operator=(const RDTVector&) = delete;

    // An entry adjacent to a neighbour in both home and redirected offsets extends that neighbour.
    // kIOReturnBadArgument for an empty entry or one overlapping an entry already there;
    // kIOReturnNoMemory without an array or when growing fails.
    IOReturn Add(const RDTEntry& entry);
    // Index (in home order) of the lowest entry overlapping [offset, offset + length), or -1.
    SInt64 existsInRange(UInt64 offset, UInt64 length) const;
    // Cuts the range into consecutive pieces (allocated here with IOMalloc, count * sizeof).
    // kIOReturnBadArgument for an empty range or one past the end of the address space;
    // kIOReturnNoMemory when the array cannot be allocated.
    IOReturn GetRedirectionArray(UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* pieceCount) const;
    // The same cut into the caller's `room` pieces, for a request that usually needs one or two: the
    // number of pieces the range has (0 for an empty range or one past the end of the address space);
    // only the first `room` of them are stored.
    UInt64 cutInto(UInt64 offset, UInt64 length, RedirectionTable* out, UInt32 room) const;

    // Entries in use (both arrays) and the room of the main array, which holds them all once merged.
    UInt32 count() const { return m_count; }
    UInt32 capacity() const { return m_capacity; }
    // Every entry, sorted by home offset (the latest insertions are merged in first).
    const RDTEntry* entries() const;

private:
    void insert(const RDTEntry& entry);
    // The lowest entry overlapping [offset, end), or null.
    const RDTEntry* lowestOverlap(UInt64 offset, UInt64 end) const;
    // The entry with the greatest home offset not above `home`, and the one with the least above it.
    void neighbours(UInt64 home, RDTEntry** previous, RDTEntry** next);
    void remove(RDTEntry* entry);
    void mergeRecent() const;
    // Index (in the main array) of the first entry whose home offset is greater than `home`.
    UInt32 mainFirstAbove(UInt64 home) const;
    // The summary of the main array, built again whole.
    void rebuildSummary() const;

    UInt32 m_count = 0;
    UInt32 m_capacity = 0;
    bool m_constructed = false;
    RDTEntry* m_entries = nullptr;
    UInt64 m_allocationSize = 0;
    void* m_allocation = nullptr;
    mutable UInt32 m_mainCount = 0;
    mutable UInt32 m_recentCount = 0;
    RDTEntry m_recent[kRecentCapacity];
    // The summaries of both arrays; the main one's keys are allocated for a full main array (null
    // without memory), the latest insertions' are here.
    mutable RDTSummary m_mainSummary;
    mutable UInt64 m_mainSummaryRoom = 0; // keys
    mutable RDTSummary m_recentSummary;
    UInt64 m_recentKeys[kRecentSummaryKeys];
};

struct QSXSubRequest {
    UInt64 target;
    IOMemoryDescriptor* descriptor;
};

// One redirected request and its sub-requests.
struct QSXContextAsync {
    UInt64 allocationSize;
    volatile SInt32 completed;
    UInt32 subRequestCount;
    volatile SInt64 byteTotal;
    volatile SInt32 firstFailure; // the first failing sub-request's status wins
    IODirection direction;        // kIODirectionIn for a read, kIODirectionOut for a write
    IOService* client;
    IOMemoryDescriptor* callerBuffer;
    IOStorageCompletion callerCompletion;
    IOStorageCompletion ownCompletion;
    bool hasAttributes;
    IOStorageAttributes attributes;
    QSXSubRequest subRequests[];
};
