// fuzz-libs: QSXDriverCore qsxcore
// An HFS+ allocation bitmap as a damaged or hostile volume holds it, decoded into the free-space table
// the way start-up reads it: in chunks, the counters running from one to the next. The first byte picks
// the block size (512 << (b % 8)), the second the chunk size (1 + b); the rest is the bitmap. The
// extents must be the clear bits and nothing else: in order, apart, inside the blocks counted, and as
// many blocks as the bitmap has clear bits, less the run still open at its end.
#include "fuzz/FuzzSupport.h"

#include "FSTVector.h"
#include "QSXAppleStorageHFSPlus.h"
#include "QSXDriverConstants.h"

#include <bit>

using namespace qsx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Four extents a byte at most: 64 KiB of bitmap stays below the table's limit.
    if (size < 2 || size > 2 + 64 * 1024)
        return 0;
    const UInt32 blockSize = 512u << (data[0] % 8);
    const std::size_t chunk = 1 + std::size_t(data[1]);
    const std::uint8_t* bitmap = data + 2;
    const std::size_t bytes = size - 2;
    constexpr UInt64 kVolumeOffset = 40 * 512;

    auto* volume = OSTypeAlloc(com_tessaril_driver_AppleStorageHFSPlus);
    if (!volume || !volume->init())
        fuzz::broken("cannot make a volume object");
    volume->blockSize = blockSize;
    volume->volumeOffset = kVolumeOffset;
    FSTVector table(kQSXFreeSpaceLimit);
    UInt64 blockIndex = 0, openRun = 0, blocksFound = 0;
    for (std::size_t at = 0; at < bytes; at += chunk)
        volume->decodeImage8Bit(&table, bitmap + at, std::min(chunk, bytes - at), &blockIndex, &openRun, &blocksFound);
    volume->release();

    UInt64 clearBits = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        clearBits += 8 - std::popcount(bitmap[i]);
    if (blockIndex + openRun != 8 * UInt64(bytes))
        fuzz::broken("the counters lost blocks");
    if (blocksFound + openRun != clearBits)
        fuzz::broken("free blocks found do not match the clear bits");

    UInt64 end = kVolumeOffset, total = 0;
    for (UInt64 i = 0; i < table.count(); ++i) {
        const freeSpaceTable& e = table.entries()[i];
        if (e.length == 0 || e.length % blockSize || (e.start - kVolumeOffset) % blockSize)
            fuzz::broken("an extent is not whole blocks");
        if (e.start < end || (i > 0 && e.start == end))
            fuzz::broken("extents out of order, overlapping or touching");
        end = e.start + e.length;
        total += e.length;
    }
    if (end > kVolumeOffset + blockIndex * blockSize)
        fuzz::broken("an extent beyond the blocks decoded");
    if (total != blocksFound * blockSize || table.totalFree() != total)
        fuzz::broken("the table's total differs from the blocks found");
    return 0;
}
