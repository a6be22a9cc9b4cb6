// One recognised HFS+ volume: where it lies on the disk, who it is, and where its allocation bitmap is.
#include "QSXAppleStorageHFSPlus.h"

#include "QSXBTreeNode.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Crypto.h"
#include "platform/kernel/libkern/Uuid.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <cstring>

OSDefineMetaClassAndStructors(com_tessaril_driver_AppleStorageHFSPlus, OSObject);

namespace {

// The namespace of name-based volume UUIDs, as the file system derives them from the 64-bit volume
// identifier, so that a volume without a "UUID" property keeps the same identity at every start.
constexpr UInt8 kVolumeUUIDNamespace[16] = { 0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6, 0x97, 0xA4, 0x00, 0x30,
    0x65, 0x43, 0xEC, 0xAC };

void nameBasedUUID(const UInt8* volumeIdentifier, UInt8 out[16])
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, kVolumeUUIDNamespace, sizeof(kVolumeUUIDNamespace));
    MD5Update(&context, volumeIdentifier, 8);
    MD5Final(out, &context);
    // Version 3 (name-based, MD5) and the standard variant.
    out[6] = static_cast<UInt8>((out[6] & 0x0F) | 0x30);
    out[8] = static_cast<UInt8>((out[8] & 0x3F) | 0x80);
}

// Copies at most size - 1 characters and terminates.
void copyName(char* to, size_t size, const char* from)
{
    const size_t length = strnlen(from, size - 1);
    std::memcpy(to, from, length);
    to[length] = '\0';
}

} // namespace

bool qsxIsHfsPlusHeader(const UInt8* header)
{
    const UInt16 signature = QSXReadBig16(header);
    return signature == kQSXHfsPlusSignature || signature == kQSXHfsxSignature;
}

UInt64 qsxEmbeddedVolumeOffset(const UInt8* block)
{
    if (QSXReadBig16(block) != kQSXHfsWrapperSignature || !qsxIsHfsPlusHeader(block + 124))
        return 0;
    // The wrapper's allocation blocks start at its first allocation block (in 512-byte sectors); the
    // embedded volume at its own first allocation block among them.
    const UInt64 allocationBlockSize = QSXReadBig32(block + 20);
    const UInt64 firstAllocationSector = QSXReadBig16(block + 28);
    const UInt64 embeddedStartBlock = QSXReadBig16(block + 126);
    return allocationBlockSize * embeddedStartBlock + firstAllocationSector * 512;
}

com_tessaril_driver_AppleStorageHFSPlus* com_tessaril_driver_AppleStorageHFSPlus::withVolumeHeader(
    const UInt8* header, IOMedia* media, UInt64 volumeOffset)
{
    auto* volume = OSTypeAlloc(com_tessaril_driver_AppleStorageHFSPlus);
    if (volume && !volume->initWithVolumeHeader(header, media, volumeOffset)) {
        volume->release();
        return nullptr;
    }
    return volume;
}

bool com_tessaril_driver_AppleStorageHFSPlus::initWithVolumeHeader(const UInt8* header, IOMedia* media,
    UInt64 offset)
{
    if (!OSObject::init() || !header || !media)
        return false;
    auto* bsd = OSDynamicCast(OSString, media->getProperty("BSD Name"));
    if (!bsd)
        return false;

    volumeOffset = offset;
    mediaStart = media->getBase();
    mediaEnd = mediaStart + media->getSize();
    registryID = media->getRegistryEntryID();
    isFrozenVolume = true;
    copyName(bsdName, sizeof(bsdName), bsd->getCStringNoCopy());
    copyName(name, sizeof(name), media->getName());

    // A "UUID" that does not parse identifies nothing: the volume's own identifier does.
    auto* uuidText = OSDynamicCast(OSString, media->getProperty("UUID"));
    if (!uuidText || uuid_parse(uuidText->getCStringNoCopy(), uuid) != 0)
        nameBasedUUID(header + 104, uuid);

    blockSize = QSXReadBig32(header + 40);
    freeBlocks = QSXReadBig32(header + 48);
    for (int i = 0; i < 8; ++i) {
        const UInt8* extent = header + 128 + i * 8;
        bitmapExtentStart[i] = UInt64(QSXReadBig32(extent)) * blockSize;
        bitmapExtentLength[i] = UInt64(QSXReadBig32(extent + 4)) * blockSize;
    }
    return true;
}
