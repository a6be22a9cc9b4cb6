#pragma once
// One HFS+ volume that a driver instance recognised on its disk, and the list of them that every
// instance shares (it fills the volume table of the data block).
#include "FSTVector.h"

#include "platform/kernel/iokit/IOMedia.h"

class com_tessaril_driver_AppleStorageHFSPlus : public OSObject {
    OSDeclareDefaultStructors(com_tessaril_driver_AppleStorageHFSPlus);

public:
    // Null when init fails. `header` is the 512 raw (big-endian) bytes of the volume header.
    static com_tessaril_driver_AppleStorageHFSPlus* withVolumeHeader(const UInt8* header, IOMedia* media,
        UInt64 volumeOffset);
    virtual bool initWithVolumeHeader(const UInt8* header, IOMedia* media, UInt64 volumeOffset);
    using OSObject::init;

    // Bitmap bytes -> free extents, with the counters running across calls (one volume's bitmap).
    void decodeImage8Bit(FSTVector* table, const UInt8* bytes, UInt64 byteCount, UInt64* blockIndex,
        UInt64* openRun, UInt64* blocksFound) const;

    UInt64 bitmapExtentStart[8] = {};
    UInt64 bitmapExtentLength[8] = {};
    UInt64 volumeOffset = 0;
    UInt64 mediaStart = 0;
    UInt64 mediaEnd = 0;
    char bsdName[10] = {};
    char name[36] = {};
    UInt8 uuid[16] = {};
    UInt64 registryID = 0;
    UInt32 blockSize = 0;
    UInt32 freeBlocks = 0;
    bool isFrozenVolume = true;
};

// Where the HFS+ volume of an HFS partition begins, from the 512 bytes read at the partition's byte
// 1024: 0 (the partition's own start) unless they are an HFS wrapper that holds an HFS+ volume, whose
// offset within the partition is answered then.
UInt64 qsxEmbeddedVolumeOffset(const UInt8* block);
// The 512 bytes are an HFS+ or HFSX volume header ("H+" or "HX").
bool qsxIsHfsPlusHeader(const UInt8* header);

struct SharedVolumeEntry {
    UInt64 registryID;
    char name[36];
    char bsdName[10];
    UInt8 onMasterDisk;
    UInt8 isRootVolume;
    UInt8 frozen;
    UInt8 valid;
    UInt8 uuid[16];
};
