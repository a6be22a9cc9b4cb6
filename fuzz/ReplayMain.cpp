// Replays a fuzz target's corpus under the normal build, so every input that once found a fault keeps
// being checked by CI without a fuzzing engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpusReplay, EveryInputRunsToCompletion)
{
    namespace fs = std::filesystem;
    const char* named = std::getenv("QSX_FUZZ_CORPUS");
    ASSERT_NE(named, nullptr) << "QSX_FUZZ_CORPUS names no corpus";
    fs::path corpus = named;
    ASSERT_TRUE(fs::is_directory(corpus)) << corpus << " is missing";
    std::size_t count = 0;
    for (auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++count;
    }
    EXPECT_GT(count, 0u) << "an empty corpus checks nothing";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
