// fuzz-libs: QSXDriverCore
// The 512 bytes the freeze driver reads at byte 1024 of an HFS partition, as a damaged or hostile disk
// holds them: an HFS wrapper's master directory block that may point at an embedded volume, then the
// volume header there (the input's second 512 bytes; the first when nothing is embedded). What is
// taken must stay inside the arithmetic the driver does with it: an embedded offset within what 16-bit
// block numbers and a 32-bit block size reach, bitmap extents in whole allocation blocks, and a
// name-based UUID of version 3.
#include "fuzz/FuzzSupport.h"
#include "QSXAppleStorageHFSPlus.h"

#include <cstring>

namespace {

IOMedia* partitionMedia()
{
    static IOMedia* media = [] {
        IOMedia* made = OSTypeAlloc(IOMedia);
        if (!made || !made->init(1024 * 1024, 64 * 1024 * 1024, 512, 0, false, true, "Apple_HFS"))
            qsx::fuzz::broken("cannot make the partition's media");
        made->setProperty("BSD Name", "disk0s2");
        return made;
    }();
    return media;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    UInt8 bytes[1024] = {};
    std::memcpy(bytes, data, size < sizeof(bytes) ? size : sizeof(bytes));

    const UInt64 embedded = qsxEmbeddedVolumeOffset(bytes);
    if (embedded >= (UInt64(1) << 49))
        qsx::fuzz::broken("embedded offset past what the wrapper's fields reach");
    const UInt8* header = embedded ? bytes + 512 : bytes;
    if (!qsxIsHfsPlusHeader(header))
        return 0;

    IOMedia* media = partitionMedia();
    auto* volume
        = com_tessaril_driver_AppleStorageHFSPlus::withVolumeHeader(header, media, media->getBase() + embedded);
    if (!volume)
        qsx::fuzz::broken("a volume header with a BSD name was refused");
    if (volume->volumeOffset != media->getBase() + embedded || volume->mediaEnd != media->getBase() + media->getSize())
        qsx::fuzz::broken("volume placed elsewhere than its partition");
    for (int i = 0; volume->blockSize && i < 8; ++i) {
        if (volume->bitmapExtentStart[i] % volume->blockSize || volume->bitmapExtentLength[i] % volume->blockSize)
            qsx::fuzz::broken("bitmap extent not in whole allocation blocks");
    }
    if ((volume->uuid[6] & 0xF0) != 0x30 || (volume->uuid[8] & 0xC0) != 0x80)
        qsx::fuzz::broken("name-based UUID without its version and variant");
    volume->release();
    return 0;
}
