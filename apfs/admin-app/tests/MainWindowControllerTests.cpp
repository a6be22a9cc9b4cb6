// The main window's close check against a scripted quiescord. The test thread is the main thread and
// the checks run without draining the main queue: a status reply routed through the main queue would
// never arrive while the check waits for it.
#include "FakeServices.h"

#include "apfs/admin-app/core/MainWindowController.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::RecordedPrompt;

class MainWindowControllerTest : public testing::AppFixture {
protected:
    MainWindowController& controller()
    {
        if (!m_controller)
            m_controller = std::make_unique<MainWindowController>(prompter, system);
        return *m_controller;
    }

    // Runs the check; how often the window was told to close afterwards is in `closes`.
    bool check() { return controller().windowShouldClose([this] { ++closes; }); }

    int closes = 0;

private:
    std::unique_ptr<MainWindowController> m_controller;
};

TEST_F(MainWindowControllerTest, APendingChangeAsksForARestartBeforeTheWindowCloses)
{
    struct Row {
        std::int64_t status;
        const char* button;
        int restarts;
    };
    const Row rows[] = { { 5, "Restart Now", 1 }, { 5, "Later", 0 }, { 7, "Restart Now", 1 }, { 7, "Later", 0 } };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.button);
        MainWindowController rowController(prompter, system);
        prompter.clear();
        system.restarts = 0;
        int rowCloses = 0;
        quiescord->reply<StatusMethod>(row.status, Err());

        EXPECT_FALSE(rowController.windowShouldClose([&] { ++rowCloses; })) << "the window waits for the answer";
        auto alert = prompter.pending();
        ASSERT_TRUE(alert);
        ASSERT_EQ(alert->kind, RecordedPrompt::Kind::Alert);
        EXPECT_EQ(alert->modality, Modality::Sheet);
        EXPECT_EQ(alert->alert.style, AlertStyle::Critical);
        EXPECT_EQ(alert->alert.message, "Restart required.");
        EXPECT_EQ(alert->alert.informativeText, "The computer needs to be restarted to thaw the volumes.");
        EXPECT_EQ(alert->buttons(), (std::vector<std::string> { "Restart Now", "Later" }));
        EXPECT_EQ(rowCloses, 0);

        ASSERT_TRUE(prompter.chooseButton(row.button));
        EXPECT_EQ(system.restarts, row.restarts);
        EXPECT_EQ(rowCloses, 1) << "the window closes whatever the answer";
        EXPECT_FALSE(rowController.closeCheckPending());
    }
}

TEST_F(MainWindowControllerTest, OtherStatesCloseAtOnce)
{
    for (std::int64_t status : { 0, 1, 3 }) {
        SCOPED_TRACE(status);
        quiescord->reply<StatusMethod>(status, Err());
        closes = 0;
        EXPECT_TRUE(check());
        EXPECT_EQ(closes, 0) << "an immediate close is the answer, not a later call";
    }
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(system.restarts, 0);
    EXPECT_FALSE(logged(LogLevel::Error, "Error getting thawed state"));
    // One new connection per check, each gone once it answered.
    EXPECT_EQ(quiescord->calls().size(), 3u);
    EXPECT_TRUE(runUntil([&] { return quiescord->connectionCount() == 0; }));
}

TEST_F(MainWindowControllerTest, AStatusErrorIsLoggedAndTheWindowCloses)
{
    quiescord->reply<StatusMethod>(std::int64_t { 0 }, Err(ErrorObject { kQSXPreferenceErrorDomain, 3111, {} }));
    EXPECT_TRUE(check());
    EXPECT_TRUE(logged(LogLevel::Error, "Error getting thawed state: (3111) "));
    EXPECT_EQ(prompter.count(), 0u);
}

TEST_F(MainWindowControllerTest, AnAbsentOrSilentDaemonNeverKeepsTheWindowOpen)
{
    // Nobody listening: the connection's error, logged.
    quiescord.reset();
    EXPECT_TRUE(check());
    EXPECT_EQ(loggedCount(LogLevel::Error, "Error getting thawed state: (4099) "), 1u);

    // A daemon that takes the request and never answers: the check gives up after its limit.
    quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(), kXpcConnectionPrivileged);
    quiescord->neverReply<StatusMethod>();
    controller().setCloseCheckTimeLimitForTesting(std::chrono::milliseconds(200));
    EXPECT_TRUE(check());
    EXPECT_TRUE(logged(LogLevel::Error, "Error getting thawed state: (60) "));
    EXPECT_EQ(prompter.count(), 0u);
    EXPECT_EQ(system.restarts, 0);
}

TEST_F(MainWindowControllerTest, ACloseWhileTheQuestionIsUpAsksNothingMore)
{
    quiescord->reply<StatusMethod>(std::int64_t { 7 }, Err());
    EXPECT_FALSE(check());
    EXPECT_FALSE(check());
    EXPECT_EQ(prompter.count(), 1u);
    EXPECT_EQ(quiescord->calls().size(), 1u);
    ASSERT_TRUE(prompter.chooseButton("Later"));
    EXPECT_EQ(closes, 1);
}

} // namespace
} // namespace qsx::app
