// The agent's window on the offscreen platform, driven by the Qt driver of the main queue: what a person
// types and clicks reaches authd's link as the answer.
#include "platform/tools/agent/AgentDialog.h"
#include "platform/tools/agent/AgentPresenter.h"
#include "platform/tools/agent/tests/FakeAgentLink.h"

#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace qsx::authorization::test {
namespace {

// Upper bound in milliseconds for each wait on the event loop. QTest::qWaitFor returns as soon as
// its condition holds, so only a failing run takes this long.
constexpr int kHangGuardMs = 30000;

TEST(AgentDialogTest, OkAnswersWithWhatWasTypedAndEveryWayOutCancels)
{
    // QApplication keeps references to argc and argv, so both must outlive it; static storage does
    // that, and the name is a writable array because argv takes char*.
    static int argc = 1;
    static char name[] = "AgentDialogTests";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    dispatch::QtMainQueueDriver driver;
    ASSERT_TRUE(driver.install());

    // Declared first so that it goes last: the presenter's end releases its waiting threads.
    std::unique_ptr<FakeAgentLink> link;
    AgentPresenter presenter("ada");
    AgentDialog dialog(presenter);
    link = std::make_unique<FakeAgentLink>(presenter.agent());
    EXPECT_FALSE(dialog.isVisible());

    // Every case goes through the same round of ask, type and leave, and differs only in how the
    // person leaves the window. A cancelled case types credentials too, but only its cancelled
    // flag is checked.
    struct Case {
        const char* name;
        std::function<void(AgentDialog&)> answer;
        bool cancelled;
    } cases[] = {
        { "OK button", [](AgentDialog& d) { QTest::mouseClick(d.okButton(), Qt::LeftButton); }, false },
        { "Return in the password field", [](AgentDialog& d) { QTest::keyClick(d.passwordField(), Qt::Key_Return); }, false },
        { "Cancel button", [](AgentDialog& d) { QTest::mouseClick(d.cancelButton(), Qt::LeftButton); }, true },
        { "Escape", [](AgentDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, true },
        { "closing the window", [](AgentDialog& d) { d.close(); }, true },
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ask runs on a thread of the link, and the request reaches the presenter through the
        // main queue. The dialog can therefore appear only while qWaitFor below runs the event
        // loop.
        link->ask(request(++id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isVisible(); }, kHangGuardMs));
        EXPECT_EQ(dialog.promptLabel()->text(), "An installer wants to make changes.");
        EXPECT_TRUE(dialog.rightLabel()->text().contains("system.preferences"));
        EXPECT_EQ(dialog.userField()->text(), "ada");
        // This matters from the second case on, when "s3cret" was typed into the same dialog a
        // round earlier.
        EXPECT_TRUE(dialog.passwordField()->text().isEmpty()) << "the last password is still there";
        EXPECT_EQ(dialog.passwordField()->echoMode(), QLineEdit::Password);

        dialog.userField()->clear();
        QTest::keyClicks(dialog.userField(), "grace");
        QTest::keyClicks(dialog.passwordField(), "s3cret");
        c.answer(dialog);

        // Blocks the GUI thread without running its event loop, so the answer must not depend on
        // another main-queue block after c.answer() returns.
        auto answer = link->waitForAnswer(id);
        // A cancel is an answer as well: the inner optional holds a value with cancelled set,
        // while an empty one would mean that the agent went away.
        ASSERT_TRUE(answer.has_value() && answer->has_value());
        EXPECT_EQ((*answer)->cancelled, c.cancelled);
        if (!c.cancelled) {
            EXPECT_EQ((*answer)->user, "grace");
            EXPECT_EQ((*answer)->password, "s3cret");
        }
        EXPECT_FALSE(dialog.isVisible()) << "the window stays up with nothing to ask";
    }

    // With a second request waiting the window stays for it, fresh.
    link->ask(request(++id));
    // Each ask has its own thread, so the first must be queued before the second starts, or the
    // two could arrive in either order. After five cases the ids are 6 and 7, and 6 has to be the
    // one shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.waitingCount() == 1; }, kHangGuardMs));
    link->ask(request(++id, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return presenter.waitingCount() == 2; }, kHangGuardMs));
    QTest::keyClicks(dialog.passwordField(), "wrong");
    QTest::mouseClick(dialog.okButton(), Qt::LeftButton);
    // Here id is already 7, so id - 1 picks the answer to request 6.
    ASSERT_TRUE(link->waitForAnswer(id - 1).has_value());
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(presenter.current().id, id);
    EXPECT_TRUE(dialog.passwordField()->text().isEmpty());
    EXPECT_FALSE(dialog.messageLabel()->text().isEmpty()) << "a second attempt says why it asks again";
    QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    auto last = link->waitForAnswer(id);
    ASSERT_TRUE(last.has_value() && last->has_value());
    EXPECT_TRUE((*last)->cancelled);
}

} // namespace
} // namespace qsx::authorization::test
