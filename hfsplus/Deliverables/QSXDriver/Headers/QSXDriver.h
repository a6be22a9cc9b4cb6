#pragma once
// The freeze filter: one instance above every internal disk. It finds the boot media and its role
// (master on the boot disk, apprentice elsewhere), keeps the data block, builds this start's frozen
// ranges and free-space table, and sends every write aimed at a frozen range to blocks that were free
// at boot, remembering the mapping in memory only.
#include "FSTVector.h"
#include "QSXAppleStorageHFSPlus.h"
#include "QSXBlockStorageDriver.h"
#include "QSXData.h"
#include "QSXDataFileExtentsAccess.h"
#include "QSXFreezeMeTbl.h"
#include "QSXRedirection.h"

#include "apfs/apfs-common/QSXPasswordThrottle.h"
#include "platform/kernel/iokit/IONotifier.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/kernel/libkern/WorkLoop.h"

// Whether a per-user Keepvault name can become the file "<name>.dmg" in the Keepvaults folder: not
// empty, no "/", no control character, no leading ".", nothing after its first NUL. Start-up skips an
// entry that fails it; a whole-record write and the Keepvault methods refuse one.
bool qsxIsUsableKeepvaultName(const char (&name)[32]);

class com_tessaril_driver_QSXDriver : public com_tessaril_driver_QSXBlockStorageDriver {
    OSDeclareDefaultStructors(com_tessaril_driver_QSXDriver);

public:
    // --- start-up and roles ---
    bool init(OSDictionary* properties = nullptr) override;
    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options = 0) override;
    using com_tessaril_driver_QSXBlockStorageDriver::read;
    using com_tessaril_driver_QSXBlockStorageDriver::write;

    static void performThreadedStart(void* driver);
    void qsxStart();
    void doMasterSetup();
    void doApprenticeSetup();
    void handleMaintenance();
    IOReturn doBootThawedForStuff();

    // --- disk attachment, root media, volumes ---
    IOReturn findBSDRoot();
    static OSDictionary* diskMatching(const char* devicePath, char* buffer, int bufferLength);
    static bool volumeNotificationHandler(void* target, void* refCon, IOService* newService, IONotifier* notifier);
    void recordSupportedVolume(IOMedia* media);
    static void volumeWatchdogFired(OSObject* owner, IOTimerEventSource* sender);
    void addRemoveVolumes(QSXData* data);
    // Appends this disk's volumes to the shared list.
    void addToSharedVolumeList();

    // --- data file ---
    IOReturn findPDB();
    IOReturn qsxReadPDB(QSXData* out, bool keepVolumeTable);
    IOReturn qsxWritePDB(const QSXData* in);
    IOReturn qsxScheduleRead(QSXSchedule* out);
    IOReturn qsxScheduleWrite(const QSXSchedule* in);
    IOReturn qsxReadStaticPDB(QSXData* out);
    IOReturn getStaticPDB(QSXData* out);
    // Replaces the stored maintenance window (the user client's kQSXSetMaintenance, after its own checks):
    // kIOReturnNotReady without a static copy; kIOReturnNotWritable once a window was set this start
    // or while a window runs; else the stored record's window is replaced and written.
    IOReturn qsxSetMaintenance(const QSXMaintenance* window);
    bool getMaintenanceSet() const { return maintenanceSet; }

    // --- the user client ---
    // The user client's exclusive open (IOService::open of this driver) and who holds it: a user client
    // takes and gives it back under `lock`, and so decides there whether it may take it over.
    struct UserClientOpen {
        IOLock* lock = nullptr;
        IOService* holder = nullptr; // not retained: a client gives the open back before it goes
        UInt64 since = 0;            // uptime when the holder opened
    };
    UserClientOpen& userClientOpen() { return clientOpen; }
    // Product-password checks of the user client, spaced per caller's user id.
    qsx::ProductPasswordThrottle& passwordThrottle() { return passwordChecks; }

    // --- free space and frozen ranges ---
    void getFreeSpaceFromHFSPlusVolumesV2(FSTVector* table);
    void doKeepvaultProcedures(FreezeMeTbl* table);

    // --- redirection ---
    IOReturn getRedirectionArrayForBytes(UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* count);
    IOReturn createRedirectionArrayForBytes(UInt64 offset, UInt64 length, RedirectionTable** pieces, UInt32* count);
    IOReturn redirectIOAsync(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, IOStorageCompletion* completion, RedirectionTable* pieces, UInt32 count);
    void executeIOAsync(QSXContextAsync* context);
    static void qsCompletionActionAsync(void* driver, void* context, IOReturn status, UInt64 actualByteCount);
    QSXContextAsync* allocateAsyncContext(UInt32 pieceCount);
    void disposeAsyncContext(QSXContextAsync* context);

    // --- state, read by tests and by the user client ---
    bool getIsMaster() const { return isMaster; }
    UInt32 getDriverIndex() const { return driverIndex; }
    IOMedia* getBootMedia() const { return bootMedia; }
    const char* getRootBSDName() const { return rootBSDName; }
    bool isRedirectionActive() const { return redirectionActive; }
    FreezeMeTbl* getFreezeTable() const { return freezeTable; }
    FSTVector* getFreeSpaceTable() const { return freeSpace; }
    RDTVector* getRedirectionTable() const { return redirection; }
    OSArray* getVolumeObjects() const { return volumeObjects; }
    const QSXData* getStaticPDBPointer() const { return staticPDB; }
    com_tessarilQSX_DataFileExtentsAccess* getDataFileAccess() const { return dataFileAccess; }

    // The state shared by every instance lives as long as the module; a kernel that boots again in the
    // same process (tests) starts it afresh. Only while no instance exists.
    static void resetSharedState();

protected:
    bool handleStart(IOService* provider) override;
    void free() override;

private:
    // Tests set up and inspect an instance's tables through this.
    friend struct QSXDriverTestAccess;

    // --- start-up and roles: private helpers ---
    void publishDefaultStatus();
    // Each volume's frozen flag from the data block's volume table.
    void applyVolumeSettings();
    // The bytes before the first partition (and an APM map); 0 when none is found.
    UInt64 findReservedStart();
    // A new freezeTable with the reserved start and the frozen volumes, and the frozen
    // property on each volume's media. `diskEnd` is the byte after the disk's last.
    void buildFreezeTable(bool machineFrozen, UInt64 reservedStart, UInt64 diskEnd);
    // The count-down or the corrected data block, then the schedules.
    void writeBackRecords();

    // --- disk attachment and volumes: private helpers ---
    // The watchdog on the work loop (not armed) and the publish notification of every media's BSD
    // client; false when either cannot be made.
    bool armVolumeDiscovery();
    // Waits until the volumes are complete or `deadlineMS` has passed, then stops recording (the
    // notifier is removed, the watchdog cancelled); answers the milliseconds waited. The instance of
    // the boot disk also waits, within the same deadline, until the boot volume itself is recorded.
    UInt64 waitForVolumes(UInt32 deadlineMS);
    // Whether `volumeObjects` holds the volume of that media's registry id; volumeLock held.
    bool hasVolumeLocked(UInt64 registryID) const;

    // --- data file: private helpers ---
    // The serialising lock of the data file and the static copy; made here when start-up made none.
    IOLock* dataFileMutex();
    // As findPDB does it: a fresh lookup of the data file on the boot media.
    IOReturn locateDataFile(com_tessarilQSX_DataFileExtentsAccess** access);
    // A write goes only to the blocks the file holds now: a file moved or deleted since start-up
    // answers kIOReturnNotReady (logged). Called with the data-file lock held.
    IOReturn checkDataFileUnmoved();
    // One synchronous transfer of the whole buffer at a file offset, the media open around it.
    IOReturn transferDataFile(bool isWrite, UInt64 fileOffset, IOMemoryDescriptor* buffer);
    // Reads `length` bytes at a file offset into `out` under the data-file lock, and unscrambles them.
    IOReturn readDataFileClear(UInt64 fileOffset, void* out, IOByteCount length);
    // Writes scrambled bytes at a file offset unless the file moved. Called with the data-file lock held.
    IOReturn writeDataFileUnmoved(UInt64 fileOffset, IOMemoryDescriptor* buffer);

    // --- free space and frozen ranges: private helpers ---
    // One volume's bitmap decoded into `table`; false (and `table` partly filled) when a read failed.
    bool decodeVolumeBitmap(com_tessaril_driver_AppleStorageHFSPlus* volume, FSTVector* table, UInt8* buffer,
        UInt32 bufferBytes);
    // Marks every extent of a found Keepvault image thawed.
    void markKeepvaultThawed(com_tessarilQSX_DataFileExtentsAccess* image, FreezeMeTbl* table);

    // --- redirection: private helpers ---
    void waitAtStartGate();
    // Under tableLock: gives every part of [offset, offset + length) that is frozen and has no mapping
    // blocks from the free-space table, all of them or none.
    IOReturn mapFrozenParts(UInt64 offset, UInt64 length);
    // redirectIOAsync with the way the data moves given, not taken from a descriptor that may allow both.
    IOReturn redirectInDirection(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, IOStorageCompletion* completion, RedirectionTable* pieces, UInt32 count,
        IODirection direction);
    // A request that is one piece needs no context: the base takes it at the piece's place with the
    // caller's descriptor and completion, which learns the piece's outcome as the request's. False
    // (nothing issued) when the descriptor does not allow the request's direction.
    bool issueWhole(IOService* client, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion, const RedirectionTable& piece, IODirection direction);
    // Cuts the request along the mappings and issues it; a request that touches no mapping goes to the
    // base as it is.
    void issueAlongMappings(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer,
        IOStorageAttributes* attributes, IOStorageCompletion* completion, RedirectionTable* pieces, UInt32 count,
        IODirection direction);

    // Per instance.
    bool isMaster = false;
    IOMedia* bootMedia = nullptr;
    char rootBSDName[40] = {};
    UInt32 driverIndex = 0;
    OSArray* volumeObjects = nullptr;
    IOLock* volumeLock = nullptr;
    bool volumesComplete = false;
    IOTimerEventSource* volumeWatchdog = nullptr;
    IONotifier* volumeNotifier = nullptr;
    IOLock* startGateLock = nullptr;
    bool startGateClosed = true;
    IORecursiveLock* tableLock = nullptr;
    FSTVector* freeSpace = nullptr;
    RDTVector* redirection = nullptr;
    FreezeMeTbl* freezeTable = nullptr;
    QSXData* staticPDB = nullptr;
    QSXSchedule* schedules = nullptr;
    volatile bool redirectionActive = false;
    com_tessarilQSX_DataFileExtentsAccess* dataFileAccess = nullptr;
    // Serialises read-change-write of the data file by the master.
    IOLock* dataFileLock = nullptr;
    // Set by the first successful qsxSetMaintenance; never cleared while the driver runs.
    bool maintenanceSet = false;
    UserClientOpen clientOpen;
    qsx::ProductPasswordThrottle passwordChecks;

    // Shared by every instance.
    static IOLock* m_sSharedVolListLock;
    static volatile SInt32 m_sSharedDriverCount;
    static UInt32 m_sSharedDriverFinished;
    static SharedVolumeEntry m_sSharedVolList[30];
    static UInt32 m_sSharedVolListCount;
    static volatile UInt64 m_startTime;
};
