// The agent's presenter without widgets: the main queue runs under a ManualExecutor on the test thread,
// and a fake link asks from threads of its own, as authd's link does.
#include "platform/tools/agent/AgentPresenter.h"
#include "platform/tools/agent/tests/FakeAgentLink.h"

#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace qsx::authorization::test {
namespace {

// Gives each test a presenter whose main queue moves only when the test runs the executor, so a
// test decides when a posted request arrives.
class AgentPresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the presenter and the link, so that the first ask already finds a main
        // queue driven by this thread.
        ASSERT_TRUE(executor.install());
        presenter = std::make_unique<AgentPresenter>("ada");
        // The lambda captures the fixture without a context object; that holds because TearDown()
        // destroys the presenter while the fixture still exists.
        QObject::connect(presenter.get(), &AgentPresenter::requestChanged, [this] { ++changes; });
        link = std::make_unique<FakeAgentLink>(presenter->agent());
    }
    void TearDown() override
    {
        presenter.reset(); // ends the asks still waiting, so the link's threads can be joined
        link.reset();
        // Runs last because the joined threads can post nothing more; blocks they left behind are
        // run here and must cope with the presenter being gone.
        executor.runUntilIdle();
    }
    // Runs main-queue blocks until at least n requests are in the presenter. An ask only starts a
    // thread, so without this a test could look at the presenter before the request is there.
    bool waitUntilWaiting(std::size_t n)
    {
        return executor.runUntil([&] { return presenter->waitingCount() >= n; });
    }

    // Members are destroyed in reverse order, which would join the link's threads before the
    // presenter releases them. TearDown() resets the two explicitly in the order that cannot hang.
    dispatch::ManualExecutor executor;
    std::unique_ptr<AgentPresenter> presenter;
    std::unique_ptr<FakeAgentLink> link;
    int changes = 0;
};

TEST_F(AgentPresenterTest, ShowsRequestsOneAtATimeInArrivalOrderAndAnswersEach)
{
    link->ask(request(1));
    // Waiting here before the next ask fixes the arrival order, since the two asks come from
    // separate threads.
    ASSERT_TRUE(waitUntilWaiting(1));
    link->ask(request(2, 2));
    ASSERT_TRUE(waitUntilWaiting(2));

    // The count goes to 1 when request 1 is shown, stays there while request 2 queues behind it,
    // becomes 2 when the submit brings up request 2, and 3 when the cancel leaves none.
    EXPECT_EQ(changes, 1) << "a second waiting request replaced the one shown";
    EXPECT_EQ(presenter->current().id, 1u);
    EXPECT_EQ(presenter->promptText(), "An installer wants to make changes.");
    EXPECT_EQ(presenter->rightName(), "system.preferences");
    EXPECT_EQ(presenter->sessionUser(), "ada");
    EXPECT_TRUE(presenter->message().isEmpty());
    EXPECT_FALSE(link->answered(1));

    ASSERT_TRUE(presenter->submit("ada", "correct horse"));
    auto first = link->waitForAnswer(1);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    EXPECT_FALSE((*first)->cancelled);
    EXPECT_EQ((*first)->user, "ada");
    EXPECT_EQ((*first)->password, "correct horse");

    EXPECT_EQ(changes, 2);
    ASSERT_TRUE(presenter->hasRequest());
    EXPECT_EQ(presenter->current().id, 2u);
    EXPECT_FALSE(presenter->message().isEmpty()) << "a second attempt says why it asks again";
    EXPECT_FALSE(link->answered(2));

    ASSERT_TRUE(presenter->cancel());
    auto second = link->waitForAnswer(2);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(second->has_value());
    EXPECT_TRUE((*second)->cancelled);
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(presenter->hasRequest());
    EXPECT_TRUE(presenter->message().isEmpty());
    EXPECT_FALSE(presenter->submit("ada", "x"));
    EXPECT_FALSE(presenter->cancel());
}

TEST_F(AgentPresenterTest, CredentialsLongerThanAuthdTakesAreRefusedAndTheRequestStays)
{
    const QString eAcute = QString::fromUtf8("\xC3\xA9"); // two bytes of UTF-8
    // The limit counts UTF-8 bytes and not characters: 512 characters of two bytes make 1024 and
    // pass, while 513 make 1026 and are refused, although 513 characters alone would be well below
    // it.
    struct Case {
        const char* name;
        QString user;
        QString password;
        bool accepted;
    } cases[] = {
        { "both at the limit", QString(1024, 'u'), QString(1024, 'p'), true },
        { "name one byte over", QString(1025, 'u'), "p", false },
        { "password one byte over", "u", QString(1025, 'p'), false },
        { "512 two-byte characters", eAcute.repeated(512), "p", true },
        { "513 two-byte characters", "u", eAcute.repeated(513), false },
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->ask(request(++id));
        ASSERT_TRUE(waitUntilWaiting(1));
        ASSERT_EQ(presenter->current().id, id);
        EXPECT_EQ(presenter->submit(c.user, c.password), c.accepted);
        if (c.accepted) {
            auto answer = link->waitForAnswer(id);
            ASSERT_TRUE(answer.has_value() && answer->has_value());
            EXPECT_EQ((*answer)->user, c.user.toStdString());
            EXPECT_EQ((*answer)->password, c.password.toStdString());
            continue;
        }
        EXPECT_EQ(presenter->current().id, id);
        EXPECT_FALSE(presenter->message().isEmpty());
        EXPECT_FALSE(link->answered(id));
        // The refused request is still current, so it is cancelled to leave the queue empty.
        // Otherwise the next case's wait for one request would be met by this old one.
        ASSERT_TRUE(presenter->cancel());
        auto answer = link->waitForAnswer(id);
        ASSERT_TRUE(answer.has_value() && answer->has_value());
        EXPECT_TRUE((*answer)->cancelled);
    }
}

TEST_F(AgentPresenterTest, DestroyingThePresenterEndsEveryAskWithNoAnswer)
{
    // Keeps the agent alive on its own, so that it can still be asked once the presenter is
    // destroyed.
    auto agent = presenter->agent();
    link->ask(request(1));
    ASSERT_TRUE(waitUntilWaiting(1));
    link->ask(request(2));
    ASSERT_TRUE(waitUntilWaiting(2));
    link->ask(request(3)); // may still be on its way to the main queue

    // The executor does not run between this and the checks below, so the answers have to come
    // without help from the main queue.
    presenter.reset();
    for (std::uint64_t id : { 1u, 2u, 3u }) {
        SCOPED_TRACE(id);
        auto answer = link->waitForAnswer(id);
        ASSERT_TRUE(answer.has_value()) << "the ask still waits for a presenter that is gone";
        EXPECT_FALSE(answer->has_value());
    }
    EXPECT_FALSE(agent->ask(request(4)).has_value());
    executor.runUntilIdle(); // what was on its way finds nobody
}

TEST_F(AgentPresenterTest, AskOnTheMainQueueAnswersNothingInsteadOfWaitingForItself)
{
    auto agent = presenter->agent();
    // The outer optional tells whether the block has run, the inner one is what ask() returned.
    std::optional<std::optional<AgentAnswer>> result;
    // Calls the agent directly, because the link would move the ask to another thread and miss the
    // case.
    dispatch::Queue::main().async([&] { result = agent->ask(request(1)); });
    ASSERT_TRUE(executor.runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(presenter->hasRequest());
}

} // namespace
} // namespace qsx::authorization::test
