/*
 * Implements descriptors as an address, a length and a direction over contiguous memory, with an
 * atomic count of outstanding prepares. The factories allocate an object and pass it through
 * initWithAddress(), which refuses null or empty memory. A sub-descriptor points straight into its
 * parent's memory, so both see the same bytes, and it forwards prepare and complete to the parent.
 * A mutex-guarded predicate, shared by the whole process, can make the creation of a sub-range
 * fail on request.
 */
#include "platform/kernel/iokit/IOMemoryDescriptor.h"

#include "platform/kernel/libkern/Memory.h"

#include <cstring>
#include <mutex>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject);
OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor);
OSDefineMetaClassAndStructors(IOSubMemoryDescriptor, IOMemoryDescriptor);

namespace {

std::mutex s_faultMutex;
std::function<bool(IOByteCount, IOByteCount)> s_subRangeFails;

bool subRangeShouldFail(IOByteCount offset, IOByteCount length)
{
    // Copied under the lock, so setSubRangeFailure() can replace the predicate on another thread
    // while this copy is still running.
    std::function<bool(IOByteCount, IOByteCount)> fails;
    {
        std::lock_guard lock(s_faultMutex);
        fails = s_subRangeFails;
    }
    // Called outside the lock: a test's predicate may count or block as it likes.
    return fails && fails(offset, length);
}

} // namespace

namespace qsx::kernel {

void setSubRangeFailure(std::function<bool(IOByteCount offset, IOByteCount length)> fails)
{
    std::lock_guard lock(s_faultMutex);
    s_subRangeFails = std::move(fails);
}

UInt32 prepareCount(const IOMemoryDescriptor* descriptor)
{
    return descriptor ? descriptor->m_prepareCount.load() : 0;
}

} // namespace qsx::kernel

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length, IODirection direction)
{
    auto* md = OSTypeAlloc(IOMemoryDescriptor);
    if (md && !md->initWithAddress(address, length, direction)) {
        md->release();
        return nullptr;
    }
    return md;
}

bool IOMemoryDescriptor::initWithAddress(void* address, IOByteCount length, IODirection direction)
{
    if (!OSObject::init() || !address || length == 0)
        return false;
    m_address = static_cast<UInt8*>(address);
    m_length = length;
    // Flags outside the mask are dropped: kIOMemoryThreadSafe | kIODirectionOut, 0x00100002, is
    // stored as 2.
    m_direction = direction & kIOMemoryDirectionMask;
    return true;
}

IOByteCount IOMemoryDescriptor::getLength() const { return m_length; }

IODirection IOMemoryDescriptor::getDirection() const { return m_direction; }

IOReturn IOMemoryDescriptor::prepare(IODirection)
{
    m_prepareCount.fetch_add(1);
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection)
{
    // An unbalanced complete() is the caller's bug; the count must not wrap and hide the next one.
    UInt32 count = m_prepareCount.load();
    // A failed exchange reloads count, so the loop ends either with one taken off and count still
    // holding the value before it, or with count at 0. From 1 the stored count falls to 0 and the
    // call succeeds; from 0 nothing changes and the answer is kIOReturnNotReady.
    while (count > 0 && !m_prepareCount.compare_exchange_weak(count, count - 1)) { }
    return count > 0 ? kIOReturnSuccess : kIOReturnNotReady;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length)
{
    if (!bytes || offset >= m_length)
        return 0;
    // Clamped, not refused: asking for 100 bytes at offset 480 of a 512-byte descriptor copies 32.
    const IOByteCount n = std::min<IOByteCount>(length, m_length - offset);
    std::memcpy(bytes, m_address + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length)
{
    if (!bytes || offset >= m_length)
        return 0;
    const IOByteCount n = std::min<IOByteCount>(length, m_length - offset);
    std::memcpy(m_address + offset, bytes, n);
    return n;
}

void* IOMemoryDescriptor::getBytesNoCopy(IOByteCount offset, IOByteCount length)
{
    // A range that does not fit is refused here, not clamped, because the caller gets a bare
    // pointer and no count. An offset equal to the length passes only with length 0.
    if (offset > m_length || length > m_length - offset)
        return nullptr;
    return m_address + offset;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withCapacity(vm_size_t capacity, IODirection direction, bool)
{
    if (capacity == 0)
        return nullptr;
    auto* md = OSTypeAlloc(IOBufferMemoryDescriptor);
    if (!md)
        return nullptr;
    // Rounded up to whole pages, as the kernel allocates them; the length stays the capacity asked for.
    const vm_size_t allocation = (capacity + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    // With a PAGE_SIZE of 4096, a capacity of 5000 allocates 8192 bytes.
    void* memory = IOMallocAligned(allocation, PAGE_SIZE);
    if (!memory) {
        md->release();
        return nullptr;
    }
    std::memset(memory, 0, allocation);
    md->m_capacity = allocation;
    if (!md->initWithAddress(memory, capacity, direction)) {
        md->release();
        return nullptr;
    }
    return md;
}

void* IOBufferMemoryDescriptor::getBytesNoCopy() { return m_address; }

// Reports the size asked for; m_capacity holds the page-rounded size, which free() needs to give
// the memory back.
vm_size_t IOBufferMemoryDescriptor::getCapacity() const { return m_length; }

void IOBufferMemoryDescriptor::free()
{
    if (m_capacity)
        IOFreeAligned(m_address, m_capacity);
    m_address = nullptr;
    m_capacity = 0;
    IOMemoryDescriptor::free();
}

IOSubMemoryDescriptor* IOSubMemoryDescriptor::withSubRange(IOMemoryDescriptor* of, IOByteCount offset,
    IOByteCount length, IOOptionBits options)
{
    if (!of || length == 0 || offset > of->getLength() || length > of->getLength() - offset)
        return nullptr;
    if (subRangeShouldFail(offset, length))
        return nullptr;
    auto* md = OSTypeAlloc(IOSubMemoryDescriptor);
    if (!md)
        return nullptr;
    if (!md->initWithAddress(of->m_address + offset, length, options & kIOMemoryDirectionMask)) {
        md->release();
        return nullptr;
    }
    of->retain();
    md->m_parent = of;
    return md;
}

// The parent goes first, and the window's own count rises only if that succeeded, so a failed
// prepare leaves nothing to balance here.
IOReturn IOSubMemoryDescriptor::prepare(IODirection forDirection)
{
    const IOReturn status = m_parent->prepare(forDirection);
    if (status == kIOReturnSuccess)
        IOMemoryDescriptor::prepare(forDirection);
    return status;
}

// The window's own count is checked first. A surplus complete() stops there with kIOReturnNotReady
// and does not use up a prepare that another window holds on the same parent.
IOReturn IOSubMemoryDescriptor::complete(IODirection forDirection)
{
    const IOReturn status = IOMemoryDescriptor::complete(forDirection);
    if (status == kIOReturnSuccess)
        m_parent->complete(forDirection);
    return status;
}

void IOSubMemoryDescriptor::free()
{
    // Still null when initialisation failed, since the parent is retained only after it.
    if (m_parent)
        m_parent->release();
    m_parent = nullptr;
    IOMemoryDescriptor::free();
}
