// bench-libs: qsxhfsfuse qsxkernel
// What serving an HFS+ volume costs at each layer a booted HFS+ machine puts between a program and its
// disk: sequential 1 MiB and random 4 KiB reads and writes of one 64 MiB file, and a program's reading
// of the file's first 4 KiB from an open of its own each time (open, read, close),
//  - Fuse: through the FUSE mount, whose volume sits on the boot partition's IOMediaBlockDevice, as
//    kerneld serves a machine's "/";
//  - IOMedia: IOMedia read/write on that partition with a memory descriptor per transfer, as a file
//    system calls its media;
//  - IOMediaBlockDevice: the block device the mounted volume itself reads and writes through;
//  - Raw: pread/pwrite straight on the disk image, no kernel at all;
// every one of them at the same bytes of the disk (the device offsets the file's extents give). All
// find the image in the host's page cache; the mount's own cache is dropped before every read, so each
// read reaches the server (that drop is a call of its own, timed with the read, which no other path
// makes), but for the reads from an open of their own: those find what the mount keeps from the
// file's earlier opens, as a program that opens a file again does. Opens are made only through the
// mount and on the image (Raw). The run prints each path's figures as multiples of raw at the end.
//
// Each benchmark runs several times, interleaved repetition by repetition with the other paths of its
// workload, each path taking its turn at going first; every figure printed at the end is the median of
// the ratios within each repetition.
//
// Needs root: main() moves into a mount namespace of its own before anything is mounted, so the mount
// goes away with the process however it ends.
#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/iokit/IOMedia.h"
#include "platform/kernel/iokit/IOMediaBlockDevice.h"
#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/libkern/KernelClock.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::hfs;

namespace {

constexpr std::uint64_t kDiskSize = 256ull << 20;
constexpr std::uint64_t kEfiSize = 16ull << 20;
constexpr std::uint64_t kFileSize = 64ull << 20;
constexpr std::size_t kLarge = 1 << 20;
constexpr std::size_t kSmall = 4096;
// The disk's HFS+ partition, as a machine's boot arguments name it.
constexpr const char* kBootPartition = "disk0s2";

struct Setup {
    std::string folder;
    std::unique_ptr<kernel::SimKernel> kernel;
    IOMedia* media = nullptr; // the partition; kept alive by `device`, which retains it
    std::unique_ptr<kernel::IOMediaBlockDevice> device;
    std::unique_ptr<Volume> volume;
    std::unique_ptr<FuseServer> server;
    int mountFd = -1; // the file through the mount
    int imageFd = -1; // the disk image itself
    std::string mountFile, imageFile; // their paths, for opens of their own
    std::uint64_t partitionOffset = 0; // where the partition starts on the disk
    // The file's bytes on the partition: [file offset, partition offset, length).
    struct Run {
        std::uint64_t fileOffset, deviceOffset, length;
    };
    std::vector<Run> runs;

    std::uint64_t deviceOffset(std::uint64_t fileOffset) const
    {
        for (const auto& r : runs)
            if (fileOffset >= r.fileOffset && fileOffset < r.fileOffset + r.length)
                return r.deviceOffset + (fileOffset - r.fileOffset);
        return 0;
    }
};
Setup* g_setup = nullptr;

bool failed(const char* step)
{
    std::fprintf(stderr, "HfsVolumeBench: %s failed\n", step);
    return false;
}

// The disk a machine gets: GPT, an EFI partition, then HFS+ over the rest, formatted.
bool makeDisk(Setup& s, const std::string& image)
{
    if (!createImageFile(image, kDiskSize))
        return failed("creating the disk image");
    auto disk = openImageFile(image, true);
    if (!disk)
        return failed("opening the disk image");
    auto map = writePartitionMap(**disk, PartitionScheme::GPT,
        { { kGptEfiSystemType, kEfiSize, "EFI System Partition", "" }, { kGptHfsPlusType, 0, "Macintosh HD", "" } });
    if (!map || map->partitions.size() != 2)
        return failed("writing the partition map");
    const Partition& hfs = map->partitions[1];
    s.partitionOffset = hfs.offset;
    auto partition = openImageFile(image, true, hfs.offset, hfs.size);
    if (!partition || !format(**partition))
        return failed("formatting the partition");
    return true;
}

// The kernel booted over the disk and the partition's media opened as the volume's device, as kerneld
// does at a machine's boot.
bool bootKernel(Setup& s, const std::string& image)
{
    kernel::SimKernelDescription description;
    kernel::DiskDescription disk;
    disk.imagePath = image;
    description.disks.push_back(disk);
    auto booted = kernel::SimKernel::boot(description);
    if (!booted)
        return failed("booting the kernel");
    s.kernel = std::move(*booted);
    // Partitions are published by the kernel's matching threads after boot() returns.
    OSDictionary* matching = IOBSDNameMatching(kBootPartition);
    IOService* service = IOService::waitForMatchingService(matching, 30ull * kSecondScale);
    matching->release();
    s.media = OSDynamicCast(IOMedia, service);
    if (!s.media) {
        if (service)
            service->release();
        return failed("finding the partition's media");
    }
    auto device = kernel::IOMediaBlockDevice::open(s.media, true);
    service->release();
    if (!device)
        return failed("opening the partition's media");
    s.device = std::move(*device);
    if (s.media->getBase() != s.partitionOffset)
        return failed("placing the partition's media");
    return true;
}

bool setUp(Setup& s)
{
    char folder[] = "/tmp/qsx-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return failed("making a folder");
    s.folder = folder;
    const std::string image = s.folder + "/disk.img", mountPoint = s.folder + "/mnt";
    std::filesystem::create_directory(mountPoint);
    if (!makeDisk(s, image) || !bootKernel(s, image))
        return false;
    auto volume = Volume::open(*s.device, true);
    if (!volume)
        return failed("opening the volume");
    s.volume = std::move(*volume);
    auto server = FuseServer::mount(*s.volume, mountPoint);
    if (!server)
        return failed("mounting the volume");
    s.server = std::move(*server);

    const std::string file = mountPoint + "/data";
    s.mountFile = file;
    s.imageFile = image;
    s.mountFd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (s.mountFd < 0)
        return failed("creating the file");
    std::vector<char> chunk(kLarge, 'q');
    for (std::uint64_t off = 0; off < kFileSize; off += kLarge)
        if (::pwrite(s.mountFd, chunk.data(), chunk.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(kLarge))
            return failed("filling the file");
    auto attributes = s.volume->resolve("/data");
    auto extents = attributes ? s.volume->extents(attributes->id) : Result<std::vector<Extent>>(posixError(DarwinErrno::kENOENT));
    if (!extents)
        return failed("reading the file's extents");
    const std::uint64_t blockSize = s.volume->statistics().blockSize;
    std::uint64_t fileOffset = 0;
    for (const auto& e : *extents) {
        s.runs.push_back({ fileOffset, e.startBlock * blockSize, e.blockCount * blockSize });
        fileOffset += e.blockCount * blockSize;
    }
    if (fileOffset < kFileSize)
        return failed("allocating the file");
    s.imageFd = ::open(image.c_str(), O_RDWR);
    return s.imageFd >= 0 || failed("opening the disk image");
}

void tearDown(Setup& s)
{
    if (s.mountFd >= 0)
        ::close(s.mountFd);
    if (s.imageFd >= 0)
        ::close(s.imageFd);
    if (s.server)
        (void)s.server->unmount();
    s.server.reset();
    s.volume.reset();
    s.device.reset();
    s.media = nullptr;
    if (s.kernel)
        s.kernel->shutdown();
    s.kernel.reset();
    std::error_code ec;
    if (!s.folder.empty())
        std::filesystem::remove_all(s.folder, ec);
}

enum class Path { Fuse, Media, MediaBlockDevice, Raw };

// One I/O Kit request over the caller's memory, as the mounted volume's own client of the media.
bool mediaTransfer(const Setup& s, bool write, std::uint64_t at, char* buffer, std::size_t length)
{
    IOMemoryDescriptor* descriptor = IOMemoryDescriptor::withAddress(buffer, length, write ? kIODirectionOut : kIODirectionIn);
    if (!descriptor)
        return false;
    UInt64 actual = 0;
    descriptor->prepare();
    const IOReturn status = write ? s.media->write(s.device->client(), at, descriptor, nullptr, &actual)
                                  : s.media->read(s.device->client(), at, descriptor, nullptr, &actual);
    descriptor->complete();
    descriptor->release();
    return status == kIOReturnSuccess && actual == length;
}

// One transfer of `length` bytes at file offset `offset` along `path`.
bool transfer(Path path, bool write, std::uint64_t offset, char* buffer, std::size_t length)
{
    const Setup& s = *g_setup;
    if (path == Path::Fuse) {
        if (write)
            return ::pwrite(s.mountFd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
        // The mount's pages go, so that the read is answered by the server.
        ::posix_fadvise(s.mountFd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        return ::pread(s.mountFd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }
    // A transfer never crosses a run: 1 MiB steps start on 1 MiB boundaries and blocks are 4 KiB.
    const std::uint64_t at = s.deviceOffset(offset);
    switch (path) {
    case Path::Media:
        return mediaTransfer(s, write, at, buffer, length);
    case Path::MediaBlockDevice:
        return write ? s.device->write(at, buffer, length).ok() : s.device->read(at, buffer, length).ok();
    default: {
        const auto onDisk = static_cast<off_t>(s.partitionOffset + at);
        return (write ? ::pwrite(s.imageFd, buffer, length, onDisk) : ::pread(s.imageFd, buffer, length, onDisk))
            == static_cast<ssize_t>(length);
    }
    }
}

// The file's first 4 KiB read from an open of its own, through the mount or on the image.
bool readFromOwnOpen(Path path, char* buffer)
{
    const Setup& s = *g_setup;
    const bool mount = path == Path::Fuse;
    const int fd = ::open((mount ? s.mountFile : s.imageFile).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const auto at = static_cast<off_t>(mount ? 0 : s.partitionOffset + s.deviceOffset(0));
    const bool read = ::pread(fd, buffer, kSmall, at) == static_cast<ssize_t>(kSmall);
    return ::close(fd) == 0 && read;
}

void runOwnOpens(benchmark::State& state, Path path)
{
    std::vector<char> buffer(kSmall);
    for (auto _ : state) {
        if (!readFromOwnOpen(path, buffer.data())) {
            state.SkipWithError("read failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmall));
}

void run(benchmark::State& state, Path path, bool write, bool sequential)
{
    const std::size_t length = sequential ? kLarge : kSmall;
    std::vector<char> buffer(length, 'w');
    std::mt19937_64 rng(42);
    std::uint64_t offset = 0;
    for (auto _ : state) {
        if (sequential) {
            offset = (offset + kLarge) % kFileSize;
        } else {
            offset = (rng() % (kFileSize / kSmall)) * kSmall;
        }
        if (!transfer(path, write, offset, buffer.data(), length)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

struct Workload {
    const char* name;
    bool write, sequential;
    bool ownOpens = false; // reads from opens of their own (runOwnOpens): only through the mount and raw
};
constexpr Workload kWorkloads[] = {
    { "SequentialRead1M", false, true },
    { "SequentialWrite1M", true, true },
    { "RandomRead4K", false, false },
    { "RandomWrite4K", true, false },
    { "OpenRead4K", false, false, true },
};

struct PathRow {
    Path path;
    const char* name;  // in the benchmark's name
    const char* title; // in the summary
};
// Raw last: every other path is measured against it (in the summary; the runs take turns).
constexpr PathRow kPaths[] = {
    { Path::Fuse, "Fuse", "FUSE" },
    { Path::Media, "IOMedia", "IOMedia" },
    { Path::MediaBlockDevice, "IOMediaBlockDevice", "IOMediaBlockDevice" },
    { Path::Raw, "Raw", "raw" },
};
constexpr const PathRow& kRaw = kPaths[std::size(kPaths) - 1];
static_assert(kRaw.path == Path::Raw);

std::string benchmarkName(const PathRow& path, const Workload& workload)
{
    return std::string("BM_") + path.name + workload.name;
}

constexpr int kRepetitions = 5;

void registerBenchmarks()
{
    for (int rep = 0; rep < kRepetitions; ++rep)
        for (const Workload& w : kWorkloads)
            for (std::size_t k = 0; k < std::size(kPaths); ++k) {
                const PathRow& p = kPaths[(k + rep) % std::size(kPaths)];
                if (w.ownOpens && p.path != Path::Fuse && p.path != Path::Raw)
                    continue;
                benchmark::RegisterBenchmark(benchmarkName(p, w).c_str(), [p, w](benchmark::State& state) {
                    if (w.ownOpens)
                        runOwnOpens(state, p.path);
                    else
                        run(state, p.path, w.write, w.sequential);
                })->UseRealTime();
            }
}

// The ratios are the point of this benchmark: print them after the table.
class PathRatios : public bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nTime as a multiple of the raw time (pread/pwrite on the disk image):\n%-18s", "");
        for (const PathRow& p : kPaths)
            if (p.path != Path::Raw)
                std::printf(" %20s", p.title);
        std::printf("\n");
        for (const Workload& w : kWorkloads) {
            std::printf("%-18s", w.name);
            const std::string raw = benchmarkName(kRaw, w) + "/real_time";
            for (const PathRow& p : kPaths) {
                if (p.path == Path::Raw)
                    continue;
                if (const double r = ratio(benchmarkName(p, w) + "/real_time", raw); r > 0)
                    std::printf(" %19.1fx", r);
                else
                    std::printf(" %20s", "-");
            }
            std::printf("\n");
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "HfsVolumeBench: a mount namespace of its own is needed (run as root)\n");
        return 1;
    }
    Setup setup;
    g_setup = &setup;
    if (!setUp(setup)) {
        std::fprintf(stderr, "HfsVolumeBench: the volume could not be set up and mounted\n");
        tearDown(setup);
        return 1;
    }
    registerBenchmarks();
    PathRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tearDown(setup);
    benchmark::Shutdown();
    return 0;
}
