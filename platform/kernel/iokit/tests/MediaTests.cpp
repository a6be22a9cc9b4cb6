// A media's rules: who may open it how, which requests it refuses, and what its trims reach.
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

namespace {

// Adds four distinct clients to the partitioned disk. A media tells its openers apart by the
// client object passed in, so access conflicts need several of them.
class MediaTest : public PartitionedDiskTest {
protected:
    void SetUp() override
    {
        PartitionedDiskTest::SetUp();
        // Iterates by reference to the pointer, otherwise the new clients would go into a copy and
        // the array would stay null.
        for (auto*& client : m_clients)
            client = newClient();
    }

    IOService* m_clients[4] {};
};

TEST_F(MediaTest, ReadersShareAMediaAndOnlyOneWriterHoldsIt)
{
    enum Op { Open, Close };
    struct Step {
        Op op;
        int client;
        IOStorageAccess access;
        bool granted;
    };
    // The rows are one continuous sequence, so changing or moving one alters what the later ones
    // should give. Client 2 holds the write access until it reopens as a reader, client 3 then
    // takes it and closes, and that lets client 1 upgrade. The last two rows show that an access
    // of none, or the bare value 0x02, is no valid way to open.
    const Step steps[] = {
        { Open, 0, kIOStorageAccessReader, true },
        { Open, 1, kIOStorageAccessReader, true },
        { Open, 2, kIOStorageAccessReaderWriter, true }, // readers do not stand in a writer's way
        { Open, 3, kIOStorageAccessReaderWriter, false }, // a second writer is refused
        { Open, 0, kIOStorageAccessReaderWriter, false }, // also as an upgrade of a reader
        { Open, 2, kIOStorageAccessReaderWriter, true }, // the writer may open again
        { Open, 3, kIOStorageAccessReader, true },
        { Open, 2, kIOStorageAccessReader, true }, // the writer steps down to reading
        { Open, 3, kIOStorageAccessReaderWriter, true }, // so another may write
        { Close, 3, 0, true },
        { Open, 1, kIOStorageAccessReaderWriter, true },
        { Open, 0, kIOStorageAccessNone, false },
        { Open, 0, 0x02, false },
    };
    int n = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        IOService* client = m_clients[step.client];
        if (step.op == Close) {
            // close() reports nothing, so its effect is checked through isOpen() and the row's
            // granted value is not used.
            m_partition->close(client);
            EXPECT_FALSE(m_partition->isOpen(client));
            continue;
        }
        EXPECT_EQ(m_partition->open(client, 0, step.access), step.granted);
    }
    // Client 0 was refused an upgrade and two invalid opens, but keeps the reader access it got in
    // the first step: a refused open leaves the earlier one in place.
    EXPECT_TRUE(m_partition->isOpen(m_clients[0]));
    EXPECT_TRUE(m_partition->isOpen());
    // Client 3 already closed in the sequence, so this also closes a client that has nothing open.
    for (auto* client : m_clients)
        m_partition->close(client);
    EXPECT_FALSE(m_partition->isOpen());
    // The partitions of one disk are opened apart from each other.
    EXPECT_TRUE(m_partition->open(m_clients[0], 0, kIOStorageAccessReaderWriter));
    EXPECT_TRUE(media("disk0s3")->open(m_clients[1], 0, kIOStorageAccessReaderWriter));
}

TEST_F(MediaTest, RequestsOutsideTheMediaOrNotInWholeBlocksAreRefused)
{
    const UInt64 size = m_partition->getSize();
    struct Case {
        UInt64 offset;
        UInt64 length;
        IOReturn expected;
    };
    // The wrapping case starts 512 bytes below 2^64, so adding 1024 gives 512, which a plain
    // comparison of the sum with the size would accept. The second row ends exactly at the media's
    // size and is allowed. For alignment, offset and length are each checked: 512 + 1000 fails on
    // the length although it starts on a block.
    const Case cases[] = {
        { 0, 512, kIOReturnSuccess },
        { size - 4096, 4096, kIOReturnSuccess },
        { size, 512, kIOReturnBadArgument },
        { size - 512, 1024, kIOReturnBadArgument },
        { UINT64_MAX - 511, 1024, kIOReturnBadArgument }, // offset + length wraps
        { 100, 512, kIOReturnNotAligned },
        { 512, 100, kIOReturnNotAligned },
        { 512, 1000, kIOReturnNotAligned },
    };
    for (const bool isWrite : { false, true }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(isWrite ? "write " : "read ") + std::to_string(c.offset) + "+" + std::to_string(c.length));
            // Sized by the case, so the descriptor's length is the length of the request.
            std::vector<UInt8> bytes(c.length, 0x77);
            IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(),
                isWrite ? kIODirectionOut : kIODirectionIn);
            // A refusal is reported through the completion as well, not by a return value, and the
            // completion must be called exactly once. The descriptor is released only after the
            // wait, since the request may use it until then.
            const Outcome outcome = waitForRequest(m_clock, [&](IOStorageCompletion* completion) {
                if (isWrite)
                    m_partition->write(m_clients[0], c.offset, descriptor, nullptr, completion);
                else
                    m_partition->read(m_clients[0], c.offset, descriptor, nullptr, completion);
            });
            descriptor->release();
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(outcome.status, c.expected);
            // A refused request moves nothing, not even the part that would have fitted, such as
            // the first 512 bytes of the one across the end.
            EXPECT_EQ(outcome.actual, c.expected == kIOReturnSuccess ? c.length : 0);
        }
    }
    // Nothing refused reached the disk: the bytes next to the partition are as they were.
    const UInt64 end = m_partition->getBase() + size;
    EXPECT_EQ(readImage(m_disk.path, end, 4096), patternBytes(end, 4096));
}

// The direction is seen from memory: out means memory to device, which suits a write, and in suits
// a read. The three descriptors share one buffer, so a transfer that should not happen would show
// either in the buffer or on the disk.
TEST_F(MediaTest, ADescriptorGoingTheWrongWayIsRefused)
{
    std::vector<UInt8> bytes(512, 0x33);
    UInt64 actual = 0;
    IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionOut);
    IOMemoryDescriptor* in = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
    IOMemoryDescriptor* both = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionInOut);
    EXPECT_EQ(m_partition->read(m_clients[0], 0, out, nullptr, &actual), kIOReturnBadArgument);
    EXPECT_EQ(bytes, std::vector<UInt8>(512, 0x33));
    EXPECT_EQ(m_partition->write(m_clients[0], 0, in, nullptr, &actual), kIOReturnBadArgument);
    EXPECT_EQ(readImage(m_disk.path, m_partition->getBase(), 512), patternBytes(m_partition->getBase(), 512));
    // A descriptor that allows both ways goes the way of the request.
    EXPECT_EQ(m_partition->write(m_clients[0], 0, both, nullptr, &actual), kIOReturnSuccess);
    EXPECT_EQ(readImage(m_disk.path, m_partition->getBase(), 512), std::vector<UInt8>(512, 0x33));
    // Clears the buffer so that the 0x33 bytes found after the read can only have come from the
    // disk.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_EQ(m_partition->read(m_clients[0], 0, both, nullptr, &actual), kIOReturnSuccess);
    EXPECT_EQ(bytes, std::vector<UInt8>(512, 0x33));
    out->release();
    in->release();
    both->release();
}

TEST_F(MediaTest, TrimsReachTheDiskAtThePartitionsOffsetAndAreLogged)
{
    const UInt64 base = m_partition->getBase();
    // Offsets are relative to the partition; the log holds disk offsets, so 65536 appears as base
    // + 65536.
    IOStorageExtent extents[] = { { 0, 4096 }, { 65536, 512 } };
    EXPECT_EQ(m_partition->unmap(m_clients[0], extents, 2), kIOReturnSuccess);
    EXPECT_EQ(m_device->trimLog(), (std::vector<DiskTrim> { { base, 4096 }, { base + 65536, 512 } }));
    // The extents themselves are the caller's and stay as given.
    EXPECT_EQ(extents[1].byteStart, 65536u);

    // The first extent alone would be fine. The second starts at the end of the media, and that
    // refuses the whole call.
    IOStorageExtent outside[] = { { 0, 512 }, { m_partition->getSize(), 512 } };
    EXPECT_EQ(m_partition->unmap(m_clients[0], outside, 2), kIOReturnBadArgument);
    IOStorageExtent unaligned { 100, 512 };
    EXPECT_EQ(m_partition->unmap(m_clients[0], &unaligned, 1), kIOReturnNotAligned);
    // The fault covers the first 512 of the 1024 bytes trimmed below. As with reads and writes,
    // its place is given as a disk offset.
    m_device->injectFault(DiskFaultKind::Trim, base + 8192, 512, kIOReturnIOError);
    IOStorageExtent failing { 8192, 1024 };
    EXPECT_EQ(m_partition->unmap(m_clients[0], &failing, 1), kIOReturnIOError);
    // Still just the two entries from the first call: neither the refused calls nor the failed one
    // added to the log, not even the valid first extent of the refused pair.
    EXPECT_EQ(m_device->trimLog().size(), 2u);
    EXPECT_EQ(readImage(m_disk.path, base, 4096), patternBytes(base, 4096)); // a trim leaves the bytes
}

TEST_F(MediaTest, AReadOnlyDiskRefusesWritersWritesAndTrims)
{
    const TestDisk disk = makeDisk(imagePath("ro.img"), 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    DiskImageConfig config;
    config.imagePath = disk.path;
    // Read-only is set on the disk image, and the partition found on it has to take that over.
    config.writable = false;
    attachDisk(config);
    IOMedia* partition = media("disk1s2");
    ASSERT_NE(partition, nullptr);
    EXPECT_FALSE(partition->isWritable());
    // OSBoolean values are shared single objects, so comparing pointers is enough.
    EXPECT_EQ(partition->getProperty("Writable"), kOSBooleanFalse);
    EXPECT_FALSE(partition->open(m_clients[0], 0, kIOStorageAccessReaderWriter));
    EXPECT_TRUE(partition->open(m_clients[0], 0, kIOStorageAccessReader));

    std::vector<UInt8> bytes(512, 0x11);
    IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionOut);
    // Starts at 1 so that a 0 afterwards shows the refused write did store a count.
    UInt64 actual = 1;
    EXPECT_EQ(partition->write(m_clients[0], 0, out, nullptr, &actual), kIOReturnNotWritable);
    EXPECT_EQ(actual, 0u);
    out->release();
    IOStorageExtent extent { 0, 512 };
    // The client has the partition open as a reader at this point, and the extent is aligned and
    // in range, so the disk being read-only is what refuses the trim.
    EXPECT_EQ(partition->unmap(m_clients[0], &extent, 1), kIOReturnNotWritable);
    EXPECT_EQ(readImage(disk.path, partition->getBase(), 512), patternBytes(partition->getBase(), 512));
}

} // namespace
