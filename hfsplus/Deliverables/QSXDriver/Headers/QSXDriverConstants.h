#pragma once
// Every name, text and limit the driver shares with user space, the data file and its own log lines,
// in one place so that tests compare against the same bytes. What user space reads (registry
// properties, the status dictionary) is declared with the user client's contract, QSXUserClientProtocol.h.
#include "QSXUserClientProtocol.h"

#include "platform/kernel/libkern/IOReturn.h"

#include <cstdint>

// Timing lines (kernel debug output).
#define QSX_LOG_STARTED_LATER "Quiescor driver %u started %llu ms later.\n"
#define QSX_LOG_READY "Quiescor %s %u ready (%llu ms)\n"
#define QSX_LOG_WAITED_VOLUMES "Quiescor driver %u waited %llu ms for volumes\n"
#define QSX_LOG_MASTER_WAITING "Quiescor Master %u waiting at %llu ms\n"
#define QSX_LOG_MASTER_SETUP "Quiescor Master %u setup complete (%llu ms)\n"
#define QSX_LOG_APPRENTICE_WAITED "Quiescor Apprentice %u waited %llu ms for master\n"
#define QSX_LOG_APPRENTICE_FOUND "Quiescor Apprentice %u found master driver (%p) at %llu ms\n"
#define QSX_LOG_APPRENTICE_SETUP "Quiescor Apprentice %u setup complete (%llu ms)\n"
#define QSX_LOG_FREE_SPACE "Quiescor %s driver free space initialization complete (%llu ms) (sort %llu ms)\n"
#define QSX_LOG_KEEPVAULT_DONE "Quiescor Master %u Keepvault initialization complete (%llu ms)\n"

// Failure lines (system log).
#define QSX_LOG_NO_DATA_FILE_UNSUPPORTED "Quiescor driver: Could not find data file (Startup volume not supported).\n"
#define QSX_LOG_NO_DATA_FILE "Quiescor driver: Could not find data file.\n"
#define QSX_LOG_DATA_FILE_ERROR "Quiescor driver: Error (0x%08x) finding data file.\n"
#define QSX_LOG_DATA_BLOCK_IMPLAUSIBLE \
    "Quiescor Master %u: the stored data block is not a record (%s); running frozen without product users\n"
#define QSX_LOG_OPEN_TAKEN \
    "Quiescor Master %u: the driver was taken from a connection of uid %u that held it without authenticating\n"
#define QSX_LOG_SCHEDULE_READ_ERROR "Quiescor driver: Error reading schedules 0x%08X\n"
#define QSX_LOG_NO_ROOT_MEDIA "Quiescor driver %u could not find root media object"
#define QSX_LOG_INVALID_KEEPVAULT "Invalid keep vault\n"
#define QSX_LOG_MISSING_KEEPVAULT "Can not find keepvault file, %s.dmg\n"
// Start-up failures that would otherwise pass unseen.
#define QSX_LOG_FROZEN_RANGES_FULL "Quiescor driver %u: too many frozen ranges, the whole disk stays frozen\n"
#define QSX_LOG_COUNT_DOWN_WRITE_ERROR "Quiescor Master %u could not count down the thawed restarts (0x%08x)\n"
#define QSX_LOG_DATA_WRITE_ERROR "Quiescor Master %u could not write the data block back (0x%08x)\n"
#define QSX_LOG_SCHEDULE_WRITE_ERROR "Quiescor Master %u could not write the schedules back (0x%08x)\n"
#define QSX_LOG_RESET_WITH_INSTANCES "Quiescor driver %u instances still live, shared state kept\n"
#define QSX_LOG_BITMAP_READ_ERROR \
    "Quiescor %s %u could not read the allocation bitmap of volume at %llu (0x%08x), its free space is not used\n"
#define QSX_LOG_KEEPVAULT_NOT_KEPT "Quiescor Master %u could not keep Keepvault extent [%llu, %llu) thawed\n"
// A data-file write refused because the file no longer lies where start-up found it.
#define QSX_LOG_DATA_FILE_MOVED "Quiescor driver %u: data file moved or missing (0x%08x), write refused\n"

inline constexpr const char* kQSXRoleMaster = "Master";
inline constexpr const char* kQSXRoleApprentice = "Apprentice";

// Redirected I/O.
#define QSX_LOG_INCONSISTENT_PIECES "Quiescor driver %u: inconsistent redirection of %llu bytes at %llu\n"
#define QSX_LOG_REDIRECTION_FULL \
    "Quiescor driver %u: redirection table cannot grow (0x%08x); writes to frozen ranges fail\n"
// One request goes out as at most this many sub-requests (the piece count of a request is 16 bits).
inline constexpr std::uint32_t kQSXMaxRedirectionPieces = 65535;
// Trims go down in batches of at least this many extents.
inline constexpr std::uint32_t kQSXMinTrimBatch = 32;

// Media and matching.
inline constexpr const char* kQSXMediaBSDClientClass = "IOMediaBSDClient";
inline constexpr const char* kQSXHfsPlusGptContent = "48465300-0000-11AA-AA11-00306543ECAC";
inline constexpr const char* kQSXHfsxContent = "Apple_HFSX";
inline constexpr const char* kQSXHfsContent = "Apple_HFS";
inline constexpr const char* kQSXApmContent = "Apple_partition_map";
inline constexpr const char* kQSXCoreStorageProperty = "CoreStorage";

// HFS on-disk values.
inline constexpr std::uint16_t kQSXHfsPlusSignature = 0x482B; // "H+"
inline constexpr std::uint16_t kQSXHfsxSignature = 0x4858;    // "HX"
inline constexpr std::uint16_t kQSXHfsWrapperSignature = 0x4244; // "BD"
inline constexpr std::uint64_t kQSXVolumeHeaderOffset = 1024;
inline constexpr std::uint32_t kQSXVolumeHeaderSize = 512;
inline constexpr std::uint32_t kQSXRootFolderID = 2;
inline constexpr std::uint32_t kQSXCatalogFileID = 4;
inline constexpr std::uint16_t kQSXFolderRecord = 1;
inline constexpr std::uint16_t kQSXFileRecord = 2;

// HFS+ B-tree nodes: descriptor and header record.
inline constexpr std::uint32_t kQSXNodeDescriptorSize = 14;
inline constexpr std::uint32_t kQSXNodeKindOffset = 8;
inline constexpr std::uint32_t kQSXNodeRecordCountOffset = 10;
inline constexpr std::uint8_t kQSXIndexNode = 0;
inline constexpr std::uint8_t kQSXHeaderNode = 1;
inline constexpr std::uint8_t kQSXLeafNode = 0xFF;
inline constexpr std::uint32_t kQSXHeaderTreeDepthOffset = 14;
inline constexpr std::uint32_t kQSXHeaderRootNodeOffset = 16;
inline constexpr std::uint32_t kQSXHeaderNodeSizeOffset = 32;
inline constexpr std::uint32_t kQSXHeaderKeyCompareOffset = 51;
inline constexpr std::uint8_t kQSXKeyCompareFolding = 0xCF;
inline constexpr std::uint8_t kQSXKeyCompareBinary = 0xBC;
// The format allows nodes of 512 to 32768 bytes, a power of two.
inline constexpr std::uint32_t kQSXMinNodeSize = 512;
inline constexpr std::uint32_t kQSXMaxNodeSize = 32768;
// Deeper than any tree the format can hold: a descent longer than this follows a cycle of child links.
inline constexpr std::uint32_t kQSXMaxTreeDepth = 16;

// Catalog records.
inline constexpr std::uint32_t kQSXMaxNameUnits = 255;
inline constexpr std::uint32_t kQSXCatalogRecordSize = 248;
inline constexpr std::uint32_t kQSXFolderRecordSize = 88;
inline constexpr std::uint32_t kQSXRecordIDOffset = 8;
inline constexpr std::uint32_t kQSXDataForkLogicalSizeOffset = 88;
inline constexpr std::uint32_t kQSXDataForkTotalBlocksOffset = 100;
inline constexpr std::uint32_t kQSXDataForkExtentsOffset = 104;
inline constexpr std::uint32_t kQSXExtentsPerRecord = 8;

// Volume header: fork data of the special files.
inline constexpr std::uint32_t kQSXHeaderBlockSizeOffset = 40;
inline constexpr std::uint32_t kQSXAllocationForkOffset = 112;
inline constexpr std::uint32_t kQSXExtentsForkOffset = 192;
inline constexpr std::uint32_t kQSXCatalogForkOffset = 272;
inline constexpr std::uint32_t kQSXForkTotalBlocksOffset = 12;
inline constexpr std::uint32_t kQSXForkExtentsOffset = 16;
inline constexpr std::uint32_t kQSXExtentsFileID = 3;
inline constexpr std::uint8_t kQSXDataFork = 0;

// HFS wrapper master directory block.
inline constexpr std::uint32_t kQSXWrapperBlockSizeOffset = 20;
inline constexpr std::uint32_t kQSXWrapperFirstBlockOffset = 28;
inline constexpr std::uint32_t kQSXWrapperEmbedSignatureOffset = 124;
inline constexpr std::uint32_t kQSXWrapperEmbedStartOffset = 126;

// The extent store's entries and storage blocks.
inline constexpr std::uint8_t kQSXExtentEntryTag[4] = { 'D', 'I', 'E', 'M' };
inline constexpr std::uint32_t kQSXExtentBlockMultiple = 4096;
inline constexpr std::uint32_t kQSXExtentMinEntriesPerBlock = 100;

// Sizes and limits.
inline constexpr std::uint64_t kQSXFreeSpaceLimit = 524288;
inline constexpr std::uint32_t kQSXMaxSharedVolumes = 30;
inline constexpr std::uint32_t kQSXVolumeWatchdogMS = 100;
inline constexpr std::uint32_t kQSXVolumeWaitMS = 1500;
inline constexpr std::uint32_t kQSXMasterWaitMS = 60000;
inline constexpr std::uint32_t kQSXRootMediaWaitMS = 55000;
inline constexpr std::uint32_t kQSXIteratorRetryMS = 5;
inline constexpr std::uint32_t kQSXDataFileMinSize = 12288;
inline constexpr std::uint64_t kQSXDataOffset = 0;
inline constexpr std::uint64_t kQSXScheduleOffset = 4096;
// "/.qsxdata.dat" as UTF-16 with its terminating zero: 14 units, 28 bytes.
inline constexpr std::uint16_t kQSXDataFilePath[] = { '/', '.', 'q', 's', 'x', 'd', 'a', 't', 'a', '.', 'd', 'a', 't', 0 };
static_assert(sizeof(kQSXDataFilePath) == 28);
