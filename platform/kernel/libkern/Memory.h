#pragma once
// Kernel memory allocation, with a test control that makes allocations fail.
//
// IOMalloc and IOMallocAligned return null when the memory cannot be had (or a FailAllocations
// control says so); IOMalloc's memory is not zeroed, IOMallocZero's is. Free with the size given at
// allocation, through the matching function.
#include "platform/kernel/libkern/IOReturn.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif
#ifndef PAGE_MASK
#define PAGE_MASK (PAGE_SIZE - 1)
#endif

void* IOMalloc(vm_size_t size);
void* IOMallocZero(vm_size_t size);
void IOFree(void* address, vm_size_t size);
// `alignment` is rounded up to a power of two (at least the pointer size).
void* IOMallocAligned(vm_size_t size, vm_size_t alignment);
void IOFreeAligned(void* address, vm_size_t size);

namespace qsx::kernel {

// While one lives, kernel allocations (the functions above) fail as it says: the Nth allocation made
// after it was installed (counting from 1), and/or every allocation larger than a size. One at a time;
// the destructor restores normal allocation.
class FailAllocations {
public:
    struct Plan {
        std::optional<std::uint64_t> failNth;       // only this one fails
        std::optional<std::size_t> failAboveBytes;  // every allocation of more bytes fails
    };
    explicit FailAllocations(Plan plan);
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;

    // Allocations attempted since installation, and how many of them were made to fail.
    std::uint64_t attempts() const;
    std::uint64_t failures() const;
};

} // namespace qsx::kernel
