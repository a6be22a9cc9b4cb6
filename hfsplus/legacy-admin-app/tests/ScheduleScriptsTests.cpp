// The Scripts folder as the schedule editor reads it: which files are listed, which may run as root,
// and that a computer without a driver counts as frozen (nothing may change the folder then).
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/ScheduleScripts.h"

#include "QSXPrivilegeCommand.h"

#include "platform/core/PathMapper.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

TEST(ScheduleScripts, OnlyRootWheelAnd0755MayRun)
{
    struct Case {
        std::uint32_t uid, gid, mode;
        bool usable;
    } cases[] = {
        { 0, 0, 0755, true },
        { 0, 0, 0775, false },
        { 0, 0, 0700, false },
        { 0, 0, 04755, false },
        { 501, 0, 0755, false },
        { 0, 20, 0755, false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(isUsableScript(c.uid, c.gid, c.mode), c.usable) << c.uid << " " << c.gid << " " << std::oct << c.mode;
}

TEST(ScheduleScripts, TheFolderListsItsPlainVisibleFilesWithTheirStates)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the scripts must belong to root";
    qsx::testing::TempDir root;
    ASSERT_TRUE(PathMapper::setRoot(root.path()).ok());
    const std::string folder = root.path() + kQSXScriptsFolderPath;
    std::filesystem::create_directories(folder + "/folder.sh");
    for (const char* name : { "good.sh", "loose.sh", ".hidden.sh" })
        std::ofstream(folder + "/" + name) << "#!/bin/sh\n";
    // Raw calls: the test lays the files out on the host as the daemon would have left them.
    ::chmod((folder + "/good.sh").c_str(), 0755);
    ::chmod((folder + "/loose.sh").c_str(), 0775);
    ::chown((folder + "/good.sh").c_str(), 0, 0);
    ::chown((folder + "/loose.sh").c_str(), 0, 0);

    auto driver = std::make_shared<FakeDriver>();
    driver->frozen = false;
    auto scripts = makeDaemonScriptServices(driver);
    const auto listed = scripts->scripts();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "good.sh");
    EXPECT_TRUE(listed[0].usable);
    EXPECT_EQ(listed[1].name, "loose.sh");
    EXPECT_FALSE(listed[1].usable);
    EXPECT_TRUE(scripts->isFile(std::string(kQSXScriptsFolderPath) + "/good.sh"));
    EXPECT_FALSE(scripts->isFile(std::string(kQSXScriptsFolderPath) + "/folder.sh"));
    EXPECT_FALSE(scripts->frozen());
    std::string error;
    EXPECT_FALSE(scripts->reveal("gone.sh", &error));
    EXPECT_FALSE(error.empty());

    driver->master.reset(); // no driver found
    EXPECT_TRUE(scripts->frozen());
    PathMapper::reset();
}
