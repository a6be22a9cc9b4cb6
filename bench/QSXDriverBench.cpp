// bench-libs: $<LINK_LIBRARY:WHOLE_ARCHIVE,QSXDriverCore> qsxkernel
// What the freeze costs on the I/O path: sequential 1 MiB and random 4 KiB writes, then reads, through
// the freeze driver of a kernel in this process on a sparse 1 GiB image, on a frozen disk (every write
// redirected, every read cut along the mapping) against a thawed one (passed through) and against
// pwrite/pread on the image file itself. The run prints each as a share of the host's throughput, and
// the frozen disk as a share of the thawed one, at the end; the reads run after the writes, so they
// are cut along a populated table.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "RatioReporter.h"

#include "hfsplus/Deliverables/QSXDriver/tests/QSXKernelFixture.h"

#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Gives a driver instance the tables start-up would build for a frozen disk.
struct QSXDriverTestAccess {
    static void freezeWholeDisk(com_tessaril_driver_QSXDriver& driver, UInt64 diskSize, UInt64 freeFrom)
    {
        if (!driver.tableLock)
            driver.tableLock = IORecursiveLockAlloc();
        if (!driver.redirection)
            driver.redirection = new RDTVector();
        auto* table = new FreezeMeTbl(true);
        table->markFrozen(0, diskSize);
        auto* freeSpace = new FSTVector(kQSXFreeSpaceLimit);
        freeSpace->Add({ freeFrom, diskSize - freeFrom });
        freeSpace->Sort();
        driver.freezeTable = table;
        driver.freeSpace = freeSpace;
        driver.redirectionActive = true;
        driver.startGateClosed = false;
    }
    static void thawed(com_tessaril_driver_QSXDriver& driver)
    {
        driver.freezeTable = new FreezeMeTbl(false);
        driver.startGateClosed = false;
    }
};

namespace {

using Driver = com_tessaril_driver_QSXDriver;
using qsx::kernel::DiskImageConfig;
using qsx::kernel::DiskImageDevice;
using qsx::driver::testing::driverPersonality;

constexpr UInt64 kDiskSize = 1024ull * 1024 * 1024;
// Sequential requests walk the first quarter, random ones jump in the second, so that random writes to
// the frozen disk each need a mapping of their own; the upper half is the frozen disk's free space.
constexpr UInt64 kArea = kDiskSize / 4;
constexpr UInt64 kFreeFrom = kDiskSize / 2;
constexpr size_t kSequential = 1024 * 1024;
constexpr size_t kRandom = 4096;

struct Disk {
    std::string path;
    DiskImageDevice* device = nullptr;
    Driver* driver = nullptr;
    int fd = -1;
};

struct World {
    std::unique_ptr<qsx::kernel::SimKernel> kernel;
    Disk frozen, thawed, host;
    IOService* client = nullptr;
    std::string dir;
};

World* gWorld = nullptr;

bool makeSparseImage(Disk& disk, const std::string& path)
{
    disk.path = path;
    disk.fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
    return disk.fd >= 0 && ::ftruncate(disk.fd, static_cast<off_t>(kDiskSize)) == 0;
}

Driver* driverOf(const char* bsdName)
{
    OSDictionary* matching = IOBSDNameMatching(bsdName);
    IOService* media = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(media = IOService::copyMatchingService(matching)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    matching->release();
    if (!media)
        return nullptr;
    auto* driver = OSDynamicCast(Driver, media->getProvider());
    media->release();
    while (driver && !driver->isRegistered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return driver;
}

bool attach(Disk& disk, const char* bsdName)
{
    DiskImageConfig config;
    config.imagePath = disk.path;
    disk.device = DiskImageDevice::withImage(config);
    if (!disk.device || !disk.device->attach(IOService::getServiceRoot()))
        return false;
    disk.device->registerService();
    disk.driver = driverOf(bsdName);
    return disk.driver != nullptr;
}

bool setUp(World& world)
{
    char dir[] = "/tmp/qsx-driver-bench-XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    world.dir = dir;
    qsx::kernel::setCompletionMode(qsx::kernel::CompletionMode::Threaded);
    auto kernel = qsx::kernel::SimKernel::boot({});
    if (!kernel.ok())
        return false;
    world.kernel = std::move(*kernel);
    qsx::kernel::addPersonality(driverPersonality());
    if (!makeSparseImage(world.frozen, world.dir + "/frozen.img") || !attach(world.frozen, "disk0"))
        return false;
    if (!makeSparseImage(world.thawed, world.dir + "/thawed.img") || !attach(world.thawed, "disk1"))
        return false;
    if (!makeSparseImage(world.host, world.dir + "/host.img"))
        return false;
    QSXDriverTestAccess::freezeWholeDisk(*world.frozen.driver, kDiskSize, kFreeFrom);
    QSXDriverTestAccess::thawed(*world.thawed.driver);
    world.client = OSTypeAlloc(IOService);
    return world.client->init();
}

void tearDown(World& world)
{
    if (world.client)
        world.client->release();
    for (Disk* disk : { &world.frozen, &world.thawed })
        if (disk->device)
            disk->device->release();
    if (world.kernel)
        world.kernel->shutdown();
    for (Disk* disk : { &world.frozen, &world.thawed, &world.host }) {
        if (disk->fd >= 0)
            ::close(disk->fd);
        ::unlink(disk->path.c_str());
    }
    ::rmdir(world.dir.c_str());
}

enum class Target { Frozen, Thawed, Host };
enum class Pattern { Sequential, Random };

// The offset of the nth request: sequential requests walk the area, random ones jump within it.
struct Offsets {
    explicit Offsets(Pattern pattern)
        : pattern(pattern), size(pattern == Pattern::Sequential ? kSequential : kRandom)
    {
    }
    UInt64 next()
    {
        if (pattern == Pattern::Sequential) {
            const UInt64 at = position;
            position = (position + size) % kArea;
            return at;
        }
        return kArea + std::uniform_int_distribution<UInt64>(0, kArea / size - 1)(random) * size;
    }
    Pattern pattern;
    size_t size;
    UInt64 position = 0;
    std::mt19937_64 random { 20261213 };
};

void run(benchmark::State& state, Target target, Pattern pattern, bool isWrite)
{
    if (!gWorld) {
        state.SkipWithError("no kernel");
        return;
    }
    Offsets offsets(pattern);
    std::vector<UInt8> buffer(offsets.size, 0xA5);
    Disk& disk = target == Target::Frozen ? gWorld->frozen : target == Target::Thawed ? gWorld->thawed : gWorld->host;
    IOMemoryDescriptor* descriptor = nullptr;
    if (target != Target::Host)
        descriptor = IOMemoryDescriptor::withAddress(buffer.data(), buffer.size(),
            isWrite ? kIODirectionOut : kIODirectionIn);
    for (auto _ : state) {
        const UInt64 at = offsets.next();
        bool ok;
        if (target == Target::Host)
            ok = (isWrite ? ::pwrite(disk.fd, buffer.data(), buffer.size(), static_cast<off_t>(at))
                          : ::pread(disk.fd, buffer.data(), buffer.size(), static_cast<off_t>(at)))
                == static_cast<ssize_t>(buffer.size());
        else
            ok = (isWrite ? disk.driver->write(gWorld->client, at, descriptor)
                          : disk.driver->read(gWorld->client, at, descriptor))
                == kIOReturnSuccess;
        if (!ok) {
            state.SkipWithError("request failed");
            break;
        }
    }
    if (descriptor)
        descriptor->release();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(offsets.size));
    if (target == Target::Frozen)
        state.counters["mappings"] = double(disk.driver->getRedirectionTable()->count());
}

#define QSX_IO_BENCH(name, target, pattern, isWrite)                                                         \
    void BM_##name(benchmark::State& state) { run(state, target, pattern, isWrite); }                      \
    BENCHMARK(BM_##name)->UseRealTime()->MinTime(0.3)

QSX_IO_BENCH(SequentialWriteFrozen, Target::Frozen, Pattern::Sequential, true);
QSX_IO_BENCH(SequentialWriteThawed, Target::Thawed, Pattern::Sequential, true);
QSX_IO_BENCH(SequentialWriteHost, Target::Host, Pattern::Sequential, true);
QSX_IO_BENCH(RandomWriteFrozen, Target::Frozen, Pattern::Random, true);
QSX_IO_BENCH(RandomWriteThawed, Target::Thawed, Pattern::Random, true);
QSX_IO_BENCH(RandomWriteHost, Target::Host, Pattern::Random, true);
QSX_IO_BENCH(SequentialReadFrozen, Target::Frozen, Pattern::Sequential, false);
QSX_IO_BENCH(SequentialReadThawed, Target::Thawed, Pattern::Sequential, false);
QSX_IO_BENCH(SequentialReadHost, Target::Host, Pattern::Sequential, false);
QSX_IO_BENCH(RandomReadFrozen, Target::Frozen, Pattern::Random, false);
QSX_IO_BENCH(RandomReadThawed, Target::Thawed, Pattern::Random, false);
QSX_IO_BENCH(RandomReadHost, Target::Host, Pattern::Random, false);

} // namespace

// The shares of the host's throughput are the point of this benchmark: print them after the table.
class ThroughputShares : public qsx::bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* kind : { "SequentialWrite", "RandomWrite", "SequentialRead", "RandomRead" })
            for (const char* disk : { "Frozen", "Thawed" }) {
                const std::string name = std::string("BM_") + kind + disk + "/min_time:0.300/real_time";
                const std::string host = std::string("BM_") + kind + "Host/min_time:0.300/real_time";
                if (const double r = ratio(host, name); r > 0)
                    std::printf("%s %s: %.2fx the host's throughput\n", kind, disk, r);
            }
        // The cost of the freeze itself: the frozen disk against the same stack passing requests through.
        for (const char* kind : { "SequentialWrite", "RandomWrite", "SequentialRead", "RandomRead" }) {
            const std::string frozen = std::string("BM_") + kind + "Frozen/min_time:0.300/real_time";
            const std::string thawed = std::string("BM_") + kind + "Thawed/min_time:0.300/real_time";
            if (const double r = ratio(thawed, frozen); r > 0)
                std::printf("%s Frozen: %.2fx the thawed disk's throughput\n", kind, r);
        }
    }
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    World world;
    if (setUp(world))
        gWorld = &world;
    else
        std::fprintf(stderr, "the kernel or its disks did not come up\n");
    ThroughputShares reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    gWorld = nullptr;
    tearDown(world);
    benchmark::Shutdown();
    return 0;
}
