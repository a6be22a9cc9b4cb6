// Starting the administration application (by path, then by name).
#include "hfsplus/legacy-agent/core/LaunchControl.h"

#include "platform/core/LogCapture.h"
#include "platform/services/workspace/WorkspaceHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::agent;

namespace {

class LaunchControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        workspace::setBackend(host);
        host->setLauncher([this](const workspace::Application& a, const workspace::LaunchCaller&) -> Result<pid_t> {
            launched.push_back(a.path);
            return 77;
        });
    }
    void TearDown() override { workspace::setBackend(nullptr); }
    std::shared_ptr<workspace::WorkspaceHost> host = std::make_shared<workspace::WorkspaceHost>();
    std::vector<std::string> launched;
};

} // namespace

TEST_F(LaunchControlTest, ByPathThenByNameThenLogged)
{
    // Installed where it belongs: every call launches it again (the running one comes forward).
    ASSERT_TRUE(workspace::registerApplication({ kControlApplicationPath, "com.tessaril.QSXControl", "QSXControl" }));
    EXPECT_TRUE(LaunchQSXControl());
    EXPECT_TRUE(LaunchQSXControl());
    EXPECT_EQ(launched, (std::vector<std::string> { kControlApplicationPath, kControlApplicationPath }));

    // Moved: found by its name.
    launched.clear();
    EXPECT_TRUE(LaunchQSXControl("/Applications/Old/QSXControl.app"));
    EXPECT_EQ(launched, (std::vector<std::string> { kControlApplicationPath }));

    // Nowhere: a log line with the full path.
    CaptureSink capture;
    capture.install();
    EXPECT_FALSE(LaunchQSXControl("/Applications/Tessaril/Missing.app"));
    EXPECT_EQ(capture.messages({ .subsystem = "com.tessaril.QuiescorAgent" }),
        (std::vector<std::string> { "Could not open /Applications/Tessaril/Missing.app" }));
}
