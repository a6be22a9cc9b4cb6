// Memory descriptors: the windows a request is cut into, owned buffers, directions and the
// prepare/complete bracket.
#include "platform/kernel/iokit/IOMemoryDescriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

using namespace qsx::kernel;

namespace {

// Each window is checked for whether it may exist at all, then for its length, direction and first
// byte. Later steps write through a window, nest one in another and check which object holds a
// reference to the parent.
TEST(StorageMemoryTest, SubRangesAreWindowsOnTheirParentOrNothing)
{
    std::vector<UInt8> memory(8192);
    // Byte i holds i modulo 256, so the bytes read through a window can be checked against its
    // offset.
    std::iota(memory.begin(), memory.end(), 0);
    IOMemoryDescriptor* parent = IOMemoryDescriptor::withAddress(memory.data(), memory.size(), kIODirectionOut);
    ASSERT_NE(parent, nullptr);

    struct Case {
        IOByteCount offset;
        IOByteCount length;
        bool made;
    };
    // A window may end exactly at the parent's end, as 8191 + 1 does, but not one byte later, as
    // 4096 + 4097 = 8193 would. UINT64_MAX - 10 + 512 wraps to 501, which a plain check of the sum
    // against 8192 would let through.
    const Case cases[] = {
        { 0, 8192, true },
        { 512, 1024, true },
        { 8191, 1, true },
        { 8192, 1, false },
        { 4096, 4097, false },
        { 0, 0, false },
        { UINT64_MAX - 10, 512, false }, // offset + length wraps
        { 512, UINT64_MAX, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        // The parent was made for output, so the input direction can only come from these options.
        // The thread-safe flag passed with it must not appear in getDirection.
        IOSubMemoryDescriptor* sub = IOSubMemoryDescriptor::withSubRange(parent, c.offset, c.length,
            kIODirectionIn | kIOMemoryThreadSafe);
        ASSERT_EQ(sub != nullptr, c.made);
        if (!sub)
            continue;
        EXPECT_EQ(sub->getLength(), c.length);
        EXPECT_EQ(sub->getDirection(), kIODirectionIn); // from the options, not the parent
        UInt8 first = 0;
        EXPECT_EQ(sub->readBytes(0, &first, 1), 1u);
        EXPECT_EQ(first, memory[c.offset]);
        sub->release();
    }

    // Bytes written through a window land in the parent at the window's offset, clamped to it.
    IOSubMemoryDescriptor* window = IOSubMemoryDescriptor::withSubRange(parent, 1024, 512, kIODirectionIn);
    std::vector<UInt8> ones(600, 0xFF);
    // Only 256 bytes remain after offset 256 of the 512-byte window, so 256 of the 600 are
    // written, to parent bytes 1280 to 1535.
    EXPECT_EQ(window->writeBytes(256, ones.data(), ones.size()), 256u);
    EXPECT_EQ(memory[1024 + 255], static_cast<UInt8>(255));
    EXPECT_EQ(memory[1024 + 256], 0xFF);
    EXPECT_EQ(memory[1535], 0xFF);
    // This byte was 0 from the fill, so a write running one byte past the window would show here
    // as 0xFF.
    EXPECT_EQ(memory[1536], static_cast<UInt8>(1536));
    // An offset equal to the length is the end of the window: nothing is written and 0 is
    // returned.
    EXPECT_EQ(window->writeBytes(512, ones.data(), 1), 0u);

    // A window of a window is still a window on the same memory.
    IOSubMemoryDescriptor* inner = IOSubMemoryDescriptor::withSubRange(window, 256, 256, kIODirectionIn);
    ASSERT_NE(inner, nullptr);
    UInt8 byte = 0;
    // The offsets add up: byte 0 of the inner window is parent byte 1024 + 256 = 1280, the first
    // one overwritten above.
    inner->readBytes(0, &byte, 1);
    EXPECT_EQ(byte, 0xFF);

    // The parent outlives its last reference while a window holds it.
    const int retains = parent->getRetainCount();
    inner->release();
    window->release();
    // The count falls by one, not two, because the inner window holds the window it was cut from
    // and not the parent itself.
    EXPECT_EQ(parent->getRetainCount(), retains - 1);
    parent->release();
}

// The parent's count takes in its own prepare and one for each window, so it reaches 3. Completing
// both windows brings it back to 1, and the parent's own complete to 0.
TEST(StorageMemoryTest, PrepareOfAWindowPreparesItsParentAndCompletesBalance)
{
    std::vector<UInt8> memory(4096);
    IOMemoryDescriptor* parent = IOMemoryDescriptor::withAddress(memory.data(), memory.size(), kIODirectionIn);
    IOSubMemoryDescriptor* a = IOSubMemoryDescriptor::withSubRange(parent, 0, 2048, kIODirectionIn);
    IOSubMemoryDescriptor* b = IOSubMemoryDescriptor::withSubRange(parent, 2048, 2048, kIODirectionIn);
    EXPECT_EQ(parent->prepare(), kIOReturnSuccess);
    EXPECT_EQ(a->prepare(), kIOReturnSuccess);
    EXPECT_EQ(b->prepare(), kIOReturnSuccess);
    EXPECT_EQ(prepareCount(parent), 3u);
    EXPECT_EQ(a->complete(), kIOReturnSuccess);
    EXPECT_EQ(b->complete(), kIOReturnSuccess);
    EXPECT_EQ(prepareCount(parent), 1u);
    // A complete without a prepare is refused and leaves the parent's count alone.
    EXPECT_NE(a->complete(), kIOReturnSuccess);
    EXPECT_EQ(prepareCount(parent), 1u);
    EXPECT_EQ(parent->complete(), kIOReturnSuccess);
    EXPECT_EQ(prepareCount(parent), 0u);
    a->release();
    b->release();
    parent->release();
}

TEST(StorageMemoryTest, SubRangeCreationCanBeMadeToFail)
{
    std::vector<UInt8> memory(8192);
    IOMemoryDescriptor* parent = IOMemoryDescriptor::withAddress(memory.data(), memory.size(), kIODirectionOut);
    int asked = 0;
    // The hook is asked with the offset and length of each window, and returning true makes the
    // creation fail. Here only the window at 4096 is refused.
    setSubRangeFailure([&](IOByteCount offset, IOByteCount) {
        ++asked;
        return offset == 4096;
    });
    IOSubMemoryDescriptor* ok = IOSubMemoryDescriptor::withSubRange(parent, 0, 4096, kIODirectionOut | kIOMemoryThreadSafe);
    IOSubMemoryDescriptor* failed = IOSubMemoryDescriptor::withSubRange(parent, 4096, 4096, kIODirectionOut);
    // The hook applies to every window made and refers to a local variable, so it must be removed
    // before the test ends.
    setSubRangeFailure({});
    IOSubMemoryDescriptor* again = IOSubMemoryDescriptor::withSubRange(parent, 4096, 4096, kIODirectionOut);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(failed, nullptr);
    EXPECT_NE(again, nullptr);
    // Two calls were made with the hook in place. The third, for the same range as the failed one,
    // succeeds without asking it.
    EXPECT_EQ(asked, 2);
    ok->release();
    again->release();
    parent->release();
}

TEST(StorageMemoryTest, BufferDescriptorsOwnZeroedPageAlignedMemory)
{
    // The sizes include a single byte and 10000, which isn't a multiple of 512. The length must be
    // the capacity asked for, not a rounded one.
    for (const vm_size_t capacity : { vm_size_t(1), vm_size_t(512), vm_size_t(4096), vm_size_t(8192), vm_size_t(10000) }) {
        SCOPED_TRACE(capacity);
        IOBufferMemoryDescriptor* buffer = IOBufferMemoryDescriptor::withCapacity(capacity, kIODirectionIn);
        ASSERT_NE(buffer, nullptr);
        auto* bytes = static_cast<UInt8*>(buffer->getBytesNoCopy());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % PAGE_SIZE, 0u);
        EXPECT_EQ(buffer->getLength(), capacity);
        EXPECT_EQ(buffer->getDirection(), kIODirectionIn);
        EXPECT_EQ(std::count(bytes, bytes + capacity, 0), static_cast<long>(capacity));
        const UInt8 value = 0x42;
        // The last byte must be writable, and the change must show through the raw pointer, which
        // proves that both reach the same memory.
        EXPECT_EQ(buffer->writeBytes(capacity - 1, &value, 1), 1u);
        EXPECT_EQ(bytes[capacity - 1], value);
        buffer->release();
    }
    // A zero size or a null address gives no descriptor at all, so there is nothing to release
    // here.
    EXPECT_EQ(IOBufferMemoryDescriptor::withCapacity(0, kIODirectionIn), nullptr);
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 512, kIODirectionIn), nullptr);
    UInt8 byte = 0;
    EXPECT_EQ(IOMemoryDescriptor::withAddress(&byte, 0, kIODirectionIn), nullptr);
}

} // namespace
