// The stored disk world: a state file the host cannot use stops it, and is never written over.
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "DiskFixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace qsx::disk::testing {
namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The stored plist with one change made by `edit`, as XML.
std::string edited(const std::string& bytes, const std::function<void(Dictionary&)>& edit)
{
    auto v = readPropertyList(bytes);
    EXPECT_TRUE(v && v->dictionary());
    Dictionary d = *v->dictionary();
    edit(d);
    auto out = writePropertyList(Value(d), PropertyListFormat::Xml);
    EXPECT_TRUE(out);
    return std::string(out->begin(), out->end());
}

Dictionary& firstOf(Dictionary& d, const char* key) { return *(*d[key].array())[0].dictionary(); }

class StoredState : public DiskFixture { };

// Each way a state file can be unusable: the host does not open on it, a host already open fails its
// next change instead of saving an empty world, and the file keeps its bytes.
TEST_F(StoredState, UnusableStateFileFailsTheHostAndIsNeverWrittenOver)
{
    ASSERT_TRUE(host->snapshotCreate(uuidOf(data), "kept"));
    const std::string file = machine + "/state/disk/disk.plist";
    const std::string good = readAll(file);
    ASSERT_FALSE(good.empty());

    struct Case {
        const char* label;
        std::function<std::string(const std::string&)> bad; // the file's new bytes from the good ones
    };
    const Case cases[] = {
        { "not a property list", [](const std::string&) { return std::string("\x01\x02 not a plist", 14); } },
        { "cut short", [](const std::string& g) { return g.substr(0, g.size() / 2); } },
        { "empty", [](const std::string&) { return std::string(); } },
        { "an array", [](const std::string&) { return std::string("<plist version=\"1.0\"><array/></plist>"); } },
        { "no volumes", [](const std::string& g) { return edited(g, [](Dictionary& d) { d.erase("Volumes"); }); } },
        { "a volume without its UUID", [](const std::string& g) { return edited(g, [](Dictionary& d) { firstOf(d, "Volumes").erase("UUID"); }); } },
        { "a container without its name", [](const std::string& g) { return edited(g, [](Dictionary& d) { firstOf(d, "Containers").erase("BSDName"); }); } },
        { "a snapshot record without its ID",
            [](const std::string& g) {
                return edited(g, [](Dictionary& d) {
                    for (auto& [uuid, list] : *d["Snapshots"].dictionary())
                        if (!list.array()->empty())
                            (*(*list.array())[0].dictionary()).erase("ID");
                });
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bad = c.bad(good);
        writeAll(file, bad);

        auto opened = DiskHost::open(machine);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().domain, kCocoaErrorDomain);
        EXPECT_NE(opened.error().localizedDescription().find(file), std::string::npos) << opened.error().localizedDescription();
        EXPECT_FALSE(host->createContainer());
        EXPECT_FALSE(host->addVolume(NewVolume { container, "Lost", {}, {}, std::nullopt, false }));
        EXPECT_FALSE(host->world());
        EXPECT_EQ(readAll(file), bad);

        writeAll(file, good);
    }

    // A file that cannot be read at all: a folder in its place.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
    auto opened = DiskHost::open(machine);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().localizedDescription().find("cannot be read"), std::string::npos) << opened.error().localizedDescription();
    EXPECT_FALSE(host->createContainer());
    ASSERT_EQ(::rmdir(file.c_str()), 0);
    writeAll(file, good);

    // Put back, the same world is there with its snapshot.
    auto again = DiskHost::open(machine);
    ASSERT_TRUE(again);
    auto list = (*again)->snapshotList(uuidOf(data));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "kept");
}

// The folders the host keeps its machine in: one that cannot be made, or something else in its
// place, fails the open.
TEST(DiskHostOpen, FolderThatCannotBeMadeFailsTheOpen)
{
    for (const char* inTheWay : { "fs", "volumes", "state", "state/disk/snapshots" }) {
        SCOPED_TRACE(inTheWay);
        qsx::testing::TempDir machine;
        ASSERT_TRUE(machine.ok());
        const std::string path = machine.path() + "/" + inTheWay;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeAll(path, "a file");
        auto opened = DiskHost::open(machine.path());
        ASSERT_FALSE(opened);
        EXPECT_TRUE(isPosixError(opened.error(), DarwinErrno::kENOTDIR)) << opened.error().localizedDescription();
    }
    // A fresh folder is a machine without volumes yet.
    qsx::testing::TempDir fresh;
    auto opened = DiskHost::open(fresh.path());
    ASSERT_TRUE(opened);
    auto w = (*opened)->world();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->volumes.empty());
}

} // namespace
} // namespace qsx::disk::testing
