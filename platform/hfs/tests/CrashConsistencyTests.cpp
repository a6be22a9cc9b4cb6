// Stopping a volume anywhere: a device that keeps only the first N writes of a workload stands for a
// process killed (or power lost) after its Nth write. For every N, the check at mount must leave a
// volume that verifies clean, and every file that was flushed before the stop must read as it was.
#include "platform/core/Errors.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace qsx::hfs {
namespace {

using testing::MemoryDevice;

std::string reason(const ErrorObject& error)
{
    const Value* what = find(error.userInfo, kDebugDescriptionErrorKey);
    return what && what->string() ? *what->string() : errorDescription(error);
}

constexpr std::uint64_t kDeviceSize = 4 << 20;

// Keeps the first `limit` writes; the rest fail, so that the workload ends soon after the stop.
class CutDevice final : public BlockDevice {
public:
    CutDevice(MemoryDevice& device, std::size_t limit) : m_device(device), m_limit(limit) { }
    std::uint64_t size() const override { return m_device.size(); }
    Result<void> read(std::uint64_t offset, void* buffer, std::size_t length) override
    {
        return m_device.read(offset, buffer, length);
    }
    Result<void> write(std::uint64_t offset, const void* buffer, std::size_t length) override
    {
        if (m_writes++ >= m_limit)
            return posixError(DarwinErrno::kEIO, "stopped");
        return m_device.write(offset, buffer, length);
    }
    std::size_t writes() const { return m_writes; }

private:
    MemoryDevice& m_device;
    std::size_t m_limit;
    std::size_t m_writes = 0;
};

std::vector<std::uint8_t> pattern(std::size_t size, int seed)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

// Files flushed by the workload, with their paths and contents, in the order they became durable.
struct Durable {
    std::size_t afterWrites; // durable once this many writes were kept
    std::string path;
    std::vector<std::uint8_t> data;
};

// Enough changes to split and merge the catalog's leaves and index nodes, to give files extents of
// their own and overflow records, and to rename, truncate and remove, with a flush now and then; and to
// create the attributes file, give items attributes and take them away with and without their items.
std::vector<Durable> workload(Volume& volume, const CutDevice& device)
{
    std::vector<Durable> durable;
    auto folder = volume.createFolder(kRootFolderID, "work", 0755, 501, 20);
    if (!folder)
        return durable;
    const CatalogNodeID work = folder->id;
    std::map<std::string, CatalogNodeID> files;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "file with a long name to fill the leaves " + std::to_string(i);
        auto file = volume.createFile(work, name, 0644, 501, 20);
        if (!file)
            continue;
        if (i != 10)
            files[name] = file->id; // the flushed file is not changed again
        // Every other file has an attribute: the first creates the attributes file, later ones split
        // its leaves.
        if (i % 2 == 0)
            (void)volume.setAttribute(file->id, "qsx.acl " + std::to_string(i), pattern(1500, i), AttributeSet::Either);
        // Growth in turns fragments the files: each of these ends up with more extents than its
        // record holds.
        for (const auto& [other, id] : files)
            if (id % 3 == 0)
                (void)volume.write(id, std::uint64_t(i) * 4096, pattern(4096, i).data(), 4096);
        if (i == 10) {
            const auto data = pattern(10000, 7);
            (void)volume.write(file->id, 0, data.data(), data.size());
            if (volume.flush().ok())
                durable.push_back({ device.writes(), "/work/" + name, data });
        }
    }
    int n = 0;
    for (const auto& [name, id] : files) {
        switch (n++ % 4) {
        case 0:
            (void)volume.removeFile(work, name);
            break;
        case 1:
            (void)volume.rename(work, name, kRootFolderID, "moved " + name);
            break;
        case 2: {
            AttributeChanges change;
            change.size = 100;
            (void)volume.change(id, change);
            break;
        }
        default:
            (void)volume.rename(work, name, work, "renamed " + std::to_string(n));
            (void)volume.removeAttribute(id, "qsx.acl " + name.substr(name.rfind(' ') + 1));
        }
    }
    for (int i = 0; i < 4; ++i)
        (void)volume.createFolder(kRootFolderID, "folder " + std::to_string(i), 0755, 0, 0);
    for (int i = 0; i < 4; i += 2)
        (void)volume.removeFolder(kRootFolderID, "folder " + std::to_string(i));
    return durable;
}

std::vector<std::uint8_t> formatted()
{
    MemoryDevice device(kDeviceSize);
    FormatOptions options;
    options.catalogNodeSize = 4096;
    EXPECT_TRUE(format(device, options).ok());
    return device.bytes();
}

bool unmountedBit(const MemoryDevice& device)
{
    return getU32(const_cast<MemoryDevice&>(device).bytes().data() + 1024 + 4) & kVolumeUnmountedMask;
}

TEST(CrashConsistency, AStopAfterAnyWriteLeavesAVolumeTheCheckAtMountMakesSound)
{
    const auto clean = formatted();
    std::size_t total = 0;
    {
        MemoryDevice device(kDeviceSize);
        device.bytes() = clean;
        CutDevice all(device, SIZE_MAX);
        auto volume = Volume::open(all, true);
        ASSERT_TRUE(volume.ok());
        workload(**volume, all);
        total = all.writes();
        // The workload reached the attributes it is meant to stop in.
        auto kept = (*volume)->resolve("/work/file with a long name to fill the leaves 10");
        ASSERT_TRUE(kept.ok());
        auto attribute = (*volume)->attribute(kept->id, "qsx.acl 10");
        ASSERT_TRUE(attribute.ok());
        EXPECT_EQ(*attribute, pattern(1500, 10));
        ASSERT_TRUE((*volume)->close().ok());
        ASSERT_EQ(verify(device), std::vector<std::string> {});
    }
    ASSERT_GT(total, 400u);
    std::size_t repairedRuns = 0;
    for (std::size_t cut = 0; cut <= total; ++cut) {
        MemoryDevice device(kDeviceSize);
        device.bytes() = clean;
        std::vector<Durable> durable;
        {
            CutDevice kept(device, cut);
            auto volume = Volume::open(kept, true);
            ASSERT_TRUE(volume.ok());
            durable = workload(**volume, kept);
            // Whatever the volume writes as it goes (its close) comes after the stop, and fails.
        }
        if (cut > 0) {
            ASSERT_FALSE(unmountedBit(device))
                << "a volume in use must not look cleanly unmounted, stopped after write " << cut;
        }
        auto repaired = checkUncleanVolume(device);
        ASSERT_TRUE(repaired.ok()) << "stopped after write " << cut << ": " << reason(repaired.error());
        EXPECT_EQ(repaired->checked, cut > 0) << "stopped after write " << cut;
        repairedRuns += !repaired->repairs.empty();
        ASSERT_EQ(verify(device), std::vector<std::string> {}) << "stopped after write " << cut;
        EXPECT_TRUE(unmountedBit(device)) << "stopped after write " << cut;
        auto volume = Volume::open(device, false);
        ASSERT_TRUE(volume.ok());
        for (const auto& d : durable) {
            if (cut < d.afterWrites)
                continue;
            auto file = (*volume)->resolve(d.path);
            ASSERT_TRUE(file.ok()) << d.path << " lost, stopped after write " << cut;
            std::vector<std::uint8_t> data(d.data.size() + 1);
            auto n = (*volume)->read(file->id, 0, data.data(), data.size());
            ASSERT_TRUE(n.ok());
            data.resize(*n);
            EXPECT_EQ(data, d.data) << d.path << ", stopped after write " << cut;
        }
    }
    // The stops must have left something to mend, or the workload does not reach the faults.
    EXPECT_GT(repairedRuns, total / 4);
}

TEST(CrashConsistency, TheUnmountedBitIsClearWhileTheVolumeIsInUse)
{
    MemoryDevice device(kDeviceSize);
    device.bytes() = formatted();
    ASSERT_TRUE(unmountedBit(device));
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        EXPECT_TRUE(unmountedBit(device)) << "opening alone changes nothing";
        ASSERT_TRUE((*volume)->createFile(kRootFolderID, "a", 0644, 0, 0).ok());
        EXPECT_FALSE(unmountedBit(device));
        ASSERT_TRUE((*volume)->flush().ok());
        EXPECT_FALSE(unmountedBit(device)) << "a flush is no unmount";
        ASSERT_TRUE((*volume)->close().ok());
        EXPECT_TRUE(unmountedBit(device));
        ASSERT_TRUE((*volume)->createFile(kRootFolderID, "b", 0644, 0, 0).ok());
        EXPECT_FALSE(unmountedBit(device));
    }
    EXPECT_TRUE(unmountedBit(device)) << "a changed volume is closed when it goes";
    EXPECT_EQ(verify(device), std::vector<std::string> {});
}

// Damage no interrupted change leaves: the check refuses the volume and says why.
TEST(CrashConsistency, TheCheckRefusesAVolumeItCannotMend)
{
    MemoryDevice device(kDeviceSize);
    device.bytes() = formatted();
    {
        auto volume = Volume::open(device, true);
        ASSERT_TRUE(volume.ok());
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE((*volume)->createFile(kRootFolderID, "file " + std::to_string(i), 0644, 0, 0).ok());
    }
    auto& b = device.bytes();
    putU32(&b[1024 + 4], getU32(&b[1024 + 4]) & ~kVolumeUnmountedMask); // as if stopped while in use
    const std::uint32_t blockSize = getU32(&b[1024 + 40]);
    const std::size_t catalog = std::size_t(getU32(&b[1024 + 288])) * blockSize;
    const std::size_t nodeSize = getU16(&b[catalog + 32]);
    const std::uint32_t firstLeaf = getU32(&b[catalog + 24]);
    b[catalog + firstLeaf * nodeSize + 8] = 0; // the first leaf claims to be an index node
    auto checked = checkUncleanVolume(device);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(isPosixError(checked.error(), DarwinErrno::kEIO));
    EXPECT_NE(reason(checked.error()).find("cannot be repaired"), std::string::npos) << reason(checked.error());
}

} // namespace
} // namespace qsx::hfs
