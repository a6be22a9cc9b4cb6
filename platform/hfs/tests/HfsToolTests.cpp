// Independent checks: an HFS+ volume written by another program (xorriso) must read correctly here,
// and the volumes written here are shown to the hfsplus tools (hpfsck, hpmount/hpls) when those tools
// can judge a volume at all, which is established on xorriso's volume first.
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace qsx::hfs {
namespace {

using hfs::testing::MemoryDevice;
using qsx::testing::ScopedEnv;
using qsx::testing::TempDir;

bool installed(const char* tool)
{
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun run(const std::string& command)
{
    ToolRun r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

std::vector<std::uint8_t> readHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

void writeHostFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The HFS+ volume inside an image: its header signature at a 512-byte step, the volume as long as its
// header says.
std::unique_ptr<MemoryDevice> findVolume(const std::vector<std::uint8_t>& image)
{
    for (std::size_t at = 0; at + 1536 <= image.size(); at += 512) {
        const std::uint8_t* h = &image[at + 1024];
        if (getU16(h) != kSignatureHFSPlus || getU16(h + 2) != 4)
            continue;
        const std::uint64_t length = std::uint64_t(getU32(h + 40)) * getU32(h + 44);
        if (length == 0 || at + length > image.size())
            continue;
        auto device = std::make_unique<MemoryDevice>(length);
        std::memcpy(device->bytes().data(), &image[at], length);
        return device;
    }
    return nullptr;
}

// Host files for xorriso: a folder tree with a decomposable name, a file of many blocks, and a file with
// a type and a creator.
struct Reference {
    TempDir dir;
    std::map<std::string, std::vector<std::uint8_t>> files; // volume path → contents
    std::unique_ptr<MemoryDevice> volume;
    std::string image; // the volume alone, as a host file

    Reference()
    {
        const std::string src = dir.path() + "/src";
        std::filesystem::create_directories(src + "/Folder/Deeper");
        files["/a.txt"] = { 'h', 'e', 'l', 'l', 'o', '\n' };
        std::vector<std::uint8_t> big(100000);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
        files["/Folder/big.bin"] = big;
        files["/Folder/Deeper/d\u00E9j\u00E0.txt"] = { 'd', 'e', 'e', 'p' };
        for (const auto& [path, bytes] : files)
            writeHostFile(src + path, bytes);
        const std::string iso = dir.path() + "/x.iso";
        // a.txt gets a type and a creator: the Finder information of its record.
        const ToolRun made = run("xorriso -as mkisofs -hfsplus -hfsplus-file-creator-type ABCD EFGH /a.txt -o " + shellQuoted(iso) + " " + shellQuoted(src));
        EXPECT_EQ(made.status, 0) << made.output;
        volume = findVolume(readHostFile(iso));
        if (volume) {
            image = dir.path() + "/reference.hfs";
            writeHostFile(image, volume->bytes());
        }
    }
};

TEST(HfsTools, AVolumeWrittenByXorrisoReadsBackWhole)
{
    if (!installed("xorriso"))
        GTEST_SKIP() << "xorriso is not installed";
    Reference reference;
    ASSERT_TRUE(reference.volume) << "no HFS+ volume in xorriso's image";
    auto opened = Volume::open(*reference.volume, false);
    ASSERT_TRUE(opened.ok());
    Volume& v = **opened;
    for (const auto& [path, bytes] : reference.files) {
        auto a = v.resolve(path);
        ASSERT_TRUE(a.ok()) << path;
        EXPECT_EQ(a->mode & S_IFMT, mode_t(S_IFREG)) << path;
        EXPECT_EQ(a->size, bytes.size()) << path;
        std::vector<std::uint8_t> back(bytes.size());
        auto n = v.read(a->id, 0, back.data(), back.size());
        ASSERT_TRUE(n.ok());
        EXPECT_EQ(*n, bytes.size());
        EXPECT_TRUE(back == bytes) << path;
    }
    auto root = v.list(kRootFolderID);
    ASSERT_TRUE(root.ok());
    std::vector<std::string> names;
    for (const auto& e : *root)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string> { "a.txt", "Folder" })); // the folding order
    // The Finder information another writer put in a record: its type, then its creator.
    auto text = v.resolve("/a.txt");
    ASSERT_TRUE(text.ok());
    auto info = v.attribute(text->id, kFinderInfoAttributeName);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info->size(), 32u);
    EXPECT_EQ(std::string(info->begin(), info->begin() + 8), "EFGHABCD");
    auto attributeNames = v.attributeNames(text->id);
    ASSERT_TRUE(attributeNames.ok());
    EXPECT_EQ(*attributeNames, std::vector<std::string> { std::string(kFinderInfoAttributeName) });
    auto deeper = v.resolve("/Folder/Deeper");
    ASSERT_TRUE(deeper.ok());
    EXPECT_EQ(deeper->mode & S_IFMT, mode_t(S_IFDIR));
    // xorriso marks every block used (its files share blocks with the ISO's data), which the check
    // reports as blocks that belong to nothing; anything else would be a disagreement about the
    // structure, such as the catalog's order.
    for (const auto& problem : verify(*reference.volume))
        EXPECT_NE(problem.find("marked used but belongs to nothing"), std::string::npos) << problem;
}

// The image the library writes for the independent tools: a catalog several levels deep, a file of
// twenty extents, decomposed and folded names, a link.
std::vector<std::uint8_t> libraryImage(std::vector<std::string>& listing)
{
    MemoryDevice device(16 << 20);
    EXPECT_TRUE(format(device).ok());
    auto opened = Volume::open(device, true);
    EXPECT_TRUE(opened.ok());
    Volume& v = **opened;
    const CatalogNodeID deep = v.createFolder(kRootFolderID, "Deep", 0755, 0, 0)->id;
    for (int i = 0; i < 400; ++i)
        (void)v.createFile(deep, "item " + std::to_string(i) + std::string(120, 'q'), 0644, 0, 0);
    for (const char* name : { "d\u00E9j\u00E0 vu", "\uD55C\uAE00", "MiXeD", ".dot" })
        (void)v.createFile(kRootFolderID, name, 0644, 0, 0);
    (void)v.createSymbolicLink(kRootFolderID, "link", "/Deep", 0, 0);
    // A file of twenty extents: one-block holes first.
    const CatalogNodeID fill = v.createFolder(kRootFolderID, "Fill", 0755, 0, 0)->id;
    const std::vector<std::uint8_t> block(4096, 0xAB);
    int count = 0;
    for (;; ++count) {
        auto f = v.createFile(fill, std::to_string(count), 0644, 0, 0);
        if (!f || !v.write(f->id, 0, block.data(), block.size()).ok())
            break;
    }
    for (int i = 0; i < count; i += 2)
        (void)v.removeFile(fill, std::to_string(i));
    const std::vector<std::uint8_t> twenty(20 * 4096, 0xCD);
    auto fragmented = v.createFile(kRootFolderID, "fragmented", 0644, 0, 0);
    EXPECT_TRUE(fragmented.ok() && v.write(fragmented->id, 0, twenty.data(), twenty.size()).ok());
    EXPECT_EQ(v.extents(fragmented->id)->size(), 20u);
    auto entries = v.list(kRootFolderID);
    for (const auto& e : *entries)
        listing.push_back(e.name);
    return device.bytes();
}

TEST(HfsTools, TheImageShownToTheToolsPassesTheStructureCheck)
{
    std::vector<std::string> listing;
    const auto bytes = libraryImage(listing);
    MemoryDevice device(bytes.size());
    device.bytes() = bytes;
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    EXPECT_EQ(listing, (std::vector<std::string> { ".dot", "Deep", "d\u0065\u0301j\u0061\u0300 vu", "Fill", "fragmented", "link", "MiXeD",
                           "\u1112\u1161\u11AB\u1100\u1173\u11AF" }));
}

TEST(HfsTools, HpfsckAcceptsTheLibrarysVolumes)
{
    if (!installed("hpfsck") || !installed("xorriso"))
        GTEST_SKIP() << "hpfsck or xorriso is not installed";
    Reference reference;
    ASSERT_TRUE(reference.volume);
    ScopedEnv home("HOME", reference.dir.path());
    const ToolRun onReference = run("hpfsck " + shellQuoted(reference.image));
    if (onReference.status != 0)
        GTEST_SKIP() << "hpfsck rejects the volume xorriso wrote too, so it cannot judge a volume here: " << onReference.output;
    // It must also see damage: the reference with its catalog's first leaf made an index node.
    {
        auto broken = reference.volume->bytes();
        const std::uint32_t blockSize = getU32(&broken[1024 + 40]);
        const std::size_t catalog = std::size_t(getU32(&broken[1024 + 288])) * blockSize;
        const std::size_t nodeSize = getU16(&broken[catalog + 32]);
        broken[catalog + getU32(&broken[catalog + 24]) * nodeSize + 8] = 0;
        const std::string brokenImage = reference.dir.path() + "/broken.hfs";
        writeHostFile(brokenImage, broken);
        EXPECT_NE(run("hpfsck " + shellQuoted(brokenImage)).status, 0) << "hpfsck accepts a damaged catalog";
    }
    std::vector<std::string> listing;
    const std::string image = reference.dir.path() + "/library.hfs";
    writeHostFile(image, libraryImage(listing));
    const ToolRun checked = run("hpfsck " + shellQuoted(image));
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(HfsTools, HplsListsWhatTheLibraryListed)
{
    if (!installed("hpmount") || !installed("hpls") || !installed("xorriso"))
        GTEST_SKIP() << "hpmount, hpls or xorriso is not installed";
    Reference reference;
    ASSERT_TRUE(reference.volume);
    ScopedEnv home("HOME", reference.dir.path());
    const ToolRun mountedReference = run("hpmount -r " + shellQuoted(reference.image));
    if (mountedReference.status != 0)
        GTEST_SKIP() << "hpmount refuses the volume xorriso wrote too, so it cannot judge a volume here: " << mountedReference.output;
    (void)run("hpumount");
    std::vector<std::string> listing;
    const std::string image = reference.dir.path() + "/library.hfs";
    writeHostFile(image, libraryImage(listing));
    const ToolRun mounted = run("hpmount -r " + shellQuoted(image));
    ASSERT_EQ(mounted.status, 0) << mounted.output;
    const ToolRun listed = run("hpls -1a");
    (void)run("hpumount");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::string expected;
    for (const auto& name : listing)
        expected += name + "\n";
    EXPECT_EQ(listed.output, expected);
}

} // namespace
} // namespace qsx::hfs
