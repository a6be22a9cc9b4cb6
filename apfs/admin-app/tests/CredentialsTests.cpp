// The credential of a state-changing request, against an in-process authd whose console agent is
// scripted: the logged-in product password skips authorization, a granted right gives a form that
// another process (the daemon) can check, a cancel is told apart from a failure.
#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "platform/core/Errors.h"

#include "FakeServices.h"

#include <gtest/gtest.h>

#include <thread>

namespace qsx::app {
namespace {

using authorization::AgentAnswer;
// Two rights are needed so that a form granted for one can be shown to be refused for the other.
constexpr const char* kThawRight = "com.tessaril.apfs.quiescor.thaw";
constexpr const char* kPasswordRight = "com.tessaril.apfs.quiescor.password";

// Adds a second client of the same authd, connected under another process id, so a form made on
// the application's side can be checked as the daemon would check it.
class CredentialsTest : public testing::AppFixture {
protected:
    void SetUp() override
    {
        testing::AppFixture::SetUp();
        // A fatal failure in the base SetUp() returns only from that function, so it is tested
        // here before authHost is used.
        ASSERT_FALSE(HasFatalFailure());
        // The daemon's rights, as it defines them (root writes the database).
        daemon = authHost->connect({ 0, ::getpid() + 1, std::nullopt });
        for (const char* right : { kThawRight, kPasswordRight }) {
            defineRight(right);
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    void TearDown() override
    {
        // The connection was made through the fixture's authHost, so it is dropped before the base
        // class takes its services down.
        daemon.reset();
        testing::AppFixture::TearDown();
    }

    // Whether quiescord, in its own process, would accept `form` for `right` (no prompt there).
    OSStatus daemonCheck(const Data& form, const char* right)
    {
        authorization::Handle handle = 0;
        // A form that cannot be turned into a handle returns its own status, and there is then no
        // handle to free.
        if (OSStatus s = daemon->createFromExternalForm(form, &handle); s != errAuthorizationSuccess)
            return s;
        // The status is kept in a variable so that the handle can be freed whether or not the
        // right was given.
        const OSStatus status = daemon->copyRights(handle, { AuthorizationItem { right, {}, 0 } }, {},
            kAuthorizationFlagExtendRights | kAuthorizationFlagInteractionAllowed, nullptr);
        daemon->free(handle, kAuthorizationFlagDefaults);
        return status;
    }

    std::shared_ptr<authorization::AuthorizationBackend> daemon;
};

TEST_F(CredentialsTest, LoggedInPasswordIsSentWithoutAskingAnyone)
{
    // With a product password stored, chooseCredential returns it and never reaches the agent, as
    // the request count of 0 shows. Compare ObtainFormNeverUsesTheLoggedInPassword, which starts
    // from the same state.
    QSLoggedInPassword::currentPassword().set("secret", "Lab");
    auto chosen = chooseCredential(*context.authorization, kThawRight, "__APPNAME__ is trying to thaw a volume.");
    ASSERT_TRUE(std::holds_alternative<Credential>(chosen));
    const auto& credential = std::get<Credential>(chosen);
    EXPECT_EQ(credential.password, "secret");
    EXPECT_FALSE(credential.form);
    EXPECT_EQ(agent->requestCount(), 0u);
}

// With no stored password the credential carries a form and no password. The form is then replayed
// through the daemon's connection, where it holds for the thaw right and fails for the password
// right.
TEST_F(CredentialsTest, GrantedRightGivesAFormTheDaemonAcceptsForThatRightOnly)
{
    auto chosen = chooseCredential(*context.authorization, kThawRight, "__APPNAME__ is trying to thaw a volume.");
    ASSERT_TRUE(std::holds_alternative<Credential>(chosen));
    const auto& credential = std::get<Credential>(chosen);
    EXPECT_FALSE(credential.password);
    ASSERT_TRUE(credential.form);
    EXPECT_EQ(credential.form->size(), kAuthorizationExternalFormLength);

    ASSERT_EQ(agent->requestCount(), 1u);
    const auto request = agent->requests().at(0);
    EXPECT_EQ(request.right, kThawRight);
    EXPECT_EQ(request.prompt, "__APPNAME__ is trying to thaw a volume.");

    EXPECT_EQ(daemonCheck(*credential.form, kThawRight), errAuthorizationSuccess);
    EXPECT_NE(daemonCheck(*credential.form, kPasswordRight), errAuthorizationSuccess);
}

// Three calls but two questions: the second call reuses what the first obtained on the same
// authorization, although its prompt text differs, and the third asks again because it uses a new
// object.
TEST_F(CredentialsTest, RightIsKeptOnTheWindowsAuthorizationForItsTimeout)
{
    ASSERT_TRUE(std::holds_alternative<Credential>(chooseCredential(*context.authorization, kThawRight, "first")));
    ASSERT_TRUE(std::holds_alternative<Credential>(chooseCredential(*context.authorization, kThawRight, "second")));
    EXPECT_EQ(agent->requestCount(), 1u);
    // Another authorization object has nothing yet.
    SFAuthorization other;
    ASSERT_TRUE(std::holds_alternative<Credential>(chooseCredential(other, kThawRight, "third")));
    EXPECT_EQ(agent->requestCount(), 2u);
}

// In the last row bob's answer does not give the right, so the agent is asked again and the cancel
// ends the request. The result is therefore a cancel, not a refusal: what ended the request
// decides, not what went before.
TEST_F(CredentialsTest, FailuresToObtainTellACancelFromARefusal)
{
    const struct {
        const char* name;
        std::vector<AgentAnswer> answers;
        bool cancelled;
        OSStatus status;
    } cases[] = {
        { "cancel", { AgentAnswer::cancel() }, true, errAuthorizationCanceled },
        { "wrong three times", { AgentAnswer::credentials("ada", "no"), AgentAnswer::credentials("ada", "no"), AgentAnswer::credentials("ada", "no") },
            false, errAuthorizationDenied },
        { "not an administrator", { AgentAnswer::credentials("bob", "bob-pw"), AgentAnswer::cancel() }, true, errAuthorizationCanceled },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& answer : c.answers)
            agent->script(answer);
        // A new object for each case, so that nothing obtained earlier can answer the request.
        SFAuthorization authorization;
        logs.clear();
        auto chosen = chooseCredential(authorization, kPasswordRight, "__APPNAME__ is trying to add a password.");
        ASSERT_TRUE(std::holds_alternative<CredentialFailure>(chosen));
        const auto& failure = std::get<CredentialFailure>(chosen);
        EXPECT_EQ(failure.kind, CredentialFailure::Kind::ObtainFailed);
        EXPECT_EQ(failure.cancelled, c.cancelled);
        EXPECT_EQ(failure.status, c.status);
        EXPECT_TRUE(isError(failure.error, kOSStatusErrorDomain, c.status));
        // The choice itself logs nothing: the caller decides.
        CaptureSink::Filter errors;
        errors.level = LogLevel::Error;
        errors.subsystem = "";
        EXPECT_TRUE(logs.messages(errors).empty());
    }
}

TEST_F(CredentialsTest, ObtainFormNeverUsesTheLoggedInPassword)
{
    QSLoggedInPassword::currentPassword().set("secret", "Lab");
    auto chosen = obtainForm(*context.authorization, kThawRight, "__APPNAME__ is trying to uninstall Quiescor.");
    ASSERT_TRUE(std::holds_alternative<Credential>(chosen));
    // The stored password is passed over even though it is set: the credential has only a form,
    // and the agent was asked once.
    EXPECT_FALSE(std::get<Credential>(chosen).password);
    EXPECT_TRUE(std::get<Credential>(chosen).form);
    EXPECT_EQ(agent->requestCount(), 1u);
}

TEST_F(CredentialsTest, AsynchronousObtainAnswersOffTheCallersThread)
{
    // The callback writes status and thread from another thread while this one polls, so both are
    // guarded by the mutex. They are captured by reference and must outlive the callback.
    std::mutex mutex;
    std::optional<OSStatus> status;
    std::thread::id thread;
    context.authorization->obtainWithRightAsync("com.tessaril.apfs.quiescor.login", kObtainFlags,
        "__APPNAME__ requires you to login.", [&](OSStatus s) {
            std::lock_guard lock(mutex);
            status = s;
            thread = std::this_thread::get_id();
        });
    // The lock is taken afresh for each poll and released at its end; held across the whole wait,
    // it would keep the callback from ever storing its result.
    ASSERT_TRUE(qsx::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return status.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(*status, errAuthorizationSuccess);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(agent->requests().at(0).prompt, "__APPNAME__ requires you to login.");
}

// Looks for a password without a description while another thread keeps replacing the pair. A
// mixed pair such as p5 with d6 is not counted, since the two are read by separate calls.
TEST(LoggedInPasswordTest, ReadersNeverSeeAPasswordWithoutItsDescription)
{
    auto& current = QSLoggedInPassword::currentPassword();
    // Starts from empty, the only state in which a description can be missing; after the first
    // set() both are present until the reader has been joined.
    current.resetForTesting();
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (!stop) {
            // The password must be read first. In the other order the description could be read
            // before the first set() and the password after it, and a correct writer would be
            // counted as torn.
            auto p = current.password();
            auto d = current.passwordDescription();
            // Set together as (pN, dN): a reader may see an older pair but never a password alone.
            if (p && !d)
                ++torn;
        }
    });
    for (int i = 0; i < 2000; ++i)
        current.set("p" + std::to_string(i), "d" + std::to_string(i));
    stop = true;
    // Joined before the count is read and before the reset below, which would otherwise empty the
    // pair under the running reader.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(current.password(), "p1999");
    EXPECT_EQ(current.passwordDescription(), "d1999");
    // The object is shared by the whole process and this test has no fixture, so it clears the
    // password itself.
    current.resetForTesting();
}

} // namespace
} // namespace qsx::app
