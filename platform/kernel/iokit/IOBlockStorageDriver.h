#pragma once
// The block-storage driver: the object that sits on a disk device, turns byte requests into block
// requests, and publishes the disk's media.
//
// start() calls handleStart(), which a subclass (a filter driver) overrides and which must call this
// base first. The base creates the whole disk's media ("BSD Name" "diskN", "Content" the partition
// scheme or ""), attached to the driver and registered, and returns at once: the partitions' media and
// every media's IOMediaBSDClient are published on another kernel thread, a pause
// (qsx::kernel::setPartitionPublishDelayMS) before each, so they appear while the subclass is still
// inside its handleStart. When start fails (the subclass's handleStart returns false), the media it
// published are terminated again, so that the driver that takes the disk next publishes the only ones.
// stop() ends the publication and waits for its thread.
//
// read/write/unmap are virtual: a media calls whatever the subclass made of them. A subclass reaches
// the disk itself by calling the base explicitly (IOBlockStorageDriver::read(...)). Requests are in
// disk bytes and must be whole 512-byte blocks inside the disk (else kIOReturnNotAligned /
// kIOReturnBadArgument); a read needs a descriptor that takes data in, a write one that gives it out
// (else kIOReturnBadArgument).
#include "platform/hfs/PartitionMap.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/libkern/Threads.h"

#include <optional>
#include <string>

class IOBlockStorageDriver : public IOStorage {
    OSDeclareDefaultStructors(IOBlockStorageDriver);

public:
    bool init(OSDictionary* properties = nullptr) override;
    // Accepts an IOBlockStorageDevice.
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;

    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override;
    IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 extentsCount, UInt32 options = 0) override;
    using IOStorage::read;
    using IOStorage::write;

    // The device below.
    IOBlockStorageDevice* getProvider() const;
    // The whole disk's media, once handleStart has made it.
    IOMedia* getMedia() const { return m_media; }

protected:
    virtual bool handleStart(IOService* provider);
    void free() override;

private:
    IOReturn check(IOMemoryDescriptor* buffer, UInt64 byteStart, IODirection needed) const;
    void transfer(UInt64 byteStart, IOMemoryDescriptor* buffer, IODirection needed, IOStorageAttributes* attributes,
        IOStorageCompletion* completion);
    // On the publication thread.
    void publishPartitions(std::optional<qsx::hfs::PartitionMap> map, const std::string& bsdName, UInt32 delayMS);
    // Waits `delayMS` on the kernel clock; false when the driver is stopping.
    bool pauseBeforePublishing(UInt32 delayMS);
    void stopPublishing();

    IOBlockStorageDevice* m_device = nullptr;
    UInt64 m_diskSize = 0;
    UInt64 m_blockSize = 512;
    bool m_writable = false;
    IOMedia* m_media = nullptr;
    IOLock* m_publishLock = nullptr;
    bool m_stopping = false;
    qsx::kernel::KernelThread m_publisher;
};
