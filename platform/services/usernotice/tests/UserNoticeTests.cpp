// User notices through the notice center's service: the notice arrives whole (the default button "OK"
// when none was given, the level from the flags' low bits), is logged with its owner, and a session
// without a notice center answers -1 with the reason.
#include "platform/services/usernotice/UserNoticeServer.h"

#include "platform/core/Errors.h"
#include "platform/core/LogCapture.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace qsx;
using namespace qsx::usernotice;

TEST(UserNotice, ShownWholeAndLoggedOrRefusedWithoutACenter)
{
    qsx::testing::RunDirectory run;
    ASSERT_TRUE(run.ok());
    dispatch::ManualExecutor mainQueue;
    ASSERT_TRUE(mainQueue.install());
    EXPECT_EQ(displayNotice(30, kNoteAlertLevel, "Title", "Text"), -1) << "nobody serves notices yet";
    EXPECT_FALSE(lastNoticeError().domain.empty());

    std::mutex mutex;
    std::vector<Notice> shown;
    UserNoticeServer server([&](const Notice& n) {
        std::lock_guard lock(mutex);
        shown.push_back(n);
    });
    ASSERT_TRUE(server.resume());
    CaptureSink capture;
    capture.install();
    std::int32_t first = 1, second = 1;
    std::thread caller([&] {
        first = displayNotice(30, kNoteAlertLevel, "Maintenance", "In 2 minutes.");
        second = displayNotice(0, 0x10 | kCautionAlertLevel, "Other", "Text", "Fine");
    });
    // The notice is handed to the screen on the main queue.
    ASSERT_TRUE(mainQueue.runUntil([&] {
        std::lock_guard lock(mutex);
        return shown.size() == 2;
    }));
    caller.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(shown[0].header, "Maintenance");
    EXPECT_EQ(shown[0].message, "In 2 minutes.");
    EXPECT_EQ(shown[0].timeout, 30);
    EXPECT_EQ(shown[0].defaultButton, "OK");
    EXPECT_EQ(shown[1].level, kCautionAlertLevel);
    EXPECT_EQ(shown[1].defaultButton, "Fine");
    const auto lines = capture.messages({ .subsystem = "com.qsx.platform.usernotice" });
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": Maintenance: In 2 minutes. (level note, time-out 30 s, button OK)"), std::string::npos)
        << lines[0];
}
