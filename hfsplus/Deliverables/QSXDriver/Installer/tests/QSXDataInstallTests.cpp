// qsxdata-install: a root without a data file gets one the driver starts frozen from, whole; a root
// that has one keeps it byte for byte; what the tool cannot use is refused without leaving anything.
#include "QSXDriverConstants.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/QSXDataFileOffline.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

int runInstaller(std::vector<std::string> args)
{
    qsx::testing::PipedChild child(QSX_DATA_INSTALL, std::move(args));
    const int status = child.wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

std::vector<std::string> names(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(QSXDataInstall, AFreshRootGetsARecordThatStartsFrozenAndAnEmptySchedule)
{
    qsx::testing::TempDir root;
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(runInstaller({ root.path() }), 0);

    const std::string path = root.path() + "/.qsxdata.dat";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto bytes = fileBytes(path);
    ASSERT_EQ(bytes.size(), kQSXDataFileMinSize);
    EXPECT_EQ(names(root.path()), std::vector<std::string> { ".qsxdata.dat" }) << "nothing left beside it";

    // On disk each section is big-endian and scrambled from the seed: its version 12 (0x00 0x0C) lies
    // under the keystream's first two bytes, 0xBB 0xE2, at the start of both sections.
    for (std::size_t section : { std::size_t(0), std::size_t(4096) }) {
        EXPECT_EQ(bytes[section], 0x00 ^ 0xBB) << section;
        EXPECT_EQ(bytes[section + 1], 0x0C ^ 0xE2) << section;
    }

    // Every byte is what the record says and nothing else: compared whole against records built here.
    const auto records = qsx::test::decodeDataFile(bytes);
    QSXData data {};
    data.version = 12;
    QSXSchedule schedule {};
    schedule.version = 12;
    EXPECT_EQ(std::memcmp(&records.data, &data, sizeof data), 0);
    EXPECT_EQ(records.data.bootHow, 0u);
    EXPECT_EQ(records.data.numberOfUsers, 0u);
    EXPECT_EQ(std::memcmp(&records.schedule, &schedule, sizeof schedule), 0);
}

TEST(QSXDataInstall, AnExistingDataFileIsTheMachinesAndStaysAsItIs)
{
    qsx::testing::TempDir root;
    ASSERT_TRUE(root.ok());
    const std::string path = root.path() + "/.qsxdata.dat";
    // Written by an earlier install and since changed by the driver, or cut short: either way it is
    // the machine's own and is left alone.
    for (const std::string& existing : { std::string(kQSXDataFileMinSize, 'x'), std::string("short") }) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << existing; }
        ASSERT_EQ(runInstaller({ root.path() }), 0);
        const auto bytes = fileBytes(path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), existing);
        EXPECT_EQ(names(root.path()), std::vector<std::string> { ".qsxdata.dat" });
    }
}

TEST(QSXDataInstall, WhatTheToolCannotUseIsRefusedWithoutLeavingAnything)
{
    qsx::testing::TempDir dir;
    ASSERT_TRUE(dir.ok());
    { std::ofstream(dir.path() + "/plain") << "a file"; }
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const auto& c : std::vector<Case> {
             { {}, 64 },
             { { "" }, 64 },
             { { dir.path(), dir.path() }, 64 },
             { { dir.path() + "/missing" }, 1 },
             { { dir.path() + "/plain" }, 1 },
         }) {
        const std::string shown = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(runInstaller(c.args), c.status) << shown;
        EXPECT_EQ(names(dir.path()), std::vector<std::string> { "plain" }) << shown;
    }
}

} // namespace
