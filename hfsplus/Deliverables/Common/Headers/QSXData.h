#pragma once
// The records the driver and its clients share.
//
// `QSXData` (4096 bytes) holds every setting of the product and `QSXSchedule` (8192 bytes) the
// maintenance schedules; both live in the data file and cross the user-client boundary as raw bytes.
// The smaller records below travel only across the user-client boundary. Every layout is packed byte
// for byte and every offset is the same in memory, on the wire and in the file, so each one is pinned
// with a static_assert: a change that moves a field breaks the build, not a stored record.
//
// Byte order: in memory and across the user-client boundary every word is in host order. In the data
// file a fixed list of words is big-endian (the ones marked "BE" below); QSXDataSwap*/QSXScheduleSwap*
// convert exactly those words in place. All other multi-byte fields are written in host order.
//
// Plain C++ on purpose: the driver side includes this header too.
#include <cstddef>
#include <cstdint>

// Limits of the tables.
inline constexpr std::uint16_t kQSXDataVersion = 12; // `version` of QSXData, QSXSchedule and list replies
inline constexpr int kQSXMaxUsers = 4;
inline constexpr int kQSXMaxVolumes = 30;
inline constexpr int kQSXMaxKeepvaults = 32; // per-user Keepvaults; the global one is extra
inline constexpr int kQSXMaxSchedules = 10;

// Password type tags: four bytes, no terminator.
inline constexpr std::uint8_t kPBKDF2HashType[4] = { ' ', ' ', ' ', '0' }; // PBKDF2-HMAC-SHA1, 75187 rounds, 32 bytes
inline constexpr std::uint8_t kMD5HashType[4] = { ' ', 'M', 'D', '5' };    // older entries; authentication only
inline constexpr std::uint8_t kEmptyHashType[4] = { 0, 0, 0, 0 };         // whole-record write: keep the stored password

// Persistent value ids of the get/set value selectors. Ids 4-7 and 22 are reserved.
enum QSXPDBValue : std::uint32_t {
    QSXPDBValueVersion = 1,
    QSXPDBValueBootHow = 2,
    QSXPDBValueHowManyTimes = 3,
    QSXPDBValueArdInfoField = 8,
    QSXPDBValueDontBadgeFrozenPartitions = 9,
    QSXPDBValueHideThawedIcon = 10,
    QSXPDBValueHideFrozenIcon = 11,
    QSXPDBValueRestartInsteadOfLogoff = 12,
    QSXPDBValueCreateUserKVOnFirstRun = 13,
    QSXPDBValueSizeOfUserKV = 14,
    QSXPDBValueCreateKVOnFirstRun = 15,
    QSXPDBValueGlobalKVSize = 16,
    QSXPDBValuePolicyInUse = 17,
    QSXPDBValuePolicyChanged = 18,
    QSXPDBValueRebootNeededInFrozenState = 19,
    QSXPDBValueMapUsersOnFirstRun = 20,
    QSXPDBValueLockoutUser = 21,
    QSXPDBValuePolicyEnforced = 23,
    QSXPDBValueSkipRestartWarning = 24,
};

#pragma pack(push, 1)

// A maintenance window. `start`/`end` are seconds since 1970 (UTC); the window is valid when start is
// non-zero and start < end, and open at t when start <= t < end. start = end = 0: no window.
struct QSXMaintenance {
    std::uint32_t start;      // BE in QSXData on disk
    std::uint32_t end;        // BE in QSXData on disk
    std::uint16_t reserved;
    std::uint16_t dayOfWeek;  // day mask as in QSXScheduleItem; BE in QSXData on disk
    std::uint8_t startHour;
    std::uint8_t startMinute;
    std::uint8_t endHour;
    std::uint8_t endMinute;
};

// The stored form of a product password; `type` is one of the hash type tags above.
struct QSXPassword {
    std::uint8_t type[4];
    std::uint8_t salt[8];
    std::uint8_t hash[32]; // MD5 entries use bytes 0-15
};

struct User {
    std::uint8_t isAdmin;
    std::uint8_t reserved[3];
    std::uint8_t uuid[16];
    char name[32];
    QSXPassword password;
};

// One volume-table entry; an empty `bsd_name` marks a free entry.
struct VolInfo {
    char apple_name[36];
    char bsd_name[10];
    std::uint8_t pdb_drive;  // the volume lies on the boot disk
    std::uint8_t pdb_volume; // the volume is the boot volume
    std::uint8_t isFrozen;
    std::uint8_t uuid[16];
};

// One per-user Keepvault; an empty `name` marks a free entry.
struct UsrKvSpc {
    char name[32];
    std::uint32_t sizeInMB; // BE on disk, in use or not
};

struct QSXData {
    std::uint16_t version; // BE
    std::uint16_t pad0;
    char aBuffer[184];
    std::uint8_t reserved188[44];
    QSXMaintenance maintenance;
    User users[kQSXMaxUsers]; // the first numberOfUsers are in use, the rest all zero
    std::uint8_t ardInfoField;
    std::uint8_t lockoutUser;
    std::uint16_t inMaintenanceMode; // host order even on disk
    char UNUSED[16];
    std::uint8_t hideThawedIcon;
    std::uint8_t hideFrozenIcon;
    std::uint8_t rebootNeededInFrozenState;
    std::uint8_t policyChanged;
    std::uint32_t unused;
    std::uint32_t reserved660; // BE
    char aBubber[4];
    std::uint8_t reserved668;
    std::uint8_t reserved669;
    std::uint8_t restartInsteadOfLogoff;
    std::uint8_t policyEnforced;
    std::uint32_t bootHow;      // BE; 0 frozen, 1 thawed for howManyTimes restarts, 2 thawed
    std::uint16_t howManyTimes; // BE; 1..99
    std::uint8_t skipRestartWarning;
    std::uint8_t policyInUse;
    std::uint32_t reserved680; // BE
    std::uint32_t reserved684; // BE
    char bufferMeIs[16];
    std::uint8_t firstRun;
    std::uint8_t scriptHasRun;
    std::uint8_t tagUserKeepvaultWithIcon;
    std::uint8_t reserved707;
    std::uint8_t createUserKVOnFirstRun;
    std::uint8_t mapUsersOnFirstRun;
    std::uint8_t pad3;
    std::uint8_t pad4;
    std::uint32_t sizeOfUserKV; // BE, MB
    std::uint8_t createKVOnFirstRun;
    std::uint8_t pad5;
    std::uint8_t pad6;
    std::uint8_t pad7;
    std::uint32_t globalKVSize;  // BE, MB
    std::uint32_t logSpaceSize;  // BE
    std::uint16_t numberOfUsers; // BE; 0..4
    std::uint8_t dontBadgeFrozenPartitions;
    std::uint8_t invalidVolumes;
    std::uint32_t sex; // BE
    VolInfo volume[kQSXMaxVolumes];
    std::uint8_t hasGlbKeepvault;
    std::uint8_t hasLogSpace;
    UsrKvSpc userKeepvault[kQSXMaxKeepvaults];
    char PADDER[256];
};

struct QSXScheduleItem {
    std::uint16_t warningMinutes; // BE on disk; 0 or 5..999
    std::uint16_t dayOfWeek;      // BE on disk; Monday 0x02 ... Sunday 0x80
    std::uint8_t startHour;
    std::uint8_t startMinute;
    std::uint8_t endHour;
    std::uint8_t endMinute;
    std::uint8_t active;
    std::uint8_t onceOnly;
    std::uint8_t installUpdates;
    std::uint8_t takeOverMachine;
    std::uint8_t shutdownAfter;
    std::uint8_t inMaintenance;
    std::uint8_t reserved1;
    std::uint8_t reserved2;
    std::uint8_t uuid[16];
    char name[32];
    char message[256];
    char scriptName[256];
};

struct QSXSchedule {
    std::uint16_t version; // BE
    std::uint16_t reserved0;
    std::uint16_t numberOfSchedules; // BE; 0..10, the rest of the slots all zero
    std::uint16_t reserved1;
    QSXScheduleItem schedules[kQSXMaxSchedules];
    std::uint8_t unused[2424];
};

// User-client records (never stored).

struct QSXAuthRequest {
    char name[32];      // not terminated when it fills the field
    char password[128]; // clear text, NUL-padded
};

struct QSXVolumeEntry {
    char bsd_name[10];
    std::uint8_t reserved[5];
    std::uint8_t isFrozen;
};

struct QSXUserEntry {
    std::uint8_t isAdmin;
    std::uint8_t reserved[3];
    std::uint8_t uuid[16];
    char name[32];
    // Clear text, NUL-padded; or, when a stored password is handed over, a QSXPassword in the first
    // 44 bytes.
    char password[128];
};

struct QSXKeepvaultEntry {
    std::uint32_t sizeInMB; // 1..120000
    char name[32];          // "KEEPVAULT" for the global one
    std::uint8_t isGlobal;
    std::uint8_t reserved[3];
};

// List replies share one header: version 12, a second constant 12, and the number of entries written.
struct QSXListHeader {
    std::uint16_t version;
    std::uint16_t version2;
    std::uint32_t count;
};

// Entry i sits at the slot of volume-table index i; free slots stay zero.
struct QSXVolumeList {
    QSXListHeader header;
    QSXVolumeEntry entries[kQSXMaxVolumes];
    std::uint8_t unused[4096 - 8 - kQSXMaxVolumes * 16];
};

struct QSXUserList {
    QSXListHeader header;
    QSXUserEntry entries[kQSXMaxUsers];
    std::uint8_t unused[4096 - 8 - kQSXMaxUsers * 180];
};

// The global Keepvault, when there is one, comes first, so the list holds one more than the table.
struct QSXKeepvaultList {
    QSXListHeader header;
    QSXKeepvaultEntry entries[kQSXMaxKeepvaults + 1];
    std::uint8_t unused[4096 - 8 - (kQSXMaxKeepvaults + 1) * 40];
};

#pragma pack(pop)

// In-place conversion of the big-endian words of a record between host order and file order. Both
// directions are the same swap; on a big-endian host they do nothing. Exactly the words marked "BE"
// are touched, in every slot whether in use or not.
void QSXDataSwapHostToBig(QSXData* data);
void QSXDataSwapBigToHost(QSXData* data);
void QSXScheduleSwapHostToBig(QSXSchedule* schedule);
void QSXScheduleSwapBigToHost(QSXSchedule* schedule);

// Layouts.
static_assert(sizeof(QSXMaintenance) == 16);
static_assert(offsetof(QSXMaintenance, start) == 0);
static_assert(offsetof(QSXMaintenance, end) == 4);
static_assert(offsetof(QSXMaintenance, reserved) == 8);
static_assert(offsetof(QSXMaintenance, dayOfWeek) == 10);
static_assert(offsetof(QSXMaintenance, startHour) == 12);
static_assert(offsetof(QSXMaintenance, startMinute) == 13);
static_assert(offsetof(QSXMaintenance, endHour) == 14);
static_assert(offsetof(QSXMaintenance, endMinute) == 15);

static_assert(sizeof(QSXPassword) == 44);
static_assert(sizeof(User) == 96);
static_assert(offsetof(User, isAdmin) == 0);
static_assert(offsetof(User, reserved) == 1);
static_assert(offsetof(User, uuid) == 4);
static_assert(offsetof(User, name) == 20);
static_assert(offsetof(User, password) == 52);
static_assert(offsetof(User, password.type) == 52);
static_assert(offsetof(User, password.salt) == 56);
static_assert(offsetof(User, password.hash) == 64);

static_assert(sizeof(VolInfo) == 65);
static_assert(offsetof(VolInfo, apple_name) == 0);
static_assert(offsetof(VolInfo, bsd_name) == 36);
static_assert(offsetof(VolInfo, pdb_drive) == 46);
static_assert(offsetof(VolInfo, pdb_volume) == 47);
static_assert(offsetof(VolInfo, isFrozen) == 48);
static_assert(offsetof(VolInfo, uuid) == 49);

static_assert(sizeof(UsrKvSpc) == 36);
static_assert(offsetof(UsrKvSpc, name) == 0);
static_assert(offsetof(UsrKvSpc, sizeInMB) == 32);

static_assert(sizeof(QSXData) == 4096);
static_assert(offsetof(QSXData, version) == 0);
static_assert(offsetof(QSXData, pad0) == 2);
static_assert(offsetof(QSXData, aBuffer) == 4);
static_assert(offsetof(QSXData, reserved188) == 188);
static_assert(offsetof(QSXData, maintenance) == 232);
static_assert(offsetof(QSXData, maintenance.start) == 232);
static_assert(offsetof(QSXData, maintenance.end) == 236);
static_assert(offsetof(QSXData, maintenance.dayOfWeek) == 242);
static_assert(offsetof(QSXData, users) == 248);
static_assert(offsetof(QSXData, ardInfoField) == 632);
static_assert(offsetof(QSXData, lockoutUser) == 633);
static_assert(offsetof(QSXData, inMaintenanceMode) == 634);
static_assert(offsetof(QSXData, UNUSED) == 636);
static_assert(offsetof(QSXData, hideThawedIcon) == 652);
static_assert(offsetof(QSXData, hideFrozenIcon) == 653);
static_assert(offsetof(QSXData, rebootNeededInFrozenState) == 654);
static_assert(offsetof(QSXData, policyChanged) == 655);
static_assert(offsetof(QSXData, unused) == 656);
static_assert(offsetof(QSXData, reserved660) == 660);
static_assert(offsetof(QSXData, aBubber) == 664);
static_assert(offsetof(QSXData, reserved668) == 668);
static_assert(offsetof(QSXData, reserved669) == 669);
static_assert(offsetof(QSXData, restartInsteadOfLogoff) == 670);
static_assert(offsetof(QSXData, policyEnforced) == 671);
static_assert(offsetof(QSXData, bootHow) == 672);
static_assert(offsetof(QSXData, howManyTimes) == 676);
static_assert(offsetof(QSXData, skipRestartWarning) == 678);
static_assert(offsetof(QSXData, policyInUse) == 679);
static_assert(offsetof(QSXData, reserved680) == 680);
static_assert(offsetof(QSXData, reserved684) == 684);
static_assert(offsetof(QSXData, bufferMeIs) == 688);
static_assert(offsetof(QSXData, firstRun) == 704);
static_assert(offsetof(QSXData, scriptHasRun) == 705);
static_assert(offsetof(QSXData, tagUserKeepvaultWithIcon) == 706);
static_assert(offsetof(QSXData, reserved707) == 707);
static_assert(offsetof(QSXData, createUserKVOnFirstRun) == 708);
static_assert(offsetof(QSXData, mapUsersOnFirstRun) == 709);
static_assert(offsetof(QSXData, pad3) == 710);
static_assert(offsetof(QSXData, pad4) == 711);
static_assert(offsetof(QSXData, sizeOfUserKV) == 712);
static_assert(offsetof(QSXData, createKVOnFirstRun) == 716);
static_assert(offsetof(QSXData, pad5) == 717);
static_assert(offsetof(QSXData, pad6) == 718);
static_assert(offsetof(QSXData, pad7) == 719);
static_assert(offsetof(QSXData, globalKVSize) == 720);
static_assert(offsetof(QSXData, logSpaceSize) == 724);
static_assert(offsetof(QSXData, numberOfUsers) == 728);
static_assert(offsetof(QSXData, dontBadgeFrozenPartitions) == 730);
static_assert(offsetof(QSXData, invalidVolumes) == 731);
static_assert(offsetof(QSXData, sex) == 732);
static_assert(offsetof(QSXData, volume) == 736);
static_assert(offsetof(QSXData, hasGlbKeepvault) == 2686);
static_assert(offsetof(QSXData, hasLogSpace) == 2687);
static_assert(offsetof(QSXData, userKeepvault) == 2688);
static_assert(offsetof(QSXData, userKeepvault[0].sizeInMB) == 2720);
static_assert(offsetof(QSXData, userKeepvault[kQSXMaxKeepvaults - 1].sizeInMB) == 3836);
static_assert(offsetof(QSXData, PADDER) == 3840);

static_assert(sizeof(QSXScheduleItem) == 576);
static_assert(offsetof(QSXScheduleItem, warningMinutes) == 0);
static_assert(offsetof(QSXScheduleItem, dayOfWeek) == 2);
static_assert(offsetof(QSXScheduleItem, startHour) == 4);
static_assert(offsetof(QSXScheduleItem, startMinute) == 5);
static_assert(offsetof(QSXScheduleItem, endHour) == 6);
static_assert(offsetof(QSXScheduleItem, endMinute) == 7);
static_assert(offsetof(QSXScheduleItem, active) == 8);
static_assert(offsetof(QSXScheduleItem, onceOnly) == 9);
static_assert(offsetof(QSXScheduleItem, installUpdates) == 10);
static_assert(offsetof(QSXScheduleItem, takeOverMachine) == 11);
static_assert(offsetof(QSXScheduleItem, shutdownAfter) == 12);
static_assert(offsetof(QSXScheduleItem, inMaintenance) == 13);
static_assert(offsetof(QSXScheduleItem, reserved1) == 14);
static_assert(offsetof(QSXScheduleItem, reserved2) == 15);
static_assert(offsetof(QSXScheduleItem, uuid) == 16);
static_assert(offsetof(QSXScheduleItem, name) == 32);
static_assert(offsetof(QSXScheduleItem, message) == 64);
static_assert(offsetof(QSXScheduleItem, scriptName) == 320);

static_assert(sizeof(QSXSchedule) == 8192);
static_assert(offsetof(QSXSchedule, version) == 0);
static_assert(offsetof(QSXSchedule, reserved0) == 2);
static_assert(offsetof(QSXSchedule, numberOfSchedules) == 4);
static_assert(offsetof(QSXSchedule, reserved1) == 6);
static_assert(offsetof(QSXSchedule, schedules) == 8);
static_assert(offsetof(QSXSchedule, unused) == 5768);

static_assert(sizeof(QSXAuthRequest) == 160);
static_assert(offsetof(QSXAuthRequest, name) == 0);
static_assert(offsetof(QSXAuthRequest, password) == 32);

static_assert(sizeof(QSXVolumeEntry) == 16);
static_assert(offsetof(QSXVolumeEntry, bsd_name) == 0);
static_assert(offsetof(QSXVolumeEntry, reserved) == 10);
static_assert(offsetof(QSXVolumeEntry, isFrozen) == 15);

static_assert(sizeof(QSXUserEntry) == 180);
static_assert(offsetof(QSXUserEntry, isAdmin) == 0);
static_assert(offsetof(QSXUserEntry, reserved) == 1);
static_assert(offsetof(QSXUserEntry, uuid) == 4);
static_assert(offsetof(QSXUserEntry, name) == 20);
static_assert(offsetof(QSXUserEntry, password) == 52);

static_assert(sizeof(QSXKeepvaultEntry) == 40);
static_assert(offsetof(QSXKeepvaultEntry, sizeInMB) == 0);
static_assert(offsetof(QSXKeepvaultEntry, name) == 4);
static_assert(offsetof(QSXKeepvaultEntry, isGlobal) == 36);
static_assert(offsetof(QSXKeepvaultEntry, reserved) == 37);

static_assert(sizeof(QSXListHeader) == 8);
static_assert(offsetof(QSXListHeader, version) == 0);
static_assert(offsetof(QSXListHeader, version2) == 2);
static_assert(offsetof(QSXListHeader, count) == 4);
static_assert(sizeof(QSXVolumeList) == 4096);
static_assert(offsetof(QSXVolumeList, entries) == 8);
static_assert(offsetof(QSXVolumeList, entries[2]) == 40);
static_assert(sizeof(QSXUserList) == 4096);
static_assert(offsetof(QSXUserList, entries) == 8);
static_assert(sizeof(QSXKeepvaultList) == 4096);
static_assert(offsetof(QSXKeepvaultList, entries) == 8);
static_assert(offsetof(QSXKeepvaultList, entries[1]) == 48);
