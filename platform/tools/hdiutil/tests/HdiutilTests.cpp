/*
 * Checks hdiutil by running whole command lines through run and comparing the status, the printed
 * text and the image files left behind. The HdiutilTest cases work in a temporary folder and open
 * the images with the hfs library, so they check the volume inside as well as the file around it.
 * No kernel takes part: an attached image is imitated by a lock the test holds, and valid attach
 * and detach lines are only parsed. The HdiutilArguments cases cover the parser and its messages
 * and need no image.
 */
#include "platform/core/PropertyList.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/hdiutil/Hdiutil.h"
#include "platform/tools/hdiutil/HdiutilCommand.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qsx::hdiutil {
namespace {

struct Ran {
    int status;
    Output output;
};

// Each call starts with an empty Output. run appends to what it is given, so a shared one would
// mix the text of several commands.
Ran hdiutil(const std::vector<std::string>& arguments)
{
    Ran ran { 0, {} };
    ran.status = run(arguments, ran.output);
    return ran;
}

// With an error_code, file_size does not throw. For a missing file it gives the largest uintmax_t,
// which matches no size expected here, so the comparison fails and the test goes on.
std::uint64_t fileSize(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::file_size(path, ec);
}

// The volume in an image, offline.
struct Opened {
    // The order of these members matters: they are destroyed from last to first, so the volume
    // goes before the device it was opened on.
    std::unique_ptr<hfs::BlockDevice> device;
    std::unique_ptr<hfs::Volume> volume;
};

// Uses EXPECT because ASSERT works only in functions that return void. After a failure the volume
// stays null, so a caller that wants to stop there tests o.volume itself.
Opened openImage(const std::string& path, bool writable = false)
{
    Opened o;
    auto device = hfs::openImageFile(path, writable);
    EXPECT_TRUE(device.ok()) << path;
    if (!device)
        return o;
    // The device moves to its final owner before the volume is opened on it. Returning o moves
    // only the pointers, so the device itself stays at the same address.
    o.device = std::move(*device);
    auto volume = hfs::Volume::open(*o.device, writable);
    EXPECT_TRUE(volume.ok()) << path;
    if (volume)
        o.volume = std::move(*volume);
    return o;
}

class HdiutilTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_dir.ok()); }
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }

    testing::TempDir m_dir;
};

TEST_F(HdiutilTest, CreateMakesABareVolumeWithTheRootFolderAsAsked)
{
    // The argument list the Keepvault routines pass, for a user Keepvault of 100 MB named lab1.
    const Ran ran = hdiutil({ "create", "-quiet", "-size", "97656k", "-mode", "700", "-fs", "HFS+", "-ov", "-uid", "501",
        "-gid", "20", "-volName", "lab1", path("lab1") });
    ASSERT_EQ(ran.status, 0) << ran.output.err;
    EXPECT_EQ(ran.output.out, "");
    EXPECT_EQ(ran.output.err, "");
    const std::string image = path("lab1.dmg");
    // 97656 * 1024 = 99999744 bytes is a whole number of sectors (195312), so nothing is rounded
    // up.
    EXPECT_EQ(fileSize(image), 97656u * 1024);
    // The operand had no extension, so the image must be at lab1.dmg and nothing may be at the
    // name as typed.
    EXPECT_FALSE(std::filesystem::exists(path("lab1")));
    auto o = openImage(image);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(o.volume->statistics().volumeName, "lab1");
    auto root = o.volume->attributes(hfs::kRootFolderID);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->uid, 501u);
    EXPECT_EQ(root->gid, 20u);
    // The mask leaves the permission bits and the three special bits, without the file type that a
    // mode can also hold.
    EXPECT_EQ(root->mode & 07777, 0700u);
    // The volume is closed first, so that verify reads the device with no open volume on it.
    // verify returns a list of problems, and an empty one means it found none.
    o.volume.reset();
    EXPECT_EQ(hfs::verify(*o.device), std::vector<std::string> {});

    // No leftovers of the making beside the image.
    std::vector<std::string> names;
    // The image is made in a new file beside its target and then renamed, so a second name in this
    // folder would be that file left behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string> { "lab1.dmg" });
}

TEST_F(HdiutilTest, CreateSizesAndNamesAsMacUsersWriteThem)
{
    struct Case {
        std::string size;
        std::string name;
        std::uint64_t bytes;
        std::string file;
    };
    // Covers the three suffixes in either case, a plain byte count, and names with and without an
    // extension. 1048577 bytes is one more than 2048 sectors, so the image gets 2049 sectors,
    // 1049088 bytes.
    const std::vector<Case> cases {
        { "2m", "plain", 2u << 20, "plain.dmg" },
        { "3M", "kept.dmg", 3u << 20, "kept.dmg" },
        { "1g", "big.img", 1ull << 30, "big.img" },
        { "1048577", "odd", 1048576 + 512, "odd.dmg" }, // rounded up to whole sectors
        { "2048k", ".hidden", 2u << 20, ".hidden.dmg" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size + " " + c.name);
        // Runs without -quiet, so the "created:" line is checked too; it must name the file with
        // the extension that was added.
        const Ran ran = hdiutil({ "create", "-size", c.size, "-fs", "HFS+", "-volName", "V", path(c.name) });
        ASSERT_EQ(ran.status, 0) << ran.output.err;
        EXPECT_EQ(ran.output.out, "created: " + path(c.file) + "\n");
        EXPECT_EQ(fileSize(path(c.file)), c.bytes);
        auto o = openImage(path(c.file));
        ASSERT_TRUE(o.volume);
        auto root = o.volume->attributes(hfs::kRootFolderID);
        ASSERT_TRUE(root.ok());
        // Without -uid, -gid and -mode: the caller's, and 0755.
        EXPECT_EQ(root->uid, ::geteuid());
        EXPECT_EQ(root->mode & 07777, 0755u);
    }
}

TEST_F(HdiutilTest, CreateOverwritesOnlyWithOvAndNeverAnAttachedImage)
{
    const std::string image = path("kv.dmg");
    ASSERT_EQ(hdiutil({ "create", "-size", "2m", "-volName", "first", image }).status, 0);

    // The name exists and -ov is missing, so the create must be refused. The volume name read
    // afterwards shows which image is there, "first" or "second".
    Ran refused = hdiutil({ "create", "-quiet", "-size", "3m", "-volName", "second", image });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output.err, "hdiutil: create: " + image + ": File exists\n");
    EXPECT_EQ(openImage(image).volume->statistics().volumeName, "first");

    // The kernel holds the lock of an attached image: a create over it fails and the old one stays.
    {
        const int fd = ::open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // A flock belongs to the open file, not to the process, so this lock also stops run, which
        // opens the image again in the same process. A read-only descriptor is enough for an
        // exclusive lock.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        refused = hdiutil({ "create", "-quiet", "-ov", "-size", "3m", "-volName", "second", image });
        ::close(fd);
    }
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output.err, "hdiutil: create: " + image + ": the image is attached\n");
    EXPECT_EQ(openImage(image).volume->statistics().volumeName, "first");

    // Closing the descriptor above released the lock. The same arguments must now succeed, which
    // shows that the lock alone caused the refusal.
    const Ran replaced = hdiutil({ "create", "-quiet", "-ov", "-size", "3m", "-volName", "second", image });
    ASSERT_EQ(replaced.status, 0) << replaced.output.err;
    EXPECT_EQ(fileSize(image), 3u << 20);
    EXPECT_EQ(openImage(image).volume->statistics().volumeName, "second");
}

TEST_F(HdiutilTest, AFailedCreateLeavesWhatWasThere)
{
    const std::string image = path("kv.dmg");
    ASSERT_EQ(hdiutil({ "create", "-quiet", "-size", "2m", "-volName", "kept", image }).status, 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each case must fail for a reason of its own: a size too small (512k is half of 1 MiB), one
    // too large (16 TiB is 16384g), an unknown file system, a volume name too long, a missing
    // parent folder, and a folder in the place of the image. The first four aim at the existing
    // image with -ov, so they would replace it if a failure came too late.
    const std::vector<Case> cases {
        { { "create", "-ov", "-size", "512k", "-volName", "tiny", image }, "hdiutil: create: a volume needs at least 1 MiB\n" },
        { { "create", "-ov", "-size", "17000g", "-volName", "huge", image }, "hdiutil: create: an HFS+ volume holds at most 16 TiB\n" },
        { { "create", "-ov", "-size", "2m", "-fs", "HFSX", image }, "hdiutil: create: the file system HFSX is not supported; HFS+ is\n" },
        { { "create", "-ov", "-size", "2m", "-volName", std::string(300, 'n'), image }, "hdiutil: create: File name too long\n" },
        { { "create", "-size", "2m", path("missing/kv.dmg") }, "hdiutil: create: " + path("missing") + ": cannot make a file there: No such file or directory\n" },
        { { "create", "-ov", "-size", "2m", path("folder") }, "hdiutil: create: " + path("folder.dmg") + ": exists and is not a file\n" },
    };
    // -ov replaces files only.
    ASSERT_EQ(::mkdir(path("folder.dmg").c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const Ran ran = hdiutil(c.arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.output.out, "");
        EXPECT_EQ(ran.output.err, c.message);
    }
    // rmdir removes only an empty folder, so success shows that the folder is still there and that
    // nothing was put into it. It also takes the folder out of the listing below.
    EXPECT_EQ(::rmdir(path("folder.dmg").c_str()), 0) << "the folder must be left as it was";
    EXPECT_EQ(openImage(image).volume->statistics().volumeName, "kept");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path()))
        names.push_back(entry.path().filename());
    // Only the first image may remain. A file left over from one of the failed creates would show
    // up as a second name.
    EXPECT_EQ(names, std::vector<std::string> { "kv.dmg" });
}

TEST_F(HdiutilTest, ResizeGrowsAndShrinksTheImageAndItsVolume)
{
    const std::string image = path("kv.dmg");
    ASSERT_EQ(hdiutil({ "create", "-quiet", "-size", "4m", "-volName", "kv", image }).status, 0);
    {
        // The block closes the volume and its device before the first resize, which then finds the
        // written file on disk and no other user of the image.
        auto o = openImage(image, true);
        ASSERT_TRUE(o.volume);
        auto file = o.volume->createFile(hfs::kRootFolderID, "kept.txt", 0644, 0, 0);
        ASSERT_TRUE(file.ok());
        // 300000 bytes fill 585 sectors and part of another. That gives the volume real content to
        // keep, and a lower bound for the minimum checked further down.
        const std::string text(300000, 'k');
        ASSERT_TRUE(o.volume->write(file->id, 0, text.data(), text.size()).ok());
        ASSERT_TRUE(o.volume->flush().ok());
    }
    // Grows from 4 MiB to 20 MiB, shrinks to 9765k (9999360 bytes) and grows again to 20480k,
    // which is 20 MiB. Each step starts from the image the last one left, and the limits below
    // count on the final size.
    for (const char* size : { "20m", "9765k", "20480k" }) {
        SCOPED_TRACE(size);
        const Ran ran = hdiutil({ "resize", "-quiet", "-size", size, image });
        ASSERT_EQ(ran.status, 0) << ran.output.err;
        EXPECT_EQ(ran.output.out + ran.output.err, "");
        EXPECT_EQ(fileSize(image), *parseSize(size));
        auto o = openImage(image);
        ASSERT_TRUE(o.volume);
        // The size shows that the file's catalog entry survived the resize; verify then checks the
        // structure of the whole volume. The file's bytes are not compared.
        EXPECT_EQ(o.volume->resolve("/kept.txt")->size, 300000u);
        o.volume.reset();
        EXPECT_EQ(hfs::verify(*o.device), std::vector<std::string> {});
    }

    // The limits, in both forms, in 512-byte sectors; the minimum is a size resize takes, one sector
    // less is refused.
    const Ran plain = hdiutil({ "resize", "-limits", image });
    ASSERT_EQ(plain.status, 0) << plain.output.err;
    const Ran listed = hdiutil({ "resize", "-limits", "-plist", image });
    ASSERT_EQ(listed.status, 0) << listed.output.err;
    auto plist = readPropertyList(listed.output.out);
    ASSERT_TRUE(plist.ok()) << listed.output.out;
    const std::uint64_t minimum = plist->find("content-min-length")->uint64Value();
    const std::uint64_t current = plist->find("content-length")->uint64Value();
    const std::uint64_t maximum = plist->find("content-max-length")->uint64Value();
    // 20 MiB is 20971520 bytes, or 40960 sectors. A tool that printed bytes would fail here.
    EXPECT_EQ(current, (20u << 20) / 512);
    // The file's data alone takes more than 585 sectors, so a minimum at or below that could not
    // hold it.
    EXPECT_GT(minimum, 300000u / 512);
    EXPECT_LT(minimum, current);
    EXPECT_GE(maximum, current);
    // The largest size counts the host's free space, which other writers change between the two runs.
    unsigned long long plainMinimum = 0, plainCurrent = 0, plainMaximum = 0;
    // Reads the numbers back from the plain form, so they can be compared with the property list.
    ASSERT_EQ(std::sscanf(plain.output.out.c_str(), "%llu\t%llu\t%llu\n", &plainMinimum, &plainCurrent, &plainMaximum), 3)
        << plain.output.out;
    // sscanf lets a tab in the format match any run of white space, or none. Building the line
    // again from the numbers checks the exact tabs and the newline.
    EXPECT_EQ(plain.output.out, std::to_string(plainMinimum) + "\t" + std::to_string(plainCurrent) + "\t" + std::to_string(plainMaximum) + "\n");
    EXPECT_EQ(plainMinimum, minimum);
    EXPECT_EQ(plainCurrent, current);
    EXPECT_GE(plainMaximum, plainCurrent);

    // -size counts bytes.
    const std::uint64_t minimumBytes = minimum * 512;
    // One sector below the reported minimum must be refused. The message gives the limit in bytes,
    // although -limits counts sectors.
    const Ran below = hdiutil({ "resize", "-quiet", "-size", std::to_string(minimumBytes - 512), image });
    EXPECT_EQ(below.status, 1);
    EXPECT_EQ(below.output.err, "hdiutil: resize: the volume needs at least " + std::to_string(minimumBytes) + " bytes\n");
    // The refusal must come before the file is cut: the image still has its 20 MiB.
    EXPECT_EQ(fileSize(image), 20u << 20);
    // The reported minimum must itself work, with the file still in place and the volume free of
    // problems afterwards.
    const Ran atMinimum = hdiutil({ "resize", "-quiet", "-size", std::to_string(minimumBytes), image });
    ASSERT_EQ(atMinimum.status, 0) << atMinimum.output.err;
    EXPECT_EQ(fileSize(image), minimumBytes);
    auto o = openImage(image);
    ASSERT_TRUE(o.volume);
    EXPECT_EQ(o.volume->resolve("/kept.txt")->size, 300000u);
    o.volume.reset();
    EXPECT_EQ(hfs::verify(*o.device), std::vector<std::string> {});
}

TEST_F(HdiutilTest, ResizeRefusesAnAttachedImageAndWhatIsNoImage)
{
    const std::string image = path("kv.dmg");
    ASSERT_EQ(hdiutil({ "create", "-quiet", "-size", "2m", "-volName", "kv", image }).status, 0);
    const std::string junk = path("junk.dmg");
    // 4096 bytes of one letter are long enough to hold a volume header but have no HFS+ signature,
    // so the refusal comes from the content and not from a short file.
    std::ofstream(junk) << std::string(4096, 'j');
    // A catalog block marked free: a grow would put the larger bitmap over it.
    const std::string damaged = path("damaged.dmg");
    ASSERT_EQ(hdiutil({ "create", "-quiet", "-size", "1m", "-volName", "damaged", damaged }).status, 0);
    // Declared outside the block because the expected message below names this block number.
    std::uint64_t catalog = 0;
    {
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> header(512);
        // An HFS+ volume header starts at byte 1024, after the two reserved sectors, and is 512
        // bytes long.
        file.seekg(1024);
        file.read(header.data(), header.size());
        auto u32 = [&](std::size_t at) { return hfs::getU32(reinterpret_cast<const std::uint8_t*>(header.data()) + at); };
        // The block size is at offset 40 of the header. The fork data of the allocation file
        // starts at 112 and that of the catalog at 272; 16 bytes into each is the start block of
        // its first extent. The bitmap's block number is multiplied by the block size to get its
        // byte position in the image.
        const std::uint64_t blockSize = u32(40), bitmap = u32(112 + 16) * blockSize;
        catalog = u32(272 + 16);
        char byte = 0;
        // The bitmap has one bit for each allocation block, eight to a byte, so the catalog's
        // first block is described in byte catalog / 8 of it.
        file.seekg(static_cast<std::streamoff>(bitmap + catalog / 8));
        file.read(&byte, 1);
        // The highest bit of a byte stands for the lowest block. For block 10 this is byte 1 with
        // the mask 0x80 >> 2 = 0x20; clearing that bit marks the block free.
        byte = static_cast<char>(byte & ~(0x80 >> (catalog % 8)));
        // The read moved the position on by one byte, and a file stream needs a seek between
        // reading and writing, so the position is set again.
        file.seekp(static_cast<std::streamoff>(bitmap + catalog / 8));
        file.write(&byte, 1);
    }
    // Stays open until the loop is done, because closing it would release the lock that the first
    // case depends on. The other cases use other paths, which this lock does not cover.
    const int attached = ::open(image.c_str(), O_RDONLY);
    ASSERT_GE(attached, 0);
    ASSERT_EQ(::flock(attached, LOCK_EX), 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Goes through an image under lock, a missing file, a file without a volume (for a resize and
    // for the limits), a folder, and a damaged volume. The last is refused even though it asks for
    // a larger size, and its message names the block freed above.
    const std::vector<Case> cases {
        { { "resize", "-quiet", "-size", "4m", image }, "hdiutil: resize: " + image + ": the image is attached\n" },
        { { "resize", "-quiet", "-size", "4m", path("none.dmg") }, "hdiutil: resize: " + path("none.dmg") + ": No such file or directory\n" },
        { { "resize", "-quiet", "-size", "4m", junk }, "hdiutil: resize: " + junk + ": holds no HFS+ volume\n" },
        { { "resize", "-limits", "-plist", junk }, "hdiutil: resize: " + junk + ": holds no HFS+ volume\n" },
        { { "resize", "-limits", m_dir.path() }, "hdiutil: resize: " + m_dir.path() + ": not a disk image\n" },
        { { "resize", "-quiet", "-size", "8m", damaged }, "hdiutil: resize: " + damaged + ": the volume needs repair: bitmap: block "
                + std::to_string(catalog) + " of the catalog is marked free\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        const Ran ran = hdiutil(c.arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.output.out, "");
        EXPECT_EQ(ran.output.err, c.message);
    }
    ::close(attached);
    // A refused resize must not change the length of the file: the three images keep 2 MiB, 4096
    // bytes and 1 MiB.
    EXPECT_EQ(fileSize(image), 2u << 20);
    EXPECT_EQ(fileSize(junk), 4096u);
    EXPECT_EQ(fileSize(damaged), 1u << 20);
}

// Every line here is refused by the parser, before a file is opened, so names such as "x" need no
// folder and leave nothing behind.
TEST(HdiutilArguments, WhatIsNotUnderstoodGetsTheUsageAndStatusOne)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string firstLine;
    };
    // Some values sit right at a limit: 9007199254740992k is exactly 2^63 bytes, 4294967295 is -1
    // as an id, and 17777 is octal but above 07777. The number of twenty digits is refused for its
    // length, before it is converted. Messages carry the verb as it was typed, so "mount" does not
    // turn into "attach".
    const std::vector<Case> cases {
        { {}, "hdiutil: no verb" },
        { { "burn", "x.dmg" }, "hdiutil: unknown verb burn" },
        { { "create", "-size", "1m", "-srcfolder", "/x", "x" }, "hdiutil: create: unknown option -srcfolder" },
        { { "create", "x" }, "hdiutil: create: -size is required" },
        { { "create", "-size", "10q", "x" }, "hdiutil: create: invalid size 10q" },
        { { "create", "-size", "0", "x" }, "hdiutil: create: invalid size 0" },
        { { "create", "-size", "99999999999999999999k", "x" }, "hdiutil: create: invalid size 99999999999999999999k" },
        { { "create", "-size", "9007199254740992k", "x" }, "hdiutil: create: invalid size 9007199254740992k" },
        { { "create", "-size", "1m", "-mode", "0778", "x" }, "hdiutil: create: invalid mode 0778" },
        { { "create", "-size", "1m", "-mode", "17777", "x" }, "hdiutil: create: invalid mode 17777" },
        { { "create", "-size", "1m", "-uid", "-1", "x" }, "hdiutil: create: invalid uid -1" },
        { { "create", "-size", "1m", "-gid", "4294967295", "x" }, "hdiutil: create: invalid gid 4294967295" },
        { { "create", "-size", "1m", "-volName", "", "x" }, "hdiutil: create: an empty volume name" },
        { { "create", "-size", "1m", "-size", "2m", "x" }, "hdiutil: create: option -size given twice" },
        { { "create", "-size" }, "hdiutil: create: option -size needs a value" },
        { { "create", "-size", "1m" }, "hdiutil: create: no image given" },
        { { "create", "-size", "1m", "a", "b" }, "hdiutil: create: one image at a time" },
        { { "mount", "-owners", "maybe", "x.dmg" }, "hdiutil: mount: -owners takes on or off, not maybe" },
        { { "attach", "-readonly", "x.dmg" }, "hdiutil: attach: unknown option -readonly" },
        { { "unmount", "-force" }, "hdiutil: unmount: no image given" },
        { { "detach", "-quiet", "-quiet", "/Volumes/x" }, "hdiutil: detach: option -quiet given twice" },
        { { "resize", "x.dmg" }, "hdiutil: resize: -size or -limits is required" },
        { { "resize", "-limits", "-size", "1m", "x.dmg" }, "hdiutil: resize: -limits takes no -size" },
        { { "resize", "-plist", "-size", "1m", "x.dmg" }, "hdiutil: resize: -plist goes with -limits" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        const Ran ran = hdiutil(c.arguments);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.output.out, "");
        const std::string& err = ran.output.err;
        // Compares the first line only, so a change to the usage text does not break these cases.
        EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
        // The newline in front makes sure that the usage starts on a line of its own, after the
        // reason.
        EXPECT_NE(err.find("\nUsage: "), std::string::npos) << err;
    }
}

// Calls parseCommand directly, so the paths in these lines need not exist and the mount and
// unmount lines reach no kernel.
TEST(HdiutilArguments, TheKeepvaultCommandLinesAreUnderstood)
{
    struct Case {
        std::vector<std::string> arguments;
        // Each case has its own check because the verbs fill different command types. std::get
        // throws if the parser chose another type, which fails the test.
        std::function<void(const Command&)> check;
    };
    const std::vector<Case> cases {
        { { "mount", "-quiet", "-owners", "off", "-kernel", "-notremovable", "/K/keepvault.dmg" },
            [](const Command& c) {
                const auto& a = std::get<AttachCommand>(c.action);
                EXPECT_TRUE(c.quiet);
                // "-owners off" turns into ignoreOwners = true. The next case has "on" and expects
                // the opposite, so a swapped test in the parser would show.
                EXPECT_TRUE(a.ignoreOwners);
                EXPECT_FALSE(a.noBrowse);
                EXPECT_EQ(a.image, "/K/keepvault.dmg");
            } },
        { { "mount", "-quiet", "-owners", "on", "-kernel", "-nobrowse", "-notremovable", "/K/lab1.dmg" },
            [](const Command& c) {
                const auto& a = std::get<AttachCommand>(c.action);
                EXPECT_FALSE(a.ignoreOwners);
                EXPECT_TRUE(a.noBrowse);
            } },
        { { "unmount", "-force", "-quiet", "/Volumes/lab1" },
            [](const Command& c) {
                const auto& d = std::get<DetachCommand>(c.action);
                EXPECT_TRUE(d.force);
                // The target comes through as typed, with no look at whether such a mount point
                // exists.
                EXPECT_EQ(d.target, "/Volumes/lab1");
            } },
        { { "resize", "-limits", "-plist", "/K/lab1.dmg" },
            [](const Command& c) {
                const auto& r = std::get<ResizeCommand>(c.action);
                // The absent size matters as much as the two flags, because a size would make the
                // command resize the image instead of reporting its limits.
                EXPECT_TRUE(r.limits && r.plist && !r.size);
            } },
        { { "resize", "-quiet", "-size", "9765k", "/K/lab1.dmg" },
            [](const Command& c) { EXPECT_EQ(std::get<ResizeCommand>(c.action).size, 9765u * 1024); } },
        { { "create", "-quiet", "-size", "9765k", "-mode", "1777", "-fs", "HFS+", "-ov", "-uid", "0", "-gid", "80", "-volName",
              "KEEPVAULT", "/K/keepvault.dmg" },
            [](const Command& c) {
                const auto& n = std::get<CreateCommand>(c.action);
                EXPECT_EQ(n.size, 9765u * 1024);
                // The text "1777" is read as octal, with the sticky bit kept above the permission
                // bits. Read as decimal it would be another mode.
                EXPECT_EQ(n.mode, 01777u);
                // A uid of 0 must arrive as a given value. If it were taken as absent, the image's
                // root folder would get the caller's id instead.
                EXPECT_EQ(n.uid, 0u);
                EXPECT_EQ(n.gid, 80u);
                EXPECT_TRUE(n.overwrite);
                EXPECT_EQ(n.volumeName, "KEEPVAULT");
                // The name already has an extension, so no second ".dmg" is added.
                EXPECT_EQ(n.image, "/K/keepvault.dmg");
            } },
    };
    for (const Case& c : cases) {
        auto parsed = parseCommand(c.arguments);
        // The text after << is evaluated only when the assertion fails. That is why
        // std::get<ParseError> may stand here: at that point the variant does hold the error.
        ASSERT_TRUE(std::holds_alternative<Command>(parsed)) << std::get<ParseError>(parsed).reason;
        c.check(std::get<Command>(parsed));
    }
}

} // namespace
} // namespace qsx::hdiutil
