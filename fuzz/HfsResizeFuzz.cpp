// fuzz-libs: qsxhfs qsxcore
// An image that hdiutil is asked to resize, as a damaged or hostile file holds it: its limits are read
// and it is grown and shrunk without a crash or a hang. The input is laid over a small formatted volume
// with a few files, as in the volume image target: "P" then patches (u32 offset, u8 length, bytes), or
// bytes that replace the image's first ones. Every volume is resized, damaged or not; hdiutil resizes
// only those verify() finds sound, and for those: a resize that succeeds leaves them sound, and the
// minimum the limits give is one the volume can be shrunk to.
#include "fuzz/FuzzSupport.h"
#include "platform/hfs/HfsFormat.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/tests/HfsTestSupport.h"

#include <cstring>

using namespace qsx;
using namespace qsx::hfs;

namespace {

constexpr std::size_t kImageSize = 1 << 20;

const std::vector<std::uint8_t>& baseImage()
{
    static const std::vector<std::uint8_t> image = [] {
        hfs::testing::MemoryDevice device(kImageSize);
        FormatOptions options;
        options.volumeIdentifier = 1;
        options.blockSize = 512;
        if (!format(device, options))
            fuzz::broken("cannot format the base volume");
        auto volume = Volume::open(device, true);
        if (!volume)
            fuzz::broken("cannot open the base volume");
        for (int i = 0; i < 6; ++i) {
            auto f = (*volume)->createFile(kRootFolderID, "file " + std::to_string(i), 0644, 0, 0);
            const std::string text(20000 * i + 1, char('a' + i));
            if (f)
                (void)(*volume)->write(f->id, 0, text.data(), text.size());
        }
        (void)(*volume)->removeFile(kRootFolderID, "file 2");
        return device.bytes();
    }();
    return image;
}

// Resizes as hdiutil does: a device that grows is grown first, one that shrinks is cut afterwards.
bool resizeTo(hfs::testing::MemoryDevice& device, std::uint64_t size)
{
    const bool sound = verify(device).empty();
    if (size > device.size())
        device.bytes().resize(size, 0);
    const auto before = device.bytes();
    if (!resize(device, size)) {
        if (size < device.size() && device.bytes() != before)
            fuzz::broken("a refused shrink changed the volume");
        return false;
    }
    device.bytes().resize(size);
    if (sound) {
        auto problems = verify(device);
        if (!problems.empty())
            fuzz::broken("a sound volume is damaged by a resize", problems.front());
    }
    return true;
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
    auto limits = resizeLimits(device);
    if (!limits)
        return 0;
    if (limits->minimum > limits->current || limits->current != kImageSize)
        fuzz::broken("limits out of order");
    const bool sound = verify(device).empty();
    if (resizeTo(device, 4 * kImageSize)) {
        auto grown = resizeLimits(device);
        if (!grown) {
            if (sound)
                fuzz::broken("a sound volume has no limits once grown");
            return 0;
        }
        if (!resizeTo(device, grown->minimum) && sound)
            fuzz::broken("a sound volume cannot be shrunk to its own minimum");
    }
    return 0;
}
