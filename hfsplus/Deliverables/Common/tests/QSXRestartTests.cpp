// The restart request goes to platformd's machine control, served here on a machine that only records
// what it is asked, and the caller never waits for the restart; the boot volume's free space, and 0
// when it cannot be read.
#include "QSXRestart.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/launchd/LaunchdControl.h"
#include "platform/services/launchd/LaunchdServer.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace {

using namespace qsx;

// A machine whose restarts wait until released, counting them.
class HeldMachine final : public launchd::ControlledMachine {
public:
    std::int64_t generation() const override { return 1; }
    Dictionary status() const override { return {}; }
    Result<void> restart() override
    {
        std::unique_lock lock(m_mutex);
        ++m_restarts;
        m_changed.wait(lock, [&] { return m_released; });
        return {};
    }
    void shutdown() override { }

    int restarts() const
    {
        std::lock_guard lock(m_mutex);
        return m_restarts;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_restarts = 0;
    bool m_released = false;
};

TEST(RestartMachine, AsksPlatformdOnceAndReturnsBeforeTheMachineRestarts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the console restart is root's or the console user's";
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    auto machine = std::make_shared<HeldMachine>();
    launchd::LaunchdServer server(std::make_shared<launchd::ControlHost>(machine));
    ASSERT_TRUE(server.resume());

    // The machine cannot finish its restart until released, so returning here shows nobody waited.
    RestartMachine();
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return machine->restarts() == 1; }));
    machine->release();
    EXPECT_EQ(machine->restarts(), 1);
}

TEST(RestartMachine, WithoutPlatformdReturnsAndSaysNothing)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    ::testing::internal::CaptureStdout();
    RestartMachine();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(GetFreeSpaceOnBootVolume, IsTheBootVolumesAvailableBytesOrZero)
{
    qsx::testing::MachineRoot root;
    ASSERT_TRUE(root.ok());
    // The machine's "/" is a volume of its own, whose free space the test decides.
    files::setMountedVolumes([] { return Result<std::vector<std::string>>(std::vector<std::string> { "/" }); });
    constexpr std::uint64_t kFree = 123'456'789'012;
    files::setFreeSpaceForTesting("/", kFree);
    EXPECT_EQ(GetFreeSpaceOnBootVolume(), kFree);
    files::setFreeSpaceForTesting("/", std::nullopt);

    // A root that is gone, and no machine at all: nothing can be read.
    ASSERT_TRUE(PathMapper::setRoot(root.path() + "/gone"));
    EXPECT_EQ(GetFreeSpaceOnBootVolume(), 0u);
    PathMapper::reset();
    qsx::testing::ScopedEnv noRoot("QSX_ROOT", "");
    ::unsetenv("QSX_ROOT");
    EXPECT_EQ(GetFreeSpaceOnBootVolume(), 0u);
    files::setMountedVolumes({});
}

} // namespace
