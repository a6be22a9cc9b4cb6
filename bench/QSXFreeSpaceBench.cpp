// bench-libs: QSXDriverCore
// What building the free-space table costs at start-up: decoding a 1 GiB volume's allocation bitmap
// (4 KiB blocks, 32 KiB of bitmap) into a fresh table and sorting it, against a plain copy of the same
// bitmap bytes. Two bitmaps: a freshly formatted volume (the first 16 MiB and the last block used, the
// rest free: a few long extents) and the worst case, every other block used (131072 one-block
// extents). The run prints each build as a multiple of the copy at the end.
#include "FSTVector.h"
#include "QSXAppleStorageHFSPlus.h"
#include "QSXDriverConstants.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBitmapBytes = 32 * 1024;
constexpr UInt32 kBlockSize = 4096;

std::vector<UInt8> freshBitmap()
{
    std::vector<UInt8> bitmap(kBitmapBytes, 0x00);
    std::memset(bitmap.data(), 0xFF, 512);
    bitmap.back() = 0x01;
    return bitmap;
}

std::vector<UInt8> alternatingBitmap() { return std::vector<UInt8>(kBitmapBytes, 0x55); }

void buildTable(benchmark::State& state, const std::vector<UInt8>& bitmap)
{
    auto* volume = OSTypeAlloc(com_tessaril_driver_AppleStorageHFSPlus);
    volume->init();
    volume->blockSize = kBlockSize;
    volume->volumeOffset = 200 * 4096;
    std::uint64_t extents = 0;
    for (auto _ : state) {
        FSTVector table(kQSXFreeSpaceLimit);
        UInt64 blockIndex = 0, openRun = 0, blocksFound = 0;
        volume->decodeImage8Bit(&table, bitmap.data(), bitmap.size(), &blockIndex, &openRun, &blocksFound);
        table.Sort();
        extents = table.count();
        benchmark::DoNotOptimize(table.firstLength());
    }
    state.counters["extents"] = double(extents);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bitmap.size()));
    volume->release();
}

void BM_BuildFreshVolume(benchmark::State& state) { buildTable(state, freshBitmap()); }
BENCHMARK(BM_BuildFreshVolume)->UseRealTime();

void BM_BuildAlternatingBlocks(benchmark::State& state) { buildTable(state, alternatingBitmap()); }
BENCHMARK(BM_BuildAlternatingBlocks)->UseRealTime();

void BM_CopyBitmap(benchmark::State& state)
{
    const std::vector<UInt8> bitmap = alternatingBitmap();
    std::vector<UInt8> copy(kBitmapBytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), bitmap.data(), bitmap.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bitmap.size()));
}
BENCHMARK(BM_CopyBitmap)->UseRealTime();

} // namespace

// The ratios are the point of this benchmark: print them after the table.
class BuildRatios : public qsx::bench::RatioReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* name : { "BM_BuildFreshVolume/real_time", "BM_BuildAlternatingBlocks/real_time" })
            if (const double r = ratio(name, "BM_CopyBitmap/real_time"); r > 0)
                std::printf("%s: %.1fx copying the bitmap\n", name, r);
    }
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BuildRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
