// fuzz-libs: qsxhfs qsxcore
// A volume image as a damaged or hostile disk holds it: opened, listed, read (extended attributes
// included) and checked without a crash or a hang. The input is laid over a small formatted volume
// with a few items, so that most inputs reach past the volume header. Two forms: "P" then patches
// (u32 offset, u8 length, bytes), which keep a corpus small and readable; anything else replaces the
// image's first bytes.
#include "fuzz/FuzzSupport.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <cstring>
#include <sys/stat.h>

using namespace qsx;
using namespace qsx::hfs;

namespace {

constexpr std::size_t kImageSize = 1 << 20;
constexpr std::size_t kMaxItems = 2000;

const std::vector<std::uint8_t>& baseImage()
{
    static const std::vector<std::uint8_t> image = [] {
        hfs::testing::MemoryDevice device(kImageSize);
        FormatOptions options;
        options.volumeIdentifier = 1;
        if (!format(device, options))
            fuzz::broken("cannot format the base volume");
        auto volume = Volume::open(device, true);
        if (!volume)
            fuzz::broken("cannot open the base volume");
        auto& v = **volume;
        auto dir = v.createFolder(kRootFolderID, "dir", 0755, 0, 0);
        for (int i = 0; i < 12 && dir; ++i) {
            auto f = v.createFile(dir->id, "file " + std::to_string(i), 0644, 0, 0);
            const std::string text(100 * i + 1, char('a' + i));
            if (f)
                (void)v.write(f->id, 0, text.data(), text.size());
        }
        (void)v.createSymbolicLink(kRootFolderID, "link", "/dir", 0, 0);
        // Attributes last, so that the items' blocks lie where they lay before there were any: the
        // Finder information of the folder and an attributes B-tree with records of several items.
        std::vector<std::uint8_t> info(32, 0);
        info[8] = 0x04;
        if (dir)
            (void)v.setAttribute(dir->id, kFinderInfoAttributeName, info, AttributeSet::Either);
        for (int i = 0; i < 3 && dir; ++i) {
            if (auto f = v.lookup(dir->id, "file " + std::to_string(i)))
                (void)v.setAttribute(f->id, "qsx.acl", std::vector<std::uint8_t>(40 * i + 1, std::uint8_t('0' + i)),
                    AttributeSet::Either);
        }
        return device.bytes();
    }();
    return image;
}

void walk(Volume& volume, CatalogNodeID folder, int depth, std::size_t& items)
{
    if (depth > 64)
        return;
    auto entries = volume.list(folder);
    if (!entries)
        return;
    for (const auto& e : *entries) {
        if (++items > kMaxItems)
            return;
        auto a = volume.attributes(e.id);
        (void)volume.lookup(folder, e.name);
        if (auto names = volume.attributeNames(e.id)) {
            for (const auto& name : *names) {
                auto value = volume.attribute(e.id, name);
                if (value && value->size() > kMaxInlineAttributeSize && name != kFinderInfoAttributeName)
                    fuzz::broken("an attribute larger than a record holds");
            }
        }
        if (e.type == S_IFDIR) {
            if (e.id != folder)
                walk(volume, e.id, depth + 1, items);
        } else if (e.type == S_IFLNK) {
            (void)volume.readSymbolicLink(e.id);
        } else if (a) {
            std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(a->size, 65536));
            auto n = volume.read(e.id, 0, buffer.data(), buffer.size());
            if (n && *n > buffer.size())
                fuzz::broken("a read returned more than was asked for");
            (void)volume.extents(e.id);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    hfs::testing::MemoryDevice device(kImageSize);
    device.bytes() = baseImage();
    if (size > 0 && data[0] == 'P') {
        fuzz::applyPatches(device.bytes(), { data + 1, size - 1 });
    } else {
        std::memcpy(device.bytes().data(), data, std::min(size, kImageSize));
    }
    (void)verify(device);
    auto volume = Volume::open(device, false);
    if (!volume)
        return 0;
    (void)(*volume)->statistics();
    std::size_t items = 0;
    walk(**volume, kRootFolderID, 0, items);
    (void)(*volume)->resolve("/dir/file 3");
    return 0;
}
