/*
 * Resizes HFS+ volumes held in memory and checks that their files, structure and reported limits
 * come out right. One test takes a table of volumes through growing and shrinking, another
 * compares the device with a copy of its bytes after each refused size, and the last tries a
 * device without a volume. The helpers open a Volume of their own and let it go before they
 * return, because resize, resizeLimits and verify work on the device itself. Length changes in a
 * fixed order: the device first when growing, the volume first when shrinking.
 */
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;
constexpr std::uint64_t kMiB = 1 << 20;

// A device the size of a volume: grown before the volume grows, cut after it shrinks, as an image
// file is.
Result<void> resizeDevice(MemoryDevice& device, std::uint64_t size)
{
    // A size past the device's end is refused with EINVAL, so the room has to be there before the
    // volume is resized.
    if (size > device.size())
        device.bytes().resize(size, 0xA5); // what lies past the old end is not zeros on every disk
    auto resized = resize(device, size);
    // The tail goes only after a successful shrink: a refused one must leave the device at its
    // full length, with the volume's end still on it.
    if (resized && size < device.size())
        device.bytes().resize(size);
    return resized;
}

// Files whose contents tell them apart, by name.
using Files = std::map<std::string, std::string>;

// A failed ASSERT returns from this helper alone; the calling test goes on.
void writeFiles(MemoryDevice& device, const Files& files)
{
    auto volume = Volume::open(device, true);
    ASSERT_TRUE(volume.ok());
    for (const auto& [name, bytes] : files) {
        auto file = (*volume)->createFile(kRootFolderID, name, 0644, 501, 20);
        ASSERT_TRUE(file.ok()) << name;
        ASSERT_TRUE((*volume)->write(file->id, 0, bytes.data(), bytes.size()).ok()) << name;
    }
    // An explicit flush gives a late write error a result to show up in, which the object's end
    // could not.
    ASSERT_TRUE((*volume)->flush().ok());
}

// Checks the listed files only; other files on the volume go unnoticed.
void expectFiles(MemoryDevice& device, const Files& files)
{
    auto volume = Volume::open(device, false);
    ASSERT_TRUE(volume.ok());
    for (const auto& [name, bytes] : files) {
        auto file = (*volume)->resolve("/" + name);
        ASSERT_TRUE(file.ok()) << name;
        // The length comes from the volume, so a file that came back shorter or longer fails the
        // comparison.
        std::string read(file->size, '\0');
        ASSERT_TRUE((*volume)->read(file->id, 0, read.data(), read.size()).ok()) << name;
        EXPECT_TRUE(read == bytes) << name << " changed";
    }
}

// The cycle of 61 bytes divides no block size, so neighbouring blocks differ and a misplaced one
// shows: the second block starts 24 steps into the cycle with 512-byte blocks (512 % 61) and 9
// steps with 4096-byte ones.
std::string pattern(char seed, std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i % 61);
    return s;
}

TEST(VolumeResize, GrowsAndShrinksKeepingFilesAndASoundStructure)
{
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::uint64_t initial;
        Files files;        // written before the first resize
        Files filesGrown;   // written after it, so that they may lie in the new room
        // Sizes to go through in turn; 0 stands for the minimum the limits give at that point.
        std::vector<std::uint64_t> sizes;
    };
    // Sizes need not be whole blocks: with 4096-byte blocks, 2 MiB + 512 still makes 512 blocks,
    // and 4 MiB - 1536 makes 1023.
    const std::vector<Case> cases {
        { "grow by one sector", 4096, 2 * kMiB, { { "a", "alpha" } }, {}, { 2 * kMiB + 512 } },
        { "grow by one block", 4096, 2 * kMiB, { { "a", "alpha" } }, {}, { 2 * kMiB + 4096 } },
        // 512-byte blocks: the bitmap of 16 MiB needs four times the allocation file's one block.
        { "grow a lot, the bitmap's file with it", 512, 1 * kMiB, { { "a", pattern('a', 100000) } }, {}, { 16 * kMiB } },
        { "grow a lot with big blocks", 4096, 1 * kMiB, { { "a", "alpha" } }, {}, { 64 * kMiB } },
        { "shrink to the minimum", 4096, 8 * kMiB, { { "a", pattern('a', 300000) } }, {}, { 0 } },
        { "shrink to the minimum with 512-byte blocks", 512, 4 * kMiB, { { "a", pattern('b', 70000) } }, {}, { 0 } },
        { "shrink by less than a block", 4096, 4 * kMiB, {}, {}, { 4 * kMiB - 1536 } },
        { "grow, fill the new room, shrink to what is used", 4096, 2 * kMiB, { { "low", pattern('l', 500000) } },
            { { "high", pattern('h', 5 * kMiB) } }, { 12 * kMiB, 0 } },
        { "grow, then shrink back to where it began", 512, 1 * kMiB, { { "a", "alpha" } }, {}, { 16 * kMiB, 1 * kMiB } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryDevice device(c.initial);
        FormatOptions options;
        options.blockSize = c.blockSize;
        ASSERT_TRUE(format(device, options).ok());
        writeFiles(device, c.files);
        Files files = c.files;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::uint64_t size = c.sizes[i];
            if (size == 0) {
                auto limits = resizeLimits(device);
                ASSERT_TRUE(limits.ok());
                size = limits->minimum;
                // Without this a minimum equal to the present size would pass while shrinking
                // nothing.
                EXPECT_LT(size, device.size());
            }
            auto resized = resizeDevice(device, size);
            ASSERT_TRUE(resized.ok()) << "to " << size << ": " << resized.error().localizedDescription();
            EXPECT_EQ(verify(device), std::vector<std::string> {}) << "at " << size;
            // Added after the first resize only, so a second one has to cope with them: 5 MiB of
            // "high" cannot fit in the first 2 MiB, and the shrink must keep it.
            if (i == 0) {
                writeFiles(device, c.filesGrown);
                files.insert(c.filesGrown.begin(), c.filesGrown.end());
            }
            auto volume = Volume::open(device, false);
            ASSERT_TRUE(volume.ok());
            EXPECT_EQ((*volume)->statistics().totalBlocks, size / c.blockSize);
            auto limits = resizeLimits(device);
            ASSERT_TRUE(limits.ok());
            // The limits report the size in bytes as asked for, including a tail too short for a
            // block.
            EXPECT_EQ(limits->current, size);
        }
        expectFiles(device, files);
        // A volume shrunk to its minimum has no room left: grown again, it takes new files in the room
        // it gained.
        ASSERT_TRUE(resizeDevice(device, device.size() + kMiB).ok());
        writeFiles(device, { { "after", pattern('z', 20000) } });
        EXPECT_EQ(verify(device), std::vector<std::string> {});
    }
}

TEST(VolumeResize, RefusesWhatWouldCutIntoTheVolumeAndChangesNothing)
{
    MemoryDevice device(8 * kMiB);
    ASSERT_TRUE(format(device).ok());
    writeFiles(device, { { "big", pattern('q', 3 * kMiB) } });
    auto limits = resizeLimits(device);
    ASSERT_TRUE(limits.ok());
    // The file's 3 MiB cannot be given up, and the headers and trees need room besides.
    ASSERT_GT(limits->minimum, 3 * kMiB);
    const std::vector<std::uint8_t> before = device.bytes();
    struct Refusal {
        const char* name;
        std::uint64_t size;
        DarwinErrno code;
    };
    const Refusal refusals[] = {
        { "one sector below the minimum", limits->minimum - 512, DarwinErrno::kENOSPC },
        { "half the minimum", limits->minimum / 2, DarwinErrno::kENOSPC },
        { "past the device", device.size() + 4096, DarwinErrno::kEINVAL },
        { "nothing", 0, DarwinErrno::kEINVAL },
        { "smaller than the headers", 1536, DarwinErrno::kEINVAL },
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Calls resize directly, since resizeDevice would first lengthen the device and the size
        // past its end would no longer be past it.
        auto resized = resize(device, r.size);
        ASSERT_FALSE(resized.ok());
        EXPECT_TRUE(isPosixError(resized.error(), r.code)) << resized.error().localizedDescription();
        EXPECT_TRUE(device.bytes() == before);
    }
    // Exactly the minimum is allowed.
    ASSERT_TRUE(resizeDevice(device, limits->minimum).ok());
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    expectFiles(device, { { "big", pattern('q', 3 * kMiB) } });
}

// The device is never formatted, so there is no volume header to find.
TEST(VolumeResize, LimitsOfAnythingButAVolumeAreAnError)
{
    MemoryDevice device(2 * kMiB);
    EXPECT_FALSE(resizeLimits(device).ok());
    EXPECT_FALSE(resize(device, kMiB).ok());
}

} // namespace
} // namespace qsx::hfs
