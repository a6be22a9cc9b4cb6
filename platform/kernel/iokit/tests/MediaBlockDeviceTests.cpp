// A media as the HFS+ code's block device: bytes round-trip through the driver chain, and the
// kernel's answers become the device contract's errors.
#include "platform/kernel/iokit/IOMediaBlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"

using namespace qsx::kernel;
using qsx::DarwinErrno;
using namespace qsx::kernel::testing;

namespace {

using MediaBlockDeviceTest = PartitionedDiskTest;

// Checks each transfer twice, through the device and in the image file itself. Agreement through
// the device alone would not show a wrong partition offset, since the same mistake in read and
// write cancels out.
TEST_F(MediaBlockDeviceTest, BytesRoundTripAndLandAtThePartitionsPlaceOnTheDisk)
{
    auto device = IOMediaBlockDevice::open(m_partition, true);
    ASSERT_TRUE(device.ok());
    EXPECT_EQ((*device)->size(), m_partition->getSize());
    std::vector<UInt8> data(8192);
    // The cast keeps the low eight bits: byte 0 is 5, byte 1 is 18, and byte 20 is 265 - 256 = 9.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<UInt8>(i * 13 + 5);
    ASSERT_TRUE((*device)->write(4096, data.data(), data.size()).ok());
    // The image file is read below without going through the kernel, so the data is flushed first.
    ASSERT_TRUE((*device)->flush().ok());
    std::vector<UInt8> back(data.size());
    ASSERT_TRUE((*device)->read(4096, back.data(), back.size()).ok());
    EXPECT_EQ(back, data);
    EXPECT_EQ(readImage(m_disk.path, m_partition->getBase() + 4096, data.size()), data);
    // The last block ends exactly at the media's size, which is still in range. It was not written
    // here, so it must hold the pattern of its position on the disk. Only the first 512 bytes of
    // the buffer belong to this read.
    const UInt64 last = m_partition->getSize() - 512;
    ASSERT_TRUE((*device)->read(last, back.data(), 512).ok());
    EXPECT_EQ(std::vector<UInt8>(back.begin(), back.begin() + 512), patternBytes(m_partition->getBase() + last, 512));

    // Closing the device closes the media for it.
    EXPECT_TRUE(m_partition->isOpen());
    // Destroys the device held inside the result, not just the result's view of it.
    device->reset();
    EXPECT_FALSE(m_partition->isOpen());
}

TEST_F(MediaBlockDeviceTest, FailuresBecomeTheDeviceContractsErrors)
{
    auto writer = IOMediaBlockDevice::open(m_partition, true);
    ASSERT_TRUE(writer.ok());
    auto reader = IOMediaBlockDevice::open(m_partition, false);
    ASSERT_TRUE(reader.ok());
    const UInt64 size = m_partition->getSize();
    const UInt64 base = m_partition->getBase();
    // Faults are placed by disk offset, hence the added base, while the cases below use offsets
    // within the partition. Read and write faults are separate, so the two at 65536 do not disturb
    // each other.
    m_device->injectFault(DiskFaultKind::Read, base + 65536, 512, kIOReturnIOError);
    m_device->injectFault(DiskFaultKind::Write, base + 65536, 512, kIOReturnNoSpace);
    m_device->injectFault(DiskFaultKind::Write, base + 131072, 512, kIOReturnNotReady);

    struct Case {
        const char* name;
        hfs::BlockDevice* device;
        bool isWrite;
        UInt64 offset;
        size_t length;
        DarwinErrno expected;
    };
    // The offsets sit just past a limit. The read of 1024 bytes at 65024 starts in a good block
    // and runs into the failing one at 65536, so a partly good transfer is still an error. The
    // write across the end stops 512 bytes too late. kIOReturnNotReady has no error of its own in
    // this table and comes out as kEIO.
    const Case cases[] = {
        { "past the end", writer->get(), false, size, 512, DarwinErrno::kEINVAL },
        { "across the end", writer->get(), true, size - 512, 1024, DarwinErrno::kEINVAL },
        { "unaligned offset", writer->get(), false, 100, 512, DarwinErrno::kEINVAL },
        { "unaligned length", writer->get(), true, 0, 100, DarwinErrno::kEINVAL },
        { "written while opened to read", reader->get(), true, 0, 512, DarwinErrno::kEROFS },
        { "a failing sector", reader->get(), false, 65536 - 512, 1024, DarwinErrno::kEIO },
        { "no room for the write", writer->get(), true, 65536, 512, DarwinErrno::kENOSPC },
        { "any other failure of a write", writer->get(), true, 131072, 4096, DarwinErrno::kEIO },
    };
    // Must be at least as long as the longest case, 4096 bytes.
    std::vector<UInt8> bytes(4096, 0x99);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.isWrite ? c.device->write(c.offset, bytes.data(), c.length)
                                      : c.device->read(c.offset, bytes.data(), c.length);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(isPosixError(result.error(), c.expected)) << result.error().code;
    }
    // Two refused writes were aimed at offset 0, one through the reader and one of 100 bytes;
    // neither may have changed the first block.
    EXPECT_EQ(readImage(m_disk.path, base, 512), patternBytes(base, 512));
}

TEST_F(MediaBlockDeviceTest, ASecondWriterCannotOpenTheMedia)
{
    auto first = IOMediaBlockDevice::open(m_partition, true);
    ASSERT_TRUE(first.ok());
    auto second = IOMediaBlockDevice::open(m_partition, true);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(isPosixError(second.error(), DarwinErrno::kEBUSY));
    // This device is a temporary and closes at the end of the statement. A reader is let in while
    // the writer is still open.
    EXPECT_TRUE(IOMediaBlockDevice::open(m_partition, false).ok());
    // Gives up the write access, without which the next open for writing would also report kEBUSY.
    first->reset();
    EXPECT_TRUE(IOMediaBlockDevice::open(m_partition, true).ok());
    EXPECT_FALSE(IOMediaBlockDevice::open(nullptr, false).ok());
}

TEST_F(MediaBlockDeviceTest, AVolumeMadeThroughTheStackIsTheVolumeOnTheDisk)
{
    // The fixture's disk is disk0, so this second image comes up as disk1 and its third partition
    // as disk1s3.
    const TestDisk disk = makeDisk(imagePath("hfs.img"), 8 * 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
    DiskImageConfig config;
    config.imagePath = disk.path;
    attachDisk(config);
    IOMedia* partition = media("disk1s3");
    ASSERT_NE(partition, nullptr);
    std::vector<UInt8> content(10000);
    // Repeats after 251 bytes, which does not divide the block size: byte 512 is 10, not 0, so
    // swapped or shifted blocks show. The length, 10000, is no multiple of 512 either, so the file
    // ends inside a block.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<UInt8>(i % 251);
    {
        // The volume works on a reference to the device, so it is declared after it and destroyed
        // before it. The block closes both before the image is opened directly.
        auto device = IOMediaBlockDevice::open(partition, true);
        ASSERT_TRUE(device.ok());
        ASSERT_TRUE(hfs::format(**device, {}).ok());
        auto volume = hfs::Volume::open(**device, true);
        ASSERT_TRUE(volume.ok());
        auto folder = (*volume)->createFolder(hfs::kRootFolderID, "Users", 0755, 0, 0);
        ASSERT_TRUE(folder.ok());
        auto file = (*volume)->createFile(folder->id, "notes.txt", 0644, 501, 20);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE((*volume)->write(file->id, 0, content.data(), content.size()).ok());
        ASSERT_TRUE((*volume)->flush().ok());
    }
    // The raw partition, read without the kernel, holds a sound volume with the file.
    auto raw = hfs::openImageFile(disk.path, false, partition->getBase(), partition->getSize());
    ASSERT_TRUE(raw.ok());
    // verify() returns a list of the problems it found, so an empty list means a consistent
    // volume.
    EXPECT_EQ(hfs::verify(**raw), std::vector<std::string> {});
    auto volume = hfs::Volume::open(**raw, false);
    ASSERT_TRUE(volume.ok());
    auto file = (*volume)->resolve("/Users/notes.txt");
    ASSERT_TRUE(file.ok());
    std::vector<UInt8> back(content.size());
    auto read = (*volume)->read(file->id, 0, back.data(), back.size());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, content.size());
    EXPECT_EQ(back, content);
    // Nothing outside the partition changed.
    const UInt64 before = partition->getBase() - 4096;
    // These are the 4096 bytes directly in front of the partition, where a write with too low an
    // offset would land.
    EXPECT_EQ(readImage(disk.path, before, 4096), patternBytes(before, 4096));
}

} // namespace
