// bench-libs: qsxhfsfuse
// What serving an HFS+ volume through FUSE costs: sequential 1 MiB and random 4 KiB reads and writes of
// one 64 MiB file through the mount, against pread/pwrite of the same bytes straight on the image file
// (at the device offsets the file's extents give). Both sides find the image in the host's page cache;
// the mount's own cache is dropped before every read, so each read reaches the server. The run prints
// each FUSE figure as a multiple of its raw counterpart at the end.
//
// Needs root: main() moves into a mount namespace of its own before anything is mounted, so the mount
// goes away with the process however it ends.
#include "platform/core/Errors.h"
#include "platform/hfs/BlockDevice.h"
#include "platform/hfs/Volume.h"
#include "platform/hfs/fuse/FuseServer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::hfs;

namespace {

constexpr std::uint64_t kFileSize = 64ull << 20;
constexpr std::size_t kLarge = 1 << 20;
constexpr std::size_t kSmall = 4096;

struct Setup {
    std::string folder;
    std::unique_ptr<BlockDevice> device;
    std::unique_ptr<Volume> volume;
    std::unique_ptr<FuseServer> server;
    int mountFd = -1; // the file through the mount
    int imageFd = -1; // the image itself
    // The file's bytes on the image: [file offset, device offset, length).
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

bool setUp(Setup& s)
{
    char folder[] = "/tmp/qsx-bench-XXXXXX";
    if (!::mkdtemp(folder))
        return false;
    s.folder = folder;
    const std::string image = s.folder + "/volume.img", mountPoint = s.folder + "/mnt";
    std::filesystem::create_directory(mountPoint);
    if (!createImageFile(image, 256ull << 20))
        return false;
    auto device = openImageFile(image, true);
    if (!device || !format(**device))
        return false;
    s.device = std::move(*device);
    auto volume = Volume::open(*s.device, true);
    if (!volume)
        return false;
    s.volume = std::move(*volume);
    auto server = FuseServer::mount(*s.volume, mountPoint);
    if (!server)
        return false;
    s.server = std::move(*server);

    const std::string file = mountPoint + "/data";
    s.mountFd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (s.mountFd < 0)
        return false;
    std::vector<char> chunk(kLarge, 'q');
    for (std::uint64_t off = 0; off < kFileSize; off += kLarge)
        if (::pwrite(s.mountFd, chunk.data(), chunk.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(kLarge))
            return false;
    auto attributes = s.volume->resolve("/data");
    auto extents = attributes ? s.volume->extents(attributes->id) : Result<std::vector<Extent>>(posixError(DarwinErrno::kENOENT));
    if (!extents)
        return false;
    const std::uint64_t blockSize = s.volume->statistics().blockSize;
    std::uint64_t fileOffset = 0;
    for (const auto& e : *extents) {
        s.runs.push_back({ fileOffset, e.startBlock * blockSize, e.blockCount * blockSize });
        fileOffset += e.blockCount * blockSize;
    }
    s.imageFd = ::open(image.c_str(), O_RDWR);
    return s.imageFd >= 0 && fileOffset >= kFileSize;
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
    std::error_code ec;
    if (!s.folder.empty())
        std::filesystem::remove_all(s.folder, ec);
}

enum class Side { Fuse, Raw };

// One transfer of `length` bytes at file offset `offset`, through the mount or on the image.
bool transfer(Side side, bool write, std::uint64_t offset, char* buffer, std::size_t length)
{
    const Setup& s = *g_setup;
    if (side == Side::Fuse) {
        if (write)
            return ::pwrite(s.mountFd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
        // The mount's pages go, so that the read is answered by the server.
        ::posix_fadvise(s.mountFd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
        return ::pread(s.mountFd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    }
    // A transfer never crosses a run: 1 MiB steps start on 1 MiB boundaries and blocks are 4 KiB.
    const auto at = static_cast<off_t>(s.deviceOffset(offset));
    return (write ? ::pwrite(s.imageFd, buffer, length, at) : ::pread(s.imageFd, buffer, length, at)) == static_cast<ssize_t>(length);
}

void run(benchmark::State& state, Side side, bool write, bool sequential)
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
        if (!transfer(side, write, offset, buffer.data(), length)) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}

void BM_FuseSequentialRead1M(benchmark::State& state) { run(state, Side::Fuse, false, true); }
void BM_RawSequentialRead1M(benchmark::State& state) { run(state, Side::Raw, false, true); }
void BM_FuseSequentialWrite1M(benchmark::State& state) { run(state, Side::Fuse, true, true); }
void BM_RawSequentialWrite1M(benchmark::State& state) { run(state, Side::Raw, true, true); }
void BM_FuseRandomRead4K(benchmark::State& state) { run(state, Side::Fuse, false, false); }
void BM_RawRandomRead4K(benchmark::State& state) { run(state, Side::Raw, false, false); }
void BM_FuseRandomWrite4K(benchmark::State& state) { run(state, Side::Fuse, true, false); }
void BM_RawRandomWrite4K(benchmark::State& state) { run(state, Side::Raw, true, false); }

BENCHMARK(BM_FuseSequentialRead1M)->UseRealTime();
BENCHMARK(BM_RawSequentialRead1M)->UseRealTime();
BENCHMARK(BM_FuseSequentialWrite1M)->UseRealTime();
BENCHMARK(BM_RawSequentialWrite1M)->UseRealTime();
BENCHMARK(BM_FuseRandomRead4K)->UseRealTime();
BENCHMARK(BM_RawRandomRead4K)->UseRealTime();
BENCHMARK(BM_FuseRandomWrite4K)->UseRealTime();
BENCHMARK(BM_RawRandomWrite4K)->UseRealTime();

// The ratios are the point of this benchmark: print them after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                m_ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* what : { "SequentialRead1M", "SequentialWrite1M", "RandomRead4K", "RandomWrite4K" }) {
            const auto fuse = m_ns.find(std::string("BM_Fuse") + what + "/real_time");
            const auto raw = m_ns.find(std::string("BM_Raw") + what + "/real_time");
            if (fuse != m_ns.end() && raw != m_ns.end() && raw->second > 0)
                std::printf("%s: FUSE takes %.1fx the raw time\n", what, fuse->second / raw->second);
        }
    }

private:
    std::map<std::string, double> m_ns;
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
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    tearDown(setup);
    benchmark::Shutdown();
    return 0;
}
