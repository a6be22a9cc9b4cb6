// I/O through the driver chain: what a filter driver sees, what reaches the disk, completions in both
// completion modes and under concurrency, failures in the middle of a request.
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/tests/StorageTestSupport.h"
#include "platform/kernel/libkern/Threads.h"

#include <array>
#include <cstring>
#include <thread>

using namespace qsx::kernel;
using namespace qsx::kernel::testing;

// A filter driver: counts the requests that reach it and sends those of one disk range to another,
// as a freezing driver sends writes of frozen blocks elsewhere.
class RedirectingDriver : public IOBlockStorageDriver {
    // The metaclass declared here pairs with the definition below the class. Matching creates the
    // driver by its class name, and SetUp's dynamic cast depends on the same metaclass.
    OSDeclareDefaultStructors(RedirectingDriver);

public:
    // The redirected range is static, so a test can set it without reaching the instance, and its
    // values stay from one test to the next. Tests that need requests left where they are set
    // s_length to 0.
    static inline UInt64 s_from = 0;
    static inline UInt64 s_to = 0;
    static inline UInt64 s_length = 0;

    // Atomic because the concurrency test enters the overrides from eight threads at once. Each
    // override counts before it forwards, so a request that later fails is counted too.
    std::atomic<int> reads { 0 };
    std::atomic<int> writes { 0 };
    std::atomic<int> unmaps { 0 };

    // Only the start offset is changed. A request that starts inside the range moves as a whole,
    // whatever its length, and one that starts before the range stays put even if it reaches into
    // it.
    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override
    {
        ++reads;
        IOBlockStorageDriver::read(client, redirect(byteStart), buffer, attributes, completion);
    }
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override
    {
        ++writes;
        IOBlockStorageDriver::write(client, redirect(byteStart), buffer, attributes, completion);
    }
    // Extents are forwarded unchanged: redirection applies to reads and writes, not to unmaps.
    IOReturn unmap(IOService* client, IOStorageExtent* extents, UInt32 count, UInt32 options) override
    {
        ++unmaps;
        return IOBlockStorageDriver::unmap(client, extents, count, options);
    }

private:
    // The range is half-open. With s_from = 8192, s_to = 65536 and s_length = 8192, offset 12288
    // becomes 69632, while 16384 is returned as it is. A length of 0 makes the range empty,
    // because no offset is both at or above s_from and below it.
    static UInt64 redirect(UInt64 byteStart)
    {
        return byteStart >= s_from && byteStart < s_from + s_length ? byteStart - s_from + s_to : byteStart;
    }
};

OSDefineMetaClassAndStructors(RedirectingDriver, IOBlockStorageDriver);

namespace {

class StorageIOTest : public PartitionedDiskTest {
protected:
    void SetUp() override
    {
        // The filter driver's personality goes in before the disk comes up, so it drives the disk.
        StorageTest::SetUp();
        addPersonality(blockStoragePersonality("RedirectingDriver"));
        // A fatal assertion inside the helper only leaves the helper. This wrapper also ends
        // SetUp, so the lines below don't use a disk that never came up.
        ASSERT_NO_FATAL_FAILURE(attachPartitionedDisk());
        // The whole-disk media sits directly on the driver that matched the device. The cast gives
        // null if another driver took the disk, and the assertion then stops the test before the
        // counters are used.
        m_driver = OSDynamicCast(RedirectingDriver, media("disk0")->getProvider());
        ASSERT_NE(m_driver, nullptr);
        // Offsets given to the partition count from its own start, while the driver, the image
        // file and the injected faults use disk offsets. m_base converts the first into the
        // second.
        m_base = m_partition->getBase();
        m_client = newClient();
    }

    RedirectingDriver* m_driver = nullptr;
    UInt64 m_base = 0;
    IOService* m_client = nullptr;
};

TEST_F(StorageIOTest, MediaIOPassesThroughTheFilterDriverAndBaseIOBypassesIt)
{
    // Writes and reads of the partition's bytes [8192, 16384) go to [65536, 73728) of it.
    RedirectingDriver::s_from = m_base + 8192;
    RedirectingDriver::s_to = m_base + 65536;
    RedirectingDriver::s_length = 8192;
    // The partition map was read through the driver when the disk came up.
    const int readsBefore = m_driver->reads;
    std::vector<UInt8> data(8192, 0xA5);
    IOMemoryDescriptor* out = IOMemoryDescriptor::withAddress(data.data(), data.size(), kIODirectionOut);
    UInt64 actual = 0;
    // Partition offset 8192 reaches the driver as m_base + 8192, the first byte of the redirected
    // range, and so goes to m_base + 65536.
    ASSERT_EQ(m_partition->write(m_client, 8192, out, nullptr, &actual), kIOReturnSuccess);
    EXPECT_EQ(actual, 8192u);
    out->release();
    EXPECT_EQ(m_driver->writes, 1);

    // The image is read directly, without the driver. The data must be at the target, and the
    // source must still hold the pattern it was made with.
    EXPECT_EQ(readImage(m_disk.path, m_base + 65536, 8192), data);
    EXPECT_EQ(readImage(m_disk.path, m_base + 8192, 8192), patternBytes(m_base + 8192, 8192));

    std::vector<UInt8> back(8192);
    IOMemoryDescriptor* in = IOMemoryDescriptor::withAddress(back.data(), back.size(), kIODirectionIn);
    // The read is redirected in the same way as the write, so the caller gets its own data back
    // although the bytes at that place on the disk never changed.
    ASSERT_EQ(m_partition->read(m_client, 8192, in, nullptr, &actual), kIOReturnSuccess);
    EXPECT_EQ(back, data);
    EXPECT_EQ(m_driver->reads - readsBefore, 1);

    // The base class's own read reaches the disk's bytes where they are, past the override.
    const Outcome direct = waitForRequest(m_clock, [&](IOStorageCompletion* completion) {
        // Naming the class turns off virtual dispatch, so neither the counter nor the redirection
        // runs. The driver takes disk offsets, hence the added m_base.
        m_driver->IOBlockStorageDriver::read(m_client, m_base + 8192, in, nullptr, completion);
    });
    in->release();
    EXPECT_EQ(direct.status, kIOReturnSuccess);
    EXPECT_EQ(direct.calls, 1);
    EXPECT_EQ(back, patternBytes(m_base + 8192, 8192));
    // Still one read since the start of the test: the direct call didn't enter the override.
    EXPECT_EQ(m_driver->reads - readsBefore, 1);

    // The extent is relative to the partition; the device's trim log must show it with the
    // partition's base added.
    IOStorageExtent extent { 4096, 4096 };
    EXPECT_EQ(m_partition->unmap(m_client, &extent, 1), kIOReturnSuccess);
    EXPECT_EQ(m_driver->unmaps, 1);
    EXPECT_EQ(m_device->trimLog(), (std::vector<DiskTrim> { { m_base + 4096, 4096 } }));
}

class StorageCompletionTest : public StorageIOTest, public ::testing::WithParamInterface<CompletionMode> { };

// Eight kernel threads each write and read back their own sectors of the partition asynchronously.
TEST_P(StorageCompletionTest, EveryRequestCompletesExactlyOnceUnderConcurrentIO)
{
    setCompletionMode(GetParam());
    // An empty range keeps every sector at its own offset, which the image check at the end
    // depends on.
    RedirectingDriver::s_length = 0;
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 24; // a write and a read each
    constexpr UInt64 kSize = 1024; // 192 KiB of the 256 KiB partition

    // The results are atomic because a completion may run on another thread than the one that
    // issued the request or checks it. The issuer, bytes and descriptor are set before the request
    // is issued.
    struct Request {
        std::atomic<int> calls { 0 };
        std::atomic<IOReturn> status { kIOReturnSuccess };
        std::atomic<UInt64> actual { 0 };
        std::atomic<bool> onIssuingThread { false };
        std::thread::id issuer;
        std::vector<UInt8> bytes;
        IOMemoryDescriptor* descriptor = nullptr;
    };
    // Records are held by pointer because their atomics can't be moved, and because completions
    // keep a record's address while requests are in flight.
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < kThreads * kRequestsPerThread * 2; ++i)
        requests.push_back(std::make_unique<Request>());
    std::atomic<int> completed { 0 };
    // The lambda captures nothing, so it converts to a plain function pointer; the counter and the
    // record come in as target and parameter. The shared counter is raised last, so whoever sees
    // the total reached also sees the record's results.
    IOStorageCompletionAction action = [](void* target, void* parameter, IOReturn status, UInt64 actual) {
        auto* request = static_cast<Request*>(parameter);
        request->status = status;
        request->actual = actual;
        request->onIssuingThread = std::this_thread::get_id() == request->issuer;
        request->calls.fetch_add(1);
        static_cast<std::atomic<int>*>(target)->fetch_add(1);
    };

    const int readsBefore = m_driver->reads;
    const int writesBefore = m_driver->writes;
    // All writes first, then all reads, each phase from eight threads at once.
    for (const bool writing : { true, false }) {
        std::vector<KernelThread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run. What is
            // captured by reference outlives them, as they are joined within the same phase.
            threads.push_back(startKernelThread("storage test I/O", [&, t] {
                for (int r = 0; r < kRequestsPerThread; ++r) {
                    // Each n belongs to one thread and one request, so no two threads touch the
                    // same sectors. Thread 2 with r = 5 gets n = 53, offset 54272, write record
                    // 106 and read record 107.
                    const int n = t * kRequestsPerThread + r;
                    const UInt64 offset = static_cast<UInt64>(n) * kSize;
                    Request& request = *requests[n * 2 + (writing ? 0 : 1)];
                    // The fill value differs for each of the 192 values of n, since 7 is odd and n
                    // stays below 256. Data from a wrong offset therefore shows up; n = 5 gives
                    // 36.
                    request.bytes.assign(kSize, writing ? static_cast<UInt8>(n * 7 + 1) : 0);
                    request.issuer = std::this_thread::get_id();
                    request.descriptor = IOMemoryDescriptor::withAddress(request.bytes.data(), kSize,
                        writing ? kIODirectionOut : kIODirectionIn);
                    IOStorageCompletion done { &completed, action, &request };
                    if (writing)
                        m_partition->write(m_client, offset, request.descriptor, nullptr, &done);
                    else
                        m_partition->read(m_client, offset, request.descriptor, nullptr, &done);
                }
            }));
        }
        for (auto& thread : threads)
            thread.join();
        // Joining the threads proves only that the requests were issued. The counter runs on
        // across phases, so 192 completions must be in before the reads start and 384 after them.
        // Without this wait a read could overtake its write.
        const int expected = writing ? kThreads * kRequestsPerThread : kThreads * kRequestsPerThread * 2;
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return completed >= expected; }));
    }
    // The total must be exactly 384; a request completed twice pushes it over. The calls field of
    // each record then tells which request it was.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return completed == static_cast<int>(requests.size()); }));
    ASSERT_TRUE(m_clock.waitUntilIdle());

    const bool inline_ = GetParam() == CompletionMode::Inline;
    for (size_t i = 0; i < requests.size(); ++i) {
        Request& request = *requests[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(request.calls, 1);
        EXPECT_EQ(request.status, kIOReturnSuccess);
        EXPECT_EQ(request.actual, kSize);
        // Inline completions must run on the thread that issued the request, threaded ones on a
        // different thread.
        EXPECT_EQ(request.onIssuingThread, inline_);
        // Odd records are reads, each of the sectors written by the record just before it.
        if (i % 2 == 1) {
            EXPECT_EQ(request.bytes, requests[i - 1]->bytes);
        }
        request.descriptor->release();
    }
    EXPECT_EQ(m_driver->writes - writesBefore, kThreads * kRequestsPerThread);
    EXPECT_EQ(m_driver->reads - readsBefore, kThreads * kRequestsPerThread);
    // Record 10 is the write with n = 5, so its bytes must be in the image at sector offset 5 *
    // 1024 of the partition.
    EXPECT_EQ(readImage(m_disk.path, m_partition->getBase() + 5 * kSize, kSize), requests[10]->bytes);
}

// The generator ends the test names in the mode's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, StorageCompletionTest, ::testing::Values(CompletionMode::Inline, CompletionMode::Threaded),
    [](const auto& info) { return std::string(info.param == CompletionMode::Inline ? "Inline" : "Threaded"); });

TEST_F(StorageIOTest, AFaultInsideARequestReportsItsStatusAndTheBytesBeforeIt)
{
    struct Case {
        const char* name;
        DiskFaultKind kind;
        UInt64 faultAt; // within the 16 KiB request at partition offset 32768
        IOReturn status;
        UInt64 expectedActual;
    };
    // A request must stop at the fault, so the expected byte count equals faultAt. The fault at
    // 16384 begins just past the last byte: that request succeeds in full and its listed status
    // must not appear.
    const Case cases[] = {
        { "read fault in the middle", DiskFaultKind::Read, 4096, kIOReturnIOError, 4096 },
        { "read fault at the start", DiskFaultKind::Read, 0, kIOReturnNotReadable, 0 },
        { "write fault in the middle", DiskFaultKind::Write, 10240, kIOReturnIOError, 10240 },
        { "write fault past the request", DiskFaultKind::Write, 16384, kIOReturnIOError, 16384 },
        { "no space", DiskFaultKind::Write, 512, kIOReturnNoSpace, 512 },
    };
    // Faults are placed at disk offsets, so the requests must reach the disk without being
    // redirected.
    RedirectingDriver::s_length = 0;
    // A synchronous caller has its request done on its own thread: it must learn the same.
    struct Way {
        const char* name;
        CompletionMode mode;
        bool synchronous;
    };
    const Way ways[] = {
        { " inline", CompletionMode::Inline, false },
        { " threaded", CompletionMode::Threaded, false },
        { " synchronous", CompletionMode::Threaded, true },
    };
    for (const auto& way : ways) {
        setCompletionMode(way.mode);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + way.name);
            // The image is made anew with the same layout for each case. This removes what an
            // earlier write left, and m_base stays valid.
            makeDisk(m_disk.path, m_disk.size, hfs::PartitionScheme::GPT, threePartitions());
            const UInt64 diskStart = m_base + 32768;
            // Clearing comes first, so that a fault from the previous case can't stop this
            // request.
            m_device->clearFaults();
            m_device->injectFault(c.kind, diskStart + c.faultAt, 512, c.status);
            const bool isRead = c.kind == DiskFaultKind::Read;
            std::vector<UInt8> bytes(16384, isRead ? 0x00 : 0x5A);
            IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(),
                isRead ? kIODirectionIn : kIODirectionOut);
            Outcome outcome;
            // The synchronous call has no completion to count. Its result is put into the same
            // Outcome, with calls set to 1, so the checks below serve all three ways.
            if (way.synchronous) {
                UInt64 actual = 0;
                outcome.status = isRead ? m_partition->read(m_client, 32768, descriptor, nullptr, &actual)
                                        : m_partition->write(m_client, 32768, descriptor, nullptr, &actual);
                outcome.actual = actual;
                outcome.calls = 1;
            } else {
                outcome = waitForRequest(m_clock, [&](IOStorageCompletion* completion) {
                    if (isRead)
                        m_partition->read(m_client, 32768, descriptor, nullptr, completion);
                    else
                        m_partition->write(m_client, 32768, descriptor, nullptr, completion);
                });
            }
            descriptor->release();
            const bool faulted = c.faultAt < bytes.size();
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(outcome.status, faulted ? c.status : kIOReturnSuccess);
            EXPECT_EQ(outcome.actual, c.expectedActual);
            const auto image = readImage(m_disk.path, diskStart, bytes.size());
            const auto pattern = patternBytes(diskStart, bytes.size());
            // One byte per 512-byte sector is compared. For the write fault at 10240, sectors 0 to
            // 19 must hold 0x5A and sectors 20 to 31 the old pattern. For a read, the sectors from
            // the fault on must keep the buffer's initial zeros.
            for (size_t i = 0; i < bytes.size(); i += 512) {
                const bool moved = i < c.expectedActual;
                if (isRead) {
                    EXPECT_EQ(bytes[i], moved ? pattern[i] : 0x00) << i;
                } else {
                    EXPECT_EQ(image[i], moved ? 0x5A : pattern[i]) << i;
                }
            }
        }
    }
}

TEST_F(StorageIOTest, LatencyPassesOnTheKernelClock)
{
    // The delay is measured on the kernel's clock, not the host's. The synchronous read returns
    // only when the request is done, so the whole latency falls between the two clock readings;
    // more time may pass, hence the lower bound.
    m_device->setLatencyMS(250);
    std::vector<UInt8> bytes(512);
    IOMemoryDescriptor* in = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
    const UInt64 before = m_clock.uptimeNanos();
    UInt64 actual = 0;
    EXPECT_EQ(m_partition->read(m_client, 0, in, nullptr, &actual), kIOReturnSuccess);
    EXPECT_GE(m_clock.uptimeNanos() - before, 250ull * kMillisecondScale);
    in->release();
}

} // namespace
