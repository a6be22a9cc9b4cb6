#pragma once
// What the storage stack's tests share: disk images with a partition map and a known byte pattern, a
// kernel booted on the virtual clock, disks attached to it, and a wait for one asynchronous request.
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOBlockStorageDriver.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/iokit/tests/TestPersonality.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/Locks.h"
#include "platform/kernel/libkern/OSContainers.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qsx::kernel::testing {

namespace hfs = qsx::hfs;

// The byte every untouched disk offset holds: differs between neighbouring sectors and within one.
inline UInt8 patternByte(UInt64 diskOffset) { return static_cast<UInt8>((diskOffset / 512) * 31 + diskOffset * 7 + 1); }

inline std::vector<UInt8> patternBytes(UInt64 diskOffset, size_t length)
{
    std::vector<UInt8> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = patternByte(diskOffset + i);
    return bytes;
}

struct TestDisk {
    std::string path;
    UInt64 size = 0;
    std::optional<hfs::PartitionMap> map;
};

// An image of `size` bytes filled with the pattern, then given a partition map when `scheme` is set.
inline TestDisk makeDisk(const std::string& path, UInt64 size, std::optional<hfs::PartitionScheme> scheme,
    const std::vector<hfs::PartitionSpec>& partitions = {})
{
    TestDisk disk { path, size, std::nullopt };
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const auto bytes = patternBytes(0, size);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
    ::close(fd);
    if (scheme) {
        auto device = hfs::openImageFile(path, true);
        EXPECT_TRUE(device.ok());
        if (device.ok()) {
            auto map = hfs::writePartitionMap(**device, *scheme, partitions);
            EXPECT_TRUE(map.ok());
            if (map.ok())
                disk.map = *map;
        }
    }
    return disk;
}

// Three partitions, as a Mac's internal disk holds them.
inline std::vector<hfs::PartitionSpec> threePartitions()
{
    return {
        { hfs::kGptEfiSystemType, 64 * 1024, "EFI", "" },
        { hfs::kGptHfsPlusType, 256 * 1024, "Macintosh HD", "" },
        { hfs::kGptHfsPlusType, 0, "Data", "" },
    };
}

inline std::vector<hfs::PartitionSpec> threeApmPartitions()
{
    return {
        { hfs::kApmHfsType, 64 * 1024, "Boot", "" },
        { hfs::kApmHfsxType, 256 * 1024, "Macintosh HD", "" },
        { hfs::kApmHfsType, 0, "Data", "" },
    };
}

inline std::vector<UInt8> readImage(const std::string& path, UInt64 offset, size_t length)
{
    std::vector<UInt8> bytes(length);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, bytes.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
    return bytes;
}

// The published media of that BSD name; unretained (the registry holds it until shutdown).
//
// Waited for in real time, never with a deadline on the kernel clock: while this thread (no kernel
// thread) looks, the virtual clock may jump to the next kernel deadline, and it must not be this
// wait's own.
inline IOMedia* waitForMedia(const char* bsdName)
{
    OSDictionary* matching = IOBSDNameMatching(bsdName);
    IOService* service = nullptr;
    qsx::testing::waitUntil([&] { return (service = IOService::copyMatchingService(matching)) != nullptr; });
    matching->release();
    if (!service)
        return nullptr;
    service->release();
    return OSDynamicCast(IOMedia, service);
}

// A kernel without disks on the virtual clock; tests attach their own devices, so that they keep the
// device's controls in hand and can add personalities first.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.ok());
        setCompletionMode(CompletionMode::Threaded);
        auto kernel = SimKernel::boot({});
        ASSERT_TRUE(kernel.ok());
        m_kernel = std::move(*kernel);
    }
    void TearDown() override
    {
        for (auto* device : m_devices)
            device->release();
        m_devices.clear();
        if (m_kernel)
            m_kernel->shutdown();
        setCompletionMode(CompletionMode::Threaded);
    }

    std::string imagePath(const std::string& name) const { return m_dir.path() + "/" + name; }

    // A device over the image, attached below the service root and registered, so driver matching runs.
    DiskImageDevice* attachDisk(DiskImageConfig config)
    {
        DiskImageDevice* device = DiskImageDevice::withImage(config);
        EXPECT_NE(device, nullptr);
        if (!device)
            return nullptr;
        EXPECT_TRUE(device->attach(IOService::getServiceRoot()));
        device->registerService();
        m_devices.push_back(device);
        return device;
    }

    IOMedia* media(const char* bsdName) { return waitForMedia(bsdName); }

    KernelTestClock m_clock;
    qsx::testing::TempDir m_dir;
    std::unique_ptr<SimKernel> m_kernel;
    std::vector<DiskImageDevice*> m_devices;
};

// A kernel with a 2 MiB GPT disk of three partitions attached; tests work on its second partition
// ("disk0s2") and open it with plain clients of their own.
class PartitionedDiskTest : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(attachPartitionedDisk());
    }
    void TearDown() override
    {
        for (auto* client : m_ownedClients)
            client->release();
        m_ownedClients.clear();
        StorageTest::TearDown();
    }

    // Separate from SetUp for a fixture that adds personalities before the disk comes up. A fixture that
    // needs another disk makes it in m_disk first; after a new boot of the kernel, the same image is
    // attached again.
    void attachPartitionedDisk()
    {
        if (m_disk.path.empty())
            m_disk = makeDisk(imagePath("disk.img"), 2 * 1024 * 1024, hfs::PartitionScheme::GPT, threePartitions());
        ASSERT_TRUE(m_disk.map);
        DiskImageConfig config;
        config.imagePath = m_disk.path;
        m_device = attachDisk(config);
        ASSERT_NE(m_device, nullptr);
        m_partition = media("disk0s2");
        ASSERT_NE(m_partition, nullptr);
    }

    // A plain service to open media with, released after the test.
    IOService* newClient()
    {
        auto* client = OSTypeAlloc(IOService);
        EXPECT_TRUE(client->init());
        m_ownedClients.push_back(client);
        return client;
    }

    TestDisk m_disk;
    DiskImageDevice* m_device = nullptr;
    IOMedia* m_partition = nullptr;

private:
    std::vector<IOService*> m_ownedClients;
};

// One asynchronous request waited for: what the completion received and how often it was called.
struct Outcome {
    IOReturn status = kIOReturnSuccess;
    UInt64 actual = 0;
    int calls = 0;
};

// After the first completion it waits until the kernel is idle, so that a second call would be seen.
template <typename Issue>
Outcome waitForRequest(KernelTestClock& clock, Issue issue)
{
    struct State {
        IOLock* lock = IOLockAlloc();
        Outcome outcome;
    } state;
    IOStorageCompletion completion { &state,
        [](void* target, void*, IOReturn status, UInt64 actual) {
            auto* s = static_cast<State*>(target);
            IOLockLock(s->lock);
            s->outcome.status = status;
            s->outcome.actual = actual;
            ++s->outcome.calls;
            IOLockWakeup(s->lock, s, false);
            IOLockUnlock(s->lock);
        },
        nullptr };
    issue(&completion);
    IOLockLock(state.lock);
    while (state.outcome.calls == 0)
        IOLockSleep(state.lock, &state, THREAD_UNINT);
    IOLockUnlock(state.lock);
    EXPECT_TRUE(clock.waitUntilIdle());
    IOLockLock(state.lock);
    Outcome outcome = state.outcome;
    IOLockUnlock(state.lock);
    IOLockFree(state.lock);
    return outcome;
}

} // namespace qsx::kernel::testing
