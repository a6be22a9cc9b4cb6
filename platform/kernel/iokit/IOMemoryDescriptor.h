#pragma once
// Memory descriptors: how a transfer's memory is named between the layers of the storage stack.
//
// Every descriptor here describes one contiguous range of this process's memory. A plain descriptor
// wraps memory its creator owns (withAddress); a buffer descriptor owns a page-aligned allocation
// (withCapacity); a sub-descriptor is a window [offset, offset + length) on a parent, which it keeps
// retained, so that a request can be cut into pieces that each go to a different place on the disk.
//
// The direction says which way the data moves: kIODirectionIn from the device into memory (a read),
// kIODirectionOut from memory to the device (a write). prepare() and complete() bracket the time the
// memory is in use by I/O; they nest, and a sub-descriptor prepares its parent with itself.
// readBytes() copies out of the described memory and writeBytes() into it; both clamp to the
// descriptor's length and return the number of bytes copied.
#include "platform/kernel/libkern/Memory.h"
#include "platform/kernel/libkern/OSObject.h"

#include <atomic>
#include <functional>

// Plain integer constants, so that a direction and option flags combine with | as kernel code does.
typedef UInt32 IODirection;
inline constexpr IODirection kIODirectionNone = 0x0;
inline constexpr IODirection kIODirectionIn = 0x1;  // device → memory
inline constexpr IODirection kIODirectionOut = 0x2; // memory → device
inline constexpr IODirection kIODirectionOutIn = kIODirectionOut | kIODirectionIn;
inline constexpr IODirection kIODirectionInOut = kIODirectionIn | kIODirectionOut;

inline constexpr IOOptionBits kIOMemoryDirectionMask = 0x00000007;
inline constexpr IOOptionBits kIOMemoryThreadSafe = 0x00100000;

class IOMemoryDescriptor;
namespace qsx::kernel {
UInt32 prepareCount(const IOMemoryDescriptor* descriptor);
}

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor);

public:
    // Null when address is null or length is 0.
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount length, IODirection direction);

    virtual IOByteCount getLength() const;
    virtual IODirection getDirection() const;

    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);

    // Copies from the described memory at `offset` into `bytes`.
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length);
    // Copies `bytes` into the described memory at `offset`.
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);
    // The described memory itself at `offset`, for a transfer that moves `length` bytes in place; null
    // when they do not all lie inside the descriptor.
    void* getBytesNoCopy(IOByteCount offset, IOByteCount length);

protected:
    virtual bool initWithAddress(void* address, IOByteCount length, IODirection direction);

    UInt8* m_address = nullptr;
    IOByteCount m_length = 0;
    IODirection m_direction = kIODirectionNone;
    std::atomic<UInt32> m_prepareCount { 0 };

    friend class IOSubMemoryDescriptor;
    friend UInt32 qsx::kernel::prepareCount(const IOMemoryDescriptor*);
};

// Memory the descriptor owns: `capacity` bytes, page-aligned, zero-filled; the length is the capacity.
class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor);

public:
    // Null when capacity is 0 or the allocation fails.
    static IOBufferMemoryDescriptor* withCapacity(vm_size_t capacity, IODirection direction, bool contiguous = false);

    void* getBytesNoCopy();
    using IOMemoryDescriptor::getBytesNoCopy;
    vm_size_t getCapacity() const;

protected:
    void free() override;

private:
    vm_size_t m_capacity = 0;
};

// A window on a parent descriptor. The parent stays retained for the sub-descriptor's life.
class IOSubMemoryDescriptor : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IOSubMemoryDescriptor);

public:
    // `options` holds the direction (kIOMemoryDirectionMask) and flags such as kIOMemoryThreadSafe.
    // Null when the parent is null, the window does not lie inside it, or creation is made to fail
    // (qsx::kernel::setSubRangeFailure).
    static IOSubMemoryDescriptor* withSubRange(IOMemoryDescriptor* of, IOByteCount offset, IOByteCount length,
        IOOptionBits options);

    IOReturn prepare(IODirection forDirection = kIODirectionNone) override;
    IOReturn complete(IODirection forDirection = kIODirectionNone) override;

    IOMemoryDescriptor* getParent() const { return m_parent; }

protected:
    void free() override;

private:
    IOMemoryDescriptor* m_parent = nullptr;
};

namespace qsx::kernel {

// Makes IOSubMemoryDescriptor::withSubRange fail whenever `fails` answers true for the requested window
// (the driver's paths for a failed sub-descriptor are tested with it); an empty function clears it.
void setSubRangeFailure(std::function<bool(IOByteCount offset, IOByteCount length)> fails);

// How many prepare() calls on the descriptor are not yet balanced by complete(): tests check that a
// request leaves none behind.
UInt32 prepareCount(const IOMemoryDescriptor* descriptor);

} // namespace qsx::kernel
