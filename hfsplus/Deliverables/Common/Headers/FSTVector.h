#pragma once
// The free-space table of one driver instance: extents of blocks that were free on its frozen volumes
// when it started, handed out largest first to redirected writes. Lives in memory only.
#include <cstdint>

struct freeSpaceTable {
    std::uint64_t start;  // byte offset on the disk
    std::uint64_t length; // bytes; 0 marks an empty entry
};

class FSTVector {
public:
    static constexpr std::uint64_t kGrowthStep = 32768;

    explicit FSTVector(std::uint64_t limit);
    ~FSTVector();
    FSTVector(const FSTVector&) = delete;
    FSTVector& operator=(const FSTVector&) = delete;

    // kIOReturnNoMemory without an allocation, at the limit, or when growing fails.
    int Add(const freeSpaceTable& entry);
    // Longest first (BSD heapsort); refreshes the cached first length.
    void Sort();
    // Pieces covering `bytes`, allocated here (the caller frees them with IOFree(count * 16)).
    // kIOReturnNoSpace when the table holds too little or the request would need more than 65535
    // pieces, kIOReturnNoMemory when the piece array cannot be allocated, kIOReturnBadArgument for 0
    // bytes; on failure no entry is consumed (a sort may have reordered them).
    int ConsumeFreeSpace(std::uint64_t bytes, freeSpaceTable** pieces, std::uint16_t* pieceCount);

    std::uint64_t count() const { return m_count; }
    std::uint64_t limit() const { return m_limit; }
    std::uint64_t capacity() const { return m_capacity; }
    std::uint64_t totalFree() const { return m_totalFree; }
    std::uint64_t firstLength() const { return m_firstLength; }
    const freeSpaceTable* entries() const { return m_allocation; }

private:
    std::uint64_t m_count = 0;
    std::uint64_t m_limit = 0;
    std::uint64_t m_capacity = 0;
    std::uint64_t m_allocationSize = 0;
    freeSpaceTable* m_allocation = nullptr;
    std::uint64_t m_totalFree = 0;
    std::uint64_t m_firstLength = 0;
};
