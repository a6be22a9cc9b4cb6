#include "tests/E2ETemplateRuns.h"

#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qsx::test {
namespace {

// The pid of a process that has ended.
pid_t endedPid()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Two runs on one build tree: the setup of one clears what ended runs left, never a live run's
// template, nor anything that is not a run's.
TEST(E2ETemplateRuns, SetupRemovesOnlyTheTemplatesOfEndedRuns)
{
    qsx::testing::TempDir base;
    ASSERT_TRUE(base.ok());
    const std::string thisRun = templateOfThisRun(base.path());
    const std::string otherLiveRun = templateOfRun(base.path(), ::getpid());
    const std::string endedRun = templateOfRun(base.path(), endedPid());
    const std::string foreign = base.path() + "/run-notapid";
    ASSERT_NE(thisRun, otherLiveRun);
    for (const auto& dir : { thisRun, otherLiveRun, endedRun, foreign })
        ASSERT_TRUE(fs::create_directories(dir + "/System")) << dir;

    removeTemplatesOfEndedRuns(base.path());

    EXPECT_TRUE(fs::exists(thisRun + "/System"));
    EXPECT_TRUE(fs::exists(otherLiveRun + "/System"));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_FALSE(fs::exists(endedRun));
}

} // namespace
} // namespace qsx::test
