#include "platform/core/Errors.h"
#include "platform/hfs/HfsUnicode.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

// What the volume should hold, as a tree of names.
struct Model {
    bool folder = false;
    CatalogNodeID id = 0;
    std::vector<std::uint8_t> data;
    std::map<std::string, Model> children;
};

void collectFolders(Model& node, std::vector<Model*>& out)
{
    if (!node.folder)
        return;
    out.push_back(&node);
    for (auto& [name, child] : node.children)
        collectFolders(child, out);
}

bool contains(const Model& node, CatalogNodeID id)
{
    if (node.id == id)
        return true;
    for (const auto& [name, child] : node.children)
        if (contains(child, id))
            return true;
    return false;
}

void compare(Volume& volume, const Model& folder, const std::string& path)
{
    auto entries = volume.list(folder.id);
    ASSERT_TRUE(entries.ok()) << path;
    ASSERT_EQ(entries->size(), folder.children.size()) << path;
    std::map<std::u16string, const Model*> expected;
    for (const auto& [name, child] : folder.children)
        expected.emplace(hfsDecompose(name), &child);
    for (const auto& e : *entries) {
        auto it = expected.find(hfsDecompose(e.name));
        ASSERT_NE(it, expected.end()) << path << "/" << e.name;
        const Model& m = *it->second;
        EXPECT_EQ(e.id, m.id);
        EXPECT_EQ(e.type, mode_t(m.folder ? S_IFDIR : S_IFREG));
        if (m.folder) {
            compare(volume, m, path + "/" + e.name);
            continue;
        }
        auto attributes = volume.attributes(m.id);
        ASSERT_TRUE(attributes.ok());
        EXPECT_EQ(attributes->size, m.data.size()) << path << "/" << e.name;
        std::vector<std::uint8_t> back(m.data.size() + 1);
        auto n = volume.read(m.id, 0, back.data(), back.size());
        ASSERT_TRUE(n.ok());
        back.resize(*n);
        EXPECT_TRUE(back == m.data) << path << "/" << e.name;
    }
}

// The name a model item has on disk as another reader shows it: decomposed, as the format stores
// names. Written out for the few composed letters the workload's names hold, so that the check does
// not lean on the volume's own decomposition.
constexpr std::pair<const char*, const char*> kDecomposed[] = {
    { "\u00E9", "e\u0301" }, { "\u00E0", "a\u0300" }, { "\u00C5", "A\u030A" }, { "\u00F6", "o\u0308" }
};

std::string storedSpelling(std::string name)
{
    for (const auto& [composed, decomposed] : kDecomposed)
        for (std::size_t at = name.find(composed); at != std::string::npos; at = name.find(composed, at))
            name.replace(at, std::strlen(composed), decomposed);
    return name;
}

// The host's 7-Zip (7zz, or 7z), which reads HFS+ without any of our code; empty when it is missing.
std::string sevenZip()
{
    for (const char* tool : { "7zz", "7z" })
        if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0)
            return tool;
    return {};
}

// What 7-Zip extracted under `path` is the model's folder: the same names, folders and files with
// their bytes and modes.
void compareExtracted(const Model& folder, const std::filesystem::path& path)
{
    std::set<std::string> found, expected;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        found.insert(entry.path().filename().string());
    for (const auto& [name, child] : folder.children)
        expected.insert(storedSpelling(name));
    ASSERT_EQ(found, expected) << path;
    for (const auto& [name, child] : folder.children) {
        const auto at = path / storedSpelling(name);
        struct stat st { };
        ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
        if (child.folder) {
            EXPECT_EQ(st.st_mode, mode_t(S_IFDIR | 0755)) << at;
            compareExtracted(child, at);
            continue;
        }
        EXPECT_EQ(st.st_mode, mode_t(S_IFREG | 0644)) << at;
        std::ifstream in(at, std::ios::binary);
        const std::vector<std::uint8_t> data { std::istreambuf_iterator<char>(in), {} };
        EXPECT_TRUE(data == child.data) << at << ": " << data.size() << " bytes, the model has " << child.data.size();
    }
}

struct Shape {
    const char* what;
    std::uint64_t deviceSize;
    FormatOptions options;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.what; }

FormatOptions shape(std::uint32_t blockSize, std::uint32_t catalogNodeSize, std::uint32_t extentsNodeSize, bool caseSensitive)
{
    FormatOptions o;
    o.blockSize = blockSize;
    o.catalogNodeSize = catalogNodeSize;
    o.extentsNodeSize = extentsNodeSize;
    o.caseSensitive = caseSensitive;
    return o;
}

class VolumeWorkload : public ::testing::TestWithParam<Shape> { };

TEST_P(VolumeWorkload, ARandomWorkloadMatchesAModelAndLeavesASoundVolume)
{
    MemoryDevice device(GetParam().deviceSize);
    ASSERT_TRUE(format(device, GetParam().options).ok());
    auto opened = Volume::open(device, true);
    ASSERT_TRUE(opened.ok());
    auto& volume = **opened;
    Model root;
    root.folder = true;
    root.id = kRootFolderID;
    std::mt19937 random(20240611 + GetParam().options.blockSize);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto name = [&] {
        // Names equal under folding never differ only by case here, so the model can key by name; calls
        // on an item that is there type its name in any spelling the volume folds together (spelled).
        static const char* stems[] = { "alpha", "Beta", "gamma", "d\u00E9j\u00E0 vu", "\u00C5ngstr\u00F6m", ".hidden", "x", "long name " };
        std::string n = stems[pick(8)];
        return n + std::to_string(pick(12));
    };
    // Another spelling of a name that the volume folds to the same item: its accented letters
    // decomposed, and where names fold case, its ASCII letters in either case.
    auto spelled = [&](const std::string& n) {
        std::string s = pick(2) ? storedSpelling(n) : n;
        if (!GetParam().options.caseSensitive)
            for (char& c : s)
                if (static_cast<unsigned char>(c) < 0x80 && std::isalpha(static_cast<unsigned char>(c)) && pick(2))
                    c = static_cast<char>(c ^ 0x20);
        return s;
    };
    // A file reads back as the model has it right after each change to it, and the read before the
    // change sees the file as it was: what a read finds of a file must not outlive a change.
    auto readsBack = [&](const Model& f, int step) {
        std::vector<std::uint8_t> back(f.data.size() + 1);
        auto r = volume.read(f.id, 0, back.data(), back.size());
        ASSERT_TRUE(r.ok()) << step;
        back.resize(*r);
        EXPECT_TRUE(back == f.data) << "step " << step << ": " << back.size() << " bytes, the model has " << f.data.size();
    };
    auto bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (auto& c : b)
            c = static_cast<std::uint8_t>(random());
        return b;
    };

    for (int step = 1; step <= 4000; ++step) {
        std::vector<Model*> folders;
        collectFolders(root, folders);
        Model& dir = *folders[pick(folders.size())];
        // Mostly an item that is there, so that writes, renames and removals find something.
        const std::string fresh = name();
        const bool freshExists = dir.children.contains(fresh);
        std::string n = fresh;
        if (!dir.children.empty() && pick(5) != 0)
            n = std::next(dir.children.begin(), static_cast<std::ptrdiff_t>(pick(dir.children.size())))->first;
        const bool exists = dir.children.contains(n);
        switch (pick(10)) {
        case 0:
        case 1: { // create a file
            auto r = volume.createFile(dir.id, fresh, 0644, 501, 20);
            ASSERT_EQ(r.ok(), !freshExists) << step;
            if (r)
                dir.children[fresh] = Model { false, r->id, {}, {} };
            break;
        }
        case 2: { // create a folder
            if (pick(3) != 0)
                break;
            auto r = volume.createFolder(dir.id, fresh, 0755, 0, 0);
            ASSERT_EQ(r.ok(), !freshExists) << step;
            if (r)
                dir.children[fresh] = Model { true, r->id, {}, {} };
            break;
        }
        case 3:
        case 4:
        case 5: { // write somewhere in a file
            if (!exists || dir.children[n].folder)
                break;
            Model& f = dir.children[n];
            readsBack(f, step);
            const std::size_t offset = pick(3) == 0 ? f.data.size() : pick(f.data.size() + 9000);
            const auto data = bytes(1 + pick(pick(4) == 0 ? 70000 : 5000));
            auto r = volume.write(f.id, offset, data.data(), data.size());
            ASSERT_TRUE(r.ok()) << step;
            if (f.data.size() < offset + data.size())
                f.data.resize(offset + data.size(), 0);
            std::copy(data.begin(), data.end(), f.data.begin() + static_cast<std::ptrdiff_t>(offset));
            readsBack(f, step);
            break;
        }
        case 6: { // truncate or extend
            if (!exists || dir.children[n].folder)
                break;
            Model& f = dir.children[n];
            readsBack(f, step);
            AttributeChanges changes;
            changes.size = pick(f.data.size() + 10000);
            ASSERT_TRUE(volume.change(f.id, changes).ok()) << step;
            f.data.resize(*changes.size, 0);
            readsBack(f, step);
            break;
        }
        case 7: { // rename, possibly to another folder, possibly over a file
            if (!exists)
                break;
            Model& to = *folders[pick(folders.size())];
            const std::string target = name();
            Model moving = dir.children[n];
            const bool targetExists = to.children.contains(target);
            auto r = volume.rename(dir.id, spelled(n), to.id, target);
            if (&to == &dir && target == n) {
                ASSERT_TRUE(r.ok());
                break;
            }
            if (moving.folder && contains(moving, to.id)) {
                ASSERT_TRUE(isPosixError(r.error(), DarwinErrno::kEINVAL)) << step;
                break;
            }
            if (targetExists) {
                const Model& old = to.children[target];
                if (old.folder != moving.folder || (old.folder && !old.children.empty())) {
                    ASSERT_FALSE(r.ok()) << step;
                    break;
                }
            }
            ASSERT_TRUE(r.ok()) << step;
            dir.children.erase(n);
            to.children[target] = std::move(moving);
            break;
        }
        case 8: { // remove a file or an empty folder
            if (!exists || pick(2) == 0)
                break;
            Model& victim = dir.children[n];
            if (victim.folder) {
                auto r = volume.removeFolder(dir.id, spelled(n));
                ASSERT_EQ(r.ok(), victim.children.empty()) << step;
                if (!r) {
                    EXPECT_TRUE(isPosixError(r.error(), DarwinErrno::kENOTEMPTY));
                    break;
                }
            } else {
                ASSERT_TRUE(volume.removeFile(dir.id, spelled(n)).ok()) << step;
            }
            dir.children.erase(n);
            break;
        }
        case 9: { // look up
            auto r = volume.lookup(dir.id, spelled(n));
            ASSERT_EQ(r.ok(), exists) << step;
            if (r) {
                EXPECT_EQ(r->id, dir.children[n].id);
            }
            break;
        }
        }
        if (step % 500 == 0) {
            compare(volume, root, "");
            ASSERT_FALSE(::testing::Test::HasFailure()) << "after step " << step;
        }
    }
    // The workload must have built something worth checking.
    const auto stats = volume.statistics();
    EXPECT_GT(stats.fileCount, 100u);
    EXPECT_GT(stats.folderCount, 10u);
    EXPECT_GT(std::uint64_t(stats.totalBlocks - stats.freeBlocks) * stats.blockSize, 6u << 20);
    EXPECT_EQ(verify(device), std::vector<std::string> {});
    auto again = Volume::open(device, false);
    ASSERT_TRUE(again.ok());
    compare(**again, root, "");

    // 7-Zip extracts the same tree from the volume's bytes.
    const std::string tool = sevenZip();
    ASSERT_FALSE(tool.empty()) << "7-Zip (7zz or 7z) is not installed: ./run test installs it";
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string image = dir.path() + "/volume.hfs";
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(device.bytes().data()), static_cast<std::streamsize>(device.bytes().size()));
    const int status = std::system((tool + " x -bso0 -bsp0 -o'" + dir.path() + "/files' '" + image + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool << " could not extract the volume";
    std::filesystem::remove(image);
    // The volume's name is the one folder at the top.
    compareExtracted(root, std::filesystem::path(dir.path()) / "files" / "Macintosh HD");
}

// Small blocks and nodes make the catalog and the extents file grow in many extents (the catalog past
// its eight extents, nodes spanning extents); large blocks hold several nodes each.
INSTANTIATE_TEST_SUITE_P(Shapes, VolumeWorkload,
    ::testing::Values(Shape { "default", 96 << 20, shape(4096, 8192, 4096, false) },
        Shape { "small blocks, HFSX", 24 << 20, shape(512, 4096, 512, true) },
        Shape { "large blocks", 128 << 20, shape(16384, 16384, 16384, false) }),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.options.caseSensitive ? "Hfsx" : "Hfs") + std::to_string(info.param.options.blockSize); });

} // namespace
} // namespace qsx::hfs
