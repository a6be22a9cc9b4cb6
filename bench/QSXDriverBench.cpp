// bench-libs: $<LINK_LIBRARY:WHOLE_ARCHIVE,QSXDriverCore> qsxkernel
// What the freeze costs on the I/O path: sequential 1 MiB and random 4 KiB writes, then reads, through
// the freeze driver of a kernel in this process on a sparse 1 GiB image, on a frozen disk (every write
// redirected, every read cut along the mapping) against a thawed one (passed through) and against
// pwrite/pread on the image file itself. The run prints each as a share of the host's throughput, and
// the frozen disk as a share of the thawed one, at the end; the reads run after the writes, so they
// are cut along a populated table.
//
// Each benchmark runs several times, interleaved repetition by repetition with the ones it is compared
// with, each of the three disks taking its turn at going first; every figure printed at the end is the
// median of the ratios within each repetition. Each kind of request keeps walking its own sequence of
// offsets from one repetition to the next, so later repetitions of random writes to the frozen disk
// still make new mappings rather than finding the ones made before.
#include "QSXDriver.h"
#include "QSXDriverConstants.h"

#include "RatioReporter.h"

#include "hfsplus/Deliverables/QSXDriver/tests/QSXKernelFixture.h"

#include "platform/kernel/iokit/IOBlockStorageDevice.h"
#include "platform/kernel/iokit/IOCatalogue.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/OSContainers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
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
    // Waits rather than polls: pinned to one CPU, a polling loop would hold back the threads that
    // publish the media.
    IOService* media = IOService::waitForMatchingService(matching, 120ull * kSecondScale);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    matching->release();
    if (!media)
        return nullptr;
    auto* driver = OSDynamicCast(Driver, media->getProvider());
    media->release();
    while (driver && !driver->isRegistered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    // A RAM disk as the root: the drivers give up looking for a boot disk at once instead of waiting
    // for one these sparse images never publish.
    qsx::kernel::SimKernelDescription description;
    description.bootArgs = "rd=md0";
    auto kernel = qsx::kernel::SimKernel::boot(description);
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

// Where each kind of request on each disk goes next, kept from one repetition to the next.
Offsets& offsetsFor(Target target, Pattern pattern, bool isWrite)
{
    static std::map<std::tuple<Target, Pattern, bool>, Offsets> walks;
    return walks.try_emplace({ target, pattern, isWrite }, pattern).first->second;
}

void run(benchmark::State& state, Target target, Pattern pattern, bool isWrite)
{
    if (!gWorld) {
        state.SkipWithError("no kernel");
        return;
    }
    Offsets& offsets = offsetsFor(target, pattern, isWrite);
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

struct Workload {
    const char* name;
    Pattern pattern;
    bool isWrite;
};
constexpr Workload kWorkloads[] = {
    { "SequentialWrite", Pattern::Sequential, true },
    { "RandomWrite", Pattern::Random, true },
    { "SequentialRead", Pattern::Sequential, false },
    { "RandomRead", Pattern::Random, false },
};
struct TargetRow {
    Target target;
    const char* name;
};
constexpr TargetRow kTargets[] = {
    { Target::Frozen, "Frozen" },
    { Target::Thawed, "Thawed" },
    { Target::Host, "Host" },
};
constexpr int kRepetitions = 5;
constexpr double kMinTime = 0.2;

// The name Google Benchmark gives a registered benchmark, as the reporter sees it.
std::string reportedName(const char* workload, const char* target)
{
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "/min_time:%.3f/real_time", kMinTime);
    return std::string("BM_") + workload + target + suffix;
}

// Writes before reads within each repetition, so that reads are cut along the mappings the writes made.
void registerBenchmarks()
{
    for (int rep = 0; rep < kRepetitions; ++rep)
        for (const Workload& w : kWorkloads)
            for (size_t k = 0; k < std::size(kTargets); ++k) {
                const TargetRow& t = kTargets[(k + rep) % std::size(kTargets)];
                benchmark::RegisterBenchmark((std::string("BM_") + w.name + t.name).c_str(),
                    [w, t](benchmark::State& state) { run(state, t.target, w.pattern, w.isWrite); })
                    ->UseRealTime()
                    ->MinTime(kMinTime);
            }
}

} // namespace

// The shares of the host's throughput are the point of this benchmark: print them after the table.
class ThroughputShares : public qsx::bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const Workload& w : kWorkloads)
            for (const char* disk : { "Frozen", "Thawed" })
                if (const double r = ratio(reportedName(w.name, "Host"), reportedName(w.name, disk)); r > 0)
                    std::printf("%s %s: %.2fx the host's throughput\n", w.name, disk, r);
        // The cost of the freeze itself: the frozen disk against the same stack passing requests through.
        for (const Workload& w : kWorkloads)
            if (const double r = ratio(reportedName(w.name, "Thawed"), reportedName(w.name, "Frozen")); r > 0)
                std::printf("%s Frozen: %.2fx the thawed disk's throughput\n", w.name, r);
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
    registerBenchmarks();
    ThroughputShares reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    gWorld = nullptr;
    tearDown(world);
    benchmark::Shutdown();
    return 0;
}
