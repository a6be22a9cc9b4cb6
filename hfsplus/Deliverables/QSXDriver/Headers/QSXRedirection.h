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

class RDTVector {
public:
    static constexpr UInt32 kInitialCapacity = 262144;
    static constexpr UInt32 kGrowthStep = 32768;

    RDTVector();
    ~RDTVector();
    RDTVector(const RDTVector&) = delete;
    RDTVector& operator=(const RDTVector&) = delete;

    // An entry adjacent to a neighbour in both home and redirected offsets extends that neighbour.
    // kIOReturnBadArgument for an empty entry or one overlapping an entry already there;
    // kIOReturnNoMemory without an array or when growing fails.
    IOReturn Add(const RDTEntry& entry);
    // Index of the lowest entry overlapping [offset, offset + length), or -1.
    SInt64 existsInRange(UInt64 offset, UInt64 length) const;
    // Cuts the range into consecutive pieces (allocated here with IOMalloc, count * sizeof).
    // kIOReturnBadArgument for an empty range or one past the end of the address space;
    // kIOReturnNoMemory when the array cannot be allocated.
    IOReturn GetRedirectionArray(UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* pieceCount) const;

    UInt32 count() const { return m_count; }
    UInt32 capacity() const { return m_capacity; }
    const RDTEntry* entries() const { return m_entries; }

private:
    void insert(const RDTEntry& entry);
    // Index of the first entry whose home offset is greater than `home` (m_count when none).
    UInt32 firstAbove(UInt64 home) const;

    UInt32 m_count = 0;
    UInt32 m_capacity = 0;
    bool m_constructed = false;
    RDTEntry* m_entries = nullptr;
    UInt64 m_allocationSize = 0;
    void* m_allocation = nullptr;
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
