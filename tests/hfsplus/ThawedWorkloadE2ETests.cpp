// A random workload of a few thousand operations on the boot volume of a thawed HFS+ machine (names
// in every spelling HFS+ folds together, files from empty to several MiB, folders of hundreds of
// items, overwrites, appends, truncations, rewrites through O_TRUNC, renames and removals) answers
// every call as the same workload answers on a plain folder of the host, and after a restart the
// volume holds what the plain folder holds, file by file; so does the tree 7-Zip extracts from the
// disk image once the machine is down, without any of our code.
//
// QSX_WORKLOAD_SEED picks another workload (the seed is printed with every failure), and
// QSX_WORKLOAD_STEPS another length.
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace qsx::test {
namespace {

constexpr const char* kServedFolder = "/Users/Shared/workload";

std::string fromEnvironment(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The first line where `got` departs from `expected`, with the lines before it: empty when they agree.
std::string firstDifference(const std::string& expected, const std::string& got)
{
    const auto e = linesOf(expected), g = linesOf(got);
    std::size_t i = 0;
    while (i < e.size() && i < g.size() && e[i] == g[i])
        ++i;
    if (i == e.size() && i == g.size())
        return {};
    std::string text = "first difference at line " + std::to_string(i + 1) + " of " + std::to_string(e.size()) + ":\n";
    for (std::size_t j = i > 6 ? i - 6 : 0; j < i; ++j)
        text += "    " + e[j].substr(0, 400) + "\n";
    text += "  expected: " + (i < e.size() ? e[i].substr(0, 400) : "(nothing)") + "\n";
    text += "  got:      " + (i < g.size() ? g[i].substr(0, 400) : "(nothing)") + "\n";
    return text;
}

// A program on the host's PATH, by its absolute path; empty when there is none.
std::string onPath(const std::string& program)
{
    std::istringstream path(fromEnvironment("PATH", "/usr/bin:/bin"));
    for (std::string folder; std::getline(path, folder, ':');)
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0)
            return folder + "/" + program;
    return {};
}

class ThawedWorkloadE2E : public InstalledHfsMachineTest {
protected:
    ThawedWorkloadE2E() : InstalledHfsMachineTest("ThawedWorkloadE2E") { }

    // Only what the driver needs, so that the volume's free space is its own; thawed until further
    // notice, so that what the workload leaves is kept.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(createBareHfsMachine(256 * kMiB, QSX_BUILD_TREE));
        ASSERT_NO_FATAL_FAILURE(writeBootState(2, 1));
    }

    // The boot volume's files as 7-Zip extracts them from the disk image (its GPT, then the HFS+
    // partition in it) into `into`; the folder that holds the volume's root.
    std::string extractWith7Zip(const std::string& into)
    {
        std::string sevenZip = onPath("7zz");
        if (sevenZip.empty())
            sevenZip = onPath("7z");
        if (sevenZip.empty()) {
            ADD_FAILURE() << "7-Zip (7zz or 7z) is not installed: ./run test installs it";
            return {};
        }
        const auto partition
            = runOnHost({ sevenZip, "e", "-bso0", "-bsp0", "-o" + into + "/partition", layout.diskImage(), "1.*" });
        EXPECT_EQ(partition.status, 0) << "7-Zip did not read the disk's partition table";
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(into + "/partition"))
            found.push_back(entry.path());
        if (found.size() != 1) {
            ADD_FAILURE() << "7-Zip gave " << found.size() << " partitions named 1.*";
            return {};
        }
        // -snld: links that lead up out of their folder are extracted as links too (they stay inside
        // the tree here).
        const auto files
            = runOnHost({ sevenZip, "x", "-snld", "-bso0", "-bsp0", "-o" + into + "/files", found.front().string() });
        EXPECT_EQ(files.status, 0) << "7-Zip could not extract the HFS+ volume";
        fs::remove(found.front());
        // The volume's name is the one folder at the top.
        std::vector<fs::path> top;
        for (const auto& entry : fs::directory_iterator(into + "/files"))
            top.push_back(entry.path());
        if (top.size() != 1) {
            ADD_FAILURE() << "7-Zip extracted " << top.size() << " items at the top, not the volume's folder";
            return {};
        }
        return top.front().string();
    }
};

TEST_F(ThawedWorkloadE2E, ARandomWorkloadLeavesWhatItLeavesOnAPlainFolderAfterARestartAndFor7Zip)
{
    const std::string seed = fromEnvironment("QSX_WORKLOAD_SEED", "1");
    const std::string steps = fromEnvironment("QSX_WORKLOAD_STEPS", "3000");
    SCOPED_TRACE("workload seed " + seed + ", " + steps + " steps (QSX_WORKLOAD_SEED runs another)");

    qsx::testing::TempDir plain;
    ASSERT_TRUE(plain.ok());
    const auto expected = runOnHost({ QSX_FOLDING_WORKLOAD, "run", plain.path() + "/w", seed, steps, "plain" });
    ASSERT_EQ(expected.status, 0);
    const auto expectedFiles = runOnHost({ QSX_FOLDING_WORKLOAD, "list", plain.path() + "/w" });
    ASSERT_EQ(expectedFiles.status, 0);
    ASSERT_GT(linesOf(expectedFiles.out).size(), 1000u) << "the workload must leave something worth comparing";

    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(probe({ "IOMedia", "com.tessaril.quiescor.frozen", "disk0s2" }), "false\n");
    const auto served = exec({ QSX_FOLDING_WORKLOAD, "run", kServedFolder, seed, steps, "served" });
    ASSERT_EQ(served.status, 0);
    const std::string answers = firstDifference(expected.out, served.out);
    EXPECT_TRUE(answers.empty()) << "the calls' answers on the volume, " << answers;

    ASSERT_NO_FATAL_FAILURE(restart());
    const auto kept = exec({ QSX_FOLDING_WORKLOAD, "list", kServedFolder });
    ASSERT_EQ(kept.status, 0);
    const std::string afterRestart = firstDifference(expectedFiles.out, kept.out);
    EXPECT_TRUE(afterRestart.empty()) << "what the volume holds after the restart, " << afterRestart;
    ASSERT_NO_FATAL_FAILURE(shutdown());

    std::vector<std::string> problems;
    offlineListing(&problems);
    EXPECT_TRUE(problems.empty()) << joined(problems);

    qsx::testing::TempDir extracted;
    ASSERT_TRUE(extracted.ok());
    const std::string volume = extractWith7Zip(extracted.path());
    ASSERT_FALSE(volume.empty());
    const auto read = runOnHost({ QSX_FOLDING_WORKLOAD, "list", volume + kServedFolder });
    ASSERT_EQ(read.status, 0);
    const std::string by7Zip = firstDifference(expectedFiles.out, read.out);
    EXPECT_TRUE(by7Zip.empty()) << "what 7-Zip extracts from the image, " << by7Zip;
    // Should both differ, they must at least differ alike: the volume is what its two readers read.
    const std::string readers = firstDifference(kept.out, read.out);
    EXPECT_TRUE(readers.empty()) << "7-Zip against the volume served after the restart, " << readers;
}

} // namespace
} // namespace qsx::test
