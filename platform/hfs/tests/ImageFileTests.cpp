/*
 * Checks file-backed block devices: creating an image, opening all or a window of it, and the
 * errors for requests that cannot be met. Each test starts from a fresh 64 KiB image filled with a
 * known pattern, and m_bytes holds what the file should contain. Tests that write through a window
 * compare the whole file with m_bytes afterwards, so a byte that lands outside the window is
 * caught as well as a wrong one inside it.
 */
#include "platform/hfs/BlockDevice.h"

#include "platform/core/Errors.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qsx::hfs {
namespace {

class ImageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        m_image = m_dir.path() + "/disk.img";
        ASSERT_TRUE(createImageFile(m_image, kSize).ok());
        // Every byte names its own position, so a read at the wrong place shows.
        int fd = ::open(m_image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> bytes(kSize);
        // i * 7 alone repeats every 256 bytes, which would hide a read that is off by 256. The i /
        // 251 term breaks that: byte 0 is 0, while byte 256 is 1792 + 1, which is 1 after
        // truncation.
        for (std::size_t i = 0; i < kSize; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(kSize));
        ::close(fd);
        m_bytes = bytes;
    }

    static constexpr std::size_t kSize = 64 * 1024;
    testing::TempDir m_dir;
    std::string m_image;
    std::vector<std::uint8_t> m_bytes;
};

TEST_F(ImageFileTest, CreateMakesASparseFileOfTheSizeAndTruncatesAnOldOne)
{
    const std::string path = m_dir.path() + "/big.img";
    // 4 GiB is one more than a 32-bit size can hold, so a size cut to 32 bits would show as 0.
    ASSERT_TRUE(createImageFile(path, 1ull << 32).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 1ull << 32);
    // st_blocks counts 512-byte units actually allocated. Under 1 MiB for a 4 GiB file means that
    // the space was not written out.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20);

    // SetUp left the pattern in this file, so reading zeros proves the old contents are gone. The
    // 0xAA fill below makes sure that the zeros come from the read and not from the buffer.
    ASSERT_TRUE(createImageFile(m_image, 4096).ok());
    auto device = openImageFile(m_image, false);
    ASSERT_TRUE(device.ok());
    std::vector<std::uint8_t> block(4096, 0xAA);
    ASSERT_TRUE((*device)->read(0, block.data(), block.size()).ok());
    EXPECT_EQ(block, std::vector<std::uint8_t>(4096, 0));

    auto missing = createImageFile(m_dir.path() + "/no/such/folder.img", 4096);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));
}

TEST_F(ImageFileTest, WindowsReadAndWriteTheirOwnBytesOnly)
{
    struct Case {
        std::uint64_t offset, length, expectedSize;
    };
    // A length of 0 means the rest of the file: from 4096 that is 65536 - 4096 = 61440 bytes. The
    // 1000+3000 window shows that neither end has to fall on a sector boundary.
    for (const Case& c : { Case { 0, 0, kSize }, Case { 4096, 0, kSize - 4096 }, Case { 1000, 3000, 3000 },
             Case { kSize - 512, 512, 512 } }) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        auto device = openImageFile(m_image, true, c.offset, c.length);
        ASSERT_TRUE(device.ok());
        EXPECT_EQ((*device)->size(), c.expectedSize);

        std::vector<std::uint8_t> all(c.expectedSize);
        ASSERT_TRUE((*device)->read(0, all.data(), all.size()).ok());
        EXPECT_TRUE(std::equal(all.begin(), all.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(c.offset)));

        // A write at the window's last byte lands there and nowhere else.
        const std::uint8_t marker = 0x5A ^ m_bytes[c.offset + c.expectedSize - 1];
        // The marker is the old byte XOR 0x5A, so it always differs from what was there and a lost
        // write cannot pass.
        ASSERT_TRUE((*device)->write(c.expectedSize - 1, &marker, 1).ok());
        ASSERT_TRUE((*device)->flush().ok());
        // The image is shared by all cases, so the expected bytes must follow each write or the
        // next case would compare against old contents.
        m_bytes[c.offset + c.expectedSize - 1] = marker;
        // A second device over the whole file sees the bytes on both sides of the window, which
        // the first one cannot reach.
        auto whole = openImageFile(m_image, false);
        ASSERT_TRUE(whole.ok());
        std::vector<std::uint8_t> file(kSize);
        ASSERT_TRUE((*whole)->read(0, file.data(), file.size()).ok());
        EXPECT_EQ(file, m_bytes);
    }
}

TEST_F(ImageFileTest, RefusesWindowsAndTransfersOutsideTheDevice)
{
    struct Window {
        std::uint64_t offset, length;
    };
    // The third window ends at 4096 + 61441 = 65537, one byte past the file. In the last two,
    // offset plus length wraps around 64 bits to 89, so a check that only compares the sum with
    // the file size would let them through.
    for (const Window& w : { Window { kSize + 1, 0 }, Window { 0, kSize + 1 }, Window { 4096, kSize - 4095 },
             Window { ~0ull - 10, 100 }, Window { 100, ~0ull - 10 } }) {
        SCOPED_TRACE(std::to_string(w.offset) + "+" + std::to_string(w.length));
        auto device = openImageFile(m_image, false, w.offset, w.length);
        ASSERT_FALSE(device.ok());
        EXPECT_TRUE(isPosixError(device.error(), DarwinErrno::kEINVAL));
    }
    auto missing = openImageFile(m_dir.path() + "/missing.img", false);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isPosixError(missing.error(), DarwinErrno::kENOENT));

    auto device = openImageFile(m_image, true, 4096, 8192);
    ASSERT_TRUE(device.ok());
    std::vector<std::uint8_t> buffer(8192);
    struct Transfer {
        std::uint64_t offset;
        std::size_t length;
    };
    // The window covers file bytes 4096 to 12287, so these transfers must be refused even where
    // the file itself has bytes. The last one wraps: ~0 + 2 is 1. The 8193-byte request is also
    // longer than the buffer, so the refusal has to come before any data is moved.
    for (const Transfer& t : { Transfer { 8192, 1 }, Transfer { 0, 8193 }, Transfer { 8191, 2 }, Transfer { ~0ull, 2 } }) {
        SCOPED_TRACE(std::to_string(t.offset) + "+" + std::to_string(t.length));
        auto r = (*device)->read(t.offset, buffer.data(), t.length);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL));
        auto w = (*device)->write(t.offset, buffer.data(), t.length);
        ASSERT_FALSE(w.ok());
        EXPECT_TRUE(isPosixError(w.error(), DarwinErrno::kEINVAL));
    }
    // The bytes around the window are untouched by the refused writes.
    auto whole = openImageFile(m_image, false);
    ASSERT_TRUE(whole.ok());
    std::vector<std::uint8_t> file(kSize);
    ASSERT_TRUE((*whole)->read(0, file.data(), file.size()).ok());
    EXPECT_EQ(file, m_bytes);
}

TEST_F(ImageFileTest, ReadOnlyRefusesWritesWithEROFS)
{
    auto device = openImageFile(m_image, false, 512, 0);
    ASSERT_TRUE(device.ok());
    const std::uint8_t byte = 1;
    auto w = (*device)->write(0, &byte, 1);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(isPosixError(w.error(), DarwinErrno::kEROFS));
    // Flushing is not a write: a read-only device must accept it.
    EXPECT_TRUE((*device)->flush().ok());

    // A file that shrank under an open device fails its reads instead of returning stale zeros.
    ASSERT_EQ(::truncate(m_image.c_str(), 1024), 0);
    std::vector<std::uint8_t> buffer(4096);
    // The window starts at 512, so this asks for file bytes 512 to 4607 when only 512 of them are
    // left. A short read inside the window is EIO, unlike the EINVAL of a request outside it.
    auto r = (*device)->read(0, buffer.data(), buffer.size());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kEIO));
}

TEST_F(ImageFileTest, ConcurrentWritersOfDistinctBlocksAllLand)
{
    auto device = openImageFile(m_image, true);
    ASSERT_TRUE(device.ok());
    constexpr int kThreads = 8;
    constexpr std::size_t kBlock = kSize / kThreads;
    std::vector<std::thread> threads;
    // Each thread fills its own 8192 bytes in 16 writes through the one shared device. The thread
    // number is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> block(512, static_cast<std::uint8_t>(t + 1));
            for (std::size_t off = 0; off < kBlock; off += 512)
                EXPECT_TRUE((*device)->write(t * kBlock + off, block.data(), block.size()).ok());
        });
    for (auto& t : threads)
        t.join();
    std::vector<std::uint8_t> file(kSize);
    ASSERT_TRUE((*device)->read(0, file.data(), file.size()).ok());
    // Thread t wrote t + 1, so byte 8192 must be 2. ASSERT stops at the first wrong byte instead
    // of printing up to 65536 failures.
    for (std::size_t i = 0; i < kSize; ++i)
        ASSERT_EQ(file[i], i / kBlock + 1) << "at " << i;
}

} // namespace
} // namespace qsx::hfs
