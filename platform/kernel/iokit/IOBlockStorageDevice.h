#pragma once
// A disk as the block-storage driver sees it: fixed-size blocks, asynchronous block reads and writes,
// trims, and the facts a driver decides on (removability, write protection, how it is attached).
//
// qsx::kernel::DiskImageDevice is the simulated machine's disk: its bytes are an image file's bytes.
// Tests drive it through its controls: failing byte ranges per kind of request, a latency per request
// on the kernel clock, a failing removability query, and the log of trimmed ranges.
#include "platform/core/Value.h"
#include "platform/kernel/iokit/IOStorage.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/WorkLoop.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IOBlockStorageDevice : public IOService {
    OSDeclareDefaultStructors(IOBlockStorageDevice);

public:
    bool init(OSDictionary* properties = nullptr) override;

    // The base describes no medium: each answers kIOReturnUnsupported (doAsyncReadWrite completes
    // with it).
    virtual IOReturn reportRemovability(bool* isRemovable);
    virtual IOReturn reportWriteProtection(bool* isWriteProtected);
    virtual IOReturn reportBlockSize(UInt64* blockSize);
    // The number of the last block (block count - 1).
    virtual IOReturn reportMaxValidBlock(UInt64* maxBlock);
    // Transfers nblks blocks from `block` between the device and `buffer`: into it for kIODirectionIn,
    // out of it for kIODirectionOut (said explicitly, because a descriptor may allow both), and
    // completes the request once, with the bytes moved before any failure.
    virtual IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, IODirection direction, UInt64 block, UInt64 nblks,
        IOStorageAttributes* attributes, IOStorageCompletion* completion);
    // Trims byte ranges (block-aligned; the driver checks).
    virtual IOReturn doUnmap(IOStorageExtent* extents, UInt32 extentsCount, UInt32 options);

    // The N of the disk's BSD names ("diskN"): the lowest number no other live device has, taken
    // when the device is initialised and given back when it is freed. So disks made one after
    // another are numbered in that order, and a kernel booted again numbers its disks from 0.
    UInt32 getBSDUnit() const { return m_bsdUnit.value_or(0); }

    // The pause, on the kernel clock, before each publication of the disk's partition objects (the
    // whole media's BSD client, then each partition with its own), so that tests and machines can
    // make partitions appear late. 0 by default.
    UInt32 getPartitionPublishDelayMS() const { return m_publishDelayMS.load(); }
    void setPartitionPublishDelayMS(UInt32 milliseconds) { m_publishDelayMS = milliseconds; }

protected:
    void free() override;

private:
    std::optional<UInt32> m_bsdUnit;
    std::atomic<UInt32> m_publishDelayMS { 0 };
};

namespace qsx::kernel {

// Where a disk's bytes are when they are not an image file of the host: each call moves the whole range
// or fails. Called from the disk's completion threads and from the threads of synchronous callers,
// several at once.
class DiskImageBacking {
public:
    virtual ~DiskImageBacking() = default;
    virtual UInt64 size() const = 0; // a whole number of blocks
    virtual bool read(UInt64 offset, void* bytes, UInt64 length) = 0;
    virtual bool write(UInt64 offset, const void* bytes, UInt64 length) = 0;
};

struct DiskImageConfig {
    std::string imagePath;
    // When set, the disk's bytes are the backing's and imagePath only names the disk.
    std::shared_ptr<DiskImageBacking> backing;
    bool writable = true;
    bool removable = false;
    // What reportRemovability answers; anything but success makes it fail.
    IOReturn removabilityStatus = kIOReturnSuccess;
    // The "Protocol Characteristics" dictionary; an empty string leaves that entry out, and both empty
    // leave the dictionary out.
    std::string interconnect = "SATA";
    std::string location = "Internal";
    UInt32 partitionDelayMS = 0;
};

enum class DiskFaultKind { Read, Write, Trim };

struct DiskTrim {
    UInt64 byteStart;
    UInt64 byteCount;
    bool operator==(const DiskTrim&) const = default;
};

class DiskImageDevice : public IOBlockStorageDevice {
    OSDeclareDefaultStructors(DiskImageDevice);

public:
    static constexpr UInt64 kBlockSize = 512;

    // Null when the image cannot be opened (or is not a whole number of blocks).
    static DiskImageDevice* withImage(const DiskImageConfig& config);

    IOReturn reportRemovability(bool* isRemovable) override;
    IOReturn reportWriteProtection(bool* isWriteProtected) override;
    IOReturn reportBlockSize(UInt64* blockSize) override;
    IOReturn reportMaxValidBlock(UInt64* maxBlock) override;
    IOReturn doAsyncReadWrite(IOMemoryDescriptor* buffer, IODirection direction, UInt64 block, UInt64 nblks,
        IOStorageAttributes* attributes, IOStorageCompletion* completion) override;
    IOReturn doUnmap(IOStorageExtent* extents, UInt32 extentsCount, UInt32 options) override;

    UInt64 getSize() const { return m_size; }
    // The disk's own work loop, as a controller has one; the driver and the media above find it
    // through their providers.
    IOWorkLoop* getWorkLoop() const override;

    // Requests of that kind touching [byteStart, byteStart + byteCount) fail with `status`; a transfer
    // moves the bytes before the range and reports them as its actual count; a trim records nothing.
    void injectFault(DiskFaultKind kind, UInt64 byteStart, UInt64 byteCount, IOReturn status = kIOReturnIOError);
    void clearFaults();
    // Each request waits this long on the kernel clock before it runs.
    void setLatencyMS(UInt32 milliseconds);
    // Every range trimmed so far, in order.
    std::vector<DiskTrim> trimLog() const;

protected:
    void free() override;

private:
    struct Fault {
        DiskFaultKind kind;
        UInt64 start;
        UInt64 end;
        IOReturn status;
    };
    struct Request;
    class Completer;

    // The status of the first fault of `kind` touching [start, end), and where it begins.
    bool findFault(DiskFaultKind kind, UInt64 start, UInt64 end, IOReturn* status, UInt64* faultStart) const;
    void perform(IOMemoryDescriptor* buffer, bool isRead, UInt64 byteStart, UInt64 byteCount, IOStorageCompletion completion);

    DiskImageConfig m_config;
    qsx::FileDescriptor m_image; // the image file, unless the configuration brings its backing
    UInt64 m_size = 0;
    IOLock* m_lock = nullptr; // faults, the trim log
    std::vector<Fault> m_faults;
    // Read by every request without the lock: a disk without faults or latency takes none.
    std::atomic<bool> m_hasFaults { false };
    std::atomic<UInt32> m_latencyMS { 0 };
    std::vector<DiskTrim> m_trims;
    std::shared_ptr<Completer> m_completer;
    IOWorkLoop* m_workLoop = nullptr;
};

} // namespace qsx::kernel
