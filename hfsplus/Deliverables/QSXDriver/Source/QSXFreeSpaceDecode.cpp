// Allocation bitmap bytes -> free extents. A set bit is a used block; the first block of a byte is
// its most significant bit.
#include "QSXAppleStorageHFSPlus.h"

void com_tessaril_driver_AppleStorageHFSPlus::decodeImage8Bit(FSTVector* table, const UInt8* bytes, UInt64 byteCount,
    UInt64* blockIndex, UInt64* openRun, UInt64* blocksFound) const
{
    UInt64 index = *blockIndex;
    UInt64 run = *openRun;
    UInt64 found = *blocksFound;
    // A full table drops the extent (Add refuses it) and the decoding goes on: the blocks simply stay
    // unused by redirection.
    auto closeRun = [&] {
        if (run == 0)
            return;
        table->Add({ index * blockSize + volumeOffset, run * blockSize });
        index += run;
        found += run;
        run = 0;
    };
    for (UInt64 i = 0; i < byteCount; ++i) {
        const UInt8 byte = bytes[i];
        if (byte == 0xFF) {
            closeRun();
            index += 8;
        } else if (byte == 0x00) {
            run += 8;
        } else {
            for (int bit = 7; bit >= 0; --bit) {
                if (byte & (1u << bit)) {
                    closeRun();
                    index += 1;
                } else {
                    run += 1;
                }
            }
        }
    }
    // A run still open stays open: the next chunk may go on with it, and the one left at the end of
    // the bitmap is never added, since bits past the last block need not be set.
    *blockIndex = index;
    *openRun = run;
    *blocksFound = found;
}
