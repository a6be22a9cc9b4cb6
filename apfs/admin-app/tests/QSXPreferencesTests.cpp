// The product-password facade against a scripted quiescord: which variant each credential sends, what
// a completion gets when the daemon cannot be reached, the log lines of failed replies, and the thread
// completions run on.
#include "apfs/admin-app/core/QSXPreferences.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Errors.h"

#include "FakeServices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qsx::app {
namespace {

using namespace daemonproto;

// What a completion was called with, from whichever thread.
template <typename... T>
class Completion {
public:
    // Runs on the thread that delivers the reply while the test's thread polls. Count, values and
    // thread change under one lock, so whoever sees the count rise also finds the values. A second
    // call overwrites the values; only the count gives it away.
    void operator()(T... values)
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_values = std::tuple<T...>(std::move(values)...);
        m_thread = std::this_thread::get_id();
    }
    // The handler holds a plain pointer to this object, so the Completion must outlive every call
    // the request can still make.
    auto handler() { return [this](T... values) { (*this)(std::move(values)...); }; }
    // The lock is taken for each look and released in between, so a completion can get in. It
    // returns after the first call and says nothing about later ones; for those, settle first and
    // read count().
    bool wait() const
    {
        return qsx::testing::waitUntil([this] {
            std::lock_guard lock(m_mutex);
            return m_count > 0;
        });
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // Call only after wait() has succeeded: before the first completion the optional is empty and
    // must not be dereferenced.
    std::tuple<T...> values() const
    {
        std::lock_guard lock(m_mutex);
        return *m_values;
    }
    // A default id, equal to no running thread, until the first call.
    std::thread::id thread() const
    {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    mutable std::mutex m_mutex;
    int m_count = 0;
    // Optional because there is nothing to hold before the first call.
    std::optional<std::tuple<T...>> m_values;
    std::thread::id m_thread;
};

using ErrorCompletion = Completion<std::optional<ErrorObject>>;

class QSXPreferencesTest : public testing::AppFixture {
protected:
    // Lets every reply and connection end settle, then checks that each completion ran once.
    void settle() { ASSERT_TRUE(drain()); }
};

TEST_F(QSXPreferencesTest, CredentialDecidesTheVariantOrNothingIsSent)
{
    // Stands for an authorization's external form. Its 32 equal bytes cannot be mistaken for the
    // password when the sent arguments are compared.
    const Data form(32, 0xab);
    // The four ways to give or leave out the two credentials. With both given the password wins
    // and the form is not sent.
    const struct {
        std::optional<std::string> password;
        std::optional<Data> form;
        const char* variant; // which of the pair is sent; nullptr: nothing, 3107
    } credentials[] = {
        { "secret", form, "password" },
        { "secret", std::nullopt, "password" },
        { std::nullopt, form, "authorization" },
        { std::nullopt, std::nullopt, nullptr },
    };
    // The three operations differ only in selectors, call and argument layout, so one loop can
    // check them all.
    struct Operation {
        const char* name;
        const char* passwordSelector;
        const char* authorizationSelector;
        std::function<void(QSXPreferences&, const std::optional<Data>&, const std::optional<std::string>&, QSXPreferences::ErrorDone)> call;
        std::size_t credentialIndex; // where the credential is among the arguments
    };
    // The credential comes last among the sent arguments: add sends "new", "Lab" and then the
    // credential, so index 2; delete sends one name first, so 1; edit sends three values first, so
    // 3.
    const Operation operations[] = {
        { "add", AddPasswordPasswordMethod::selector.data(), AddPasswordAuthorizationMethod::selector.data(),
            [](QSXPreferences& p, auto& f, auto& pw, auto done) { p.addPassword("new", "Lab", f, pw, std::move(done)); }, 2 },
        { "delete", DeletePasswordPasswordMethod::selector.data(), DeletePasswordAuthorizationMethod::selector.data(),
            [](QSXPreferences& p, auto& f, auto& pw, auto done) { p.deletePasswordWithDescription("Lab", f, pw, std::move(done)); }, 1 },
        { "edit", EditPasswordPasswordMethod::selector.data(), EditPasswordAuthorizationMethod::selector.data(),
            [](QSXPreferences& p, auto& f, auto& pw, auto done) { p.editPassword("new", "Lab", "Office", f, pw, std::move(done)); }, 3 },
    };
    // Both variants get a reply that means success. Sending the wrong one then fails at the
    // selector comparison below and not as a wait that runs out.
    for (const auto& op : operations) {
        quiescord->reply(op.passwordSelector, Array { Value() });
        quiescord->reply(op.authorizationSelector, Array { Value() });
    }

    // Requests expected so far, over all rounds. It rises only for rounds that send something, so
    // a stray request in any round shows up in the next comparison.
    std::size_t sent = 0;
    for (const auto& op : operations)
        for (const auto& c : credentials) {
            SCOPED_TRACE(std::string(op.name) + " with " + (c.password ? "password" : "no password") + " and "
                + (c.form ? "form" : "no form"));
            ErrorCompletion done;
            QSXPreferences preferences;
            op.call(preferences, c.form, c.password, done.handler());
            ASSERT_TRUE(done.wait());
            const auto error = std::get<0>(done.values());
            if (!c.variant) {
                ASSERT_TRUE(error.has_value());
                EXPECT_EQ(error->domain, kQSXPreferenceErrorDomain);
                EXPECT_EQ(error->code, 3107);
                EXPECT_TRUE(error->userInfo.empty());
                // Even this refusal, decided without the daemon, is delivered on another thread,
                // so callers meet one rule for all outcomes.
                EXPECT_NE(done.thread(), std::this_thread::get_id());
                // Gives a request sent by mistake time to arrive before the calls are counted.
                settle();
                EXPECT_EQ(quiescord->calls().size(), sent);
                continue;
            }
            // The text after << is evaluated only when the check fails, that is when there is an
            // error to dereference.
            EXPECT_FALSE(error.has_value()) << errorDescription(*error);
            ASSERT_TRUE(quiescord->waitForCalls(++sent));
            const auto call = quiescord->calls().back();
            const bool password = std::string(c.variant) == "password";
            EXPECT_EQ(call.selector, password ? op.passwordSelector : op.authorizationSelector);
            ASSERT_GT(call.args.size(), op.credentialIndex);
            if (password)
                EXPECT_EQ(call.args[op.credentialIndex], Value("secret"));
            else
                EXPECT_EQ(call.args[op.credentialIndex], Value(form));
            settle();
            // Counted after settling; right after wait() a second call could still be on its way.
            EXPECT_EQ(done.count(), 1);
        }
    // Three operations with three usable credentials each; the fourth row sent nothing.
    EXPECT_EQ(quiescord->calls().size(), 9u);
}

TEST_F(QSXPreferencesTest, EnableSendsTheCredentialItIsGiven)
{
    // An empty Err is the success reply.
    quiescord->reply<SetEnablePasswordsPasswordMethod>(Err());
    quiescord->reply<SetEnablePasswordsAuthorizationMethod>(Err(ErrorObject { kOSStatusErrorDomain, -60005, {} }));

    ErrorCompletion byPassword;
    // The facade is a temporary that ends with this statement, so the request must not depend on
    // it to deliver its reply.
    QSXPreferences().setEnablePasswords(true, std::string("secret"), byPassword.handler());
    ASSERT_TRUE(byPassword.wait());
    EXPECT_FALSE(std::get<0>(byPassword.values()));

    ErrorCompletion byForm;
    // The type of the argument picks the variant: a string goes with the password method, Data
    // with the authorization method.
    QSXPreferences().setEnablePasswords(false, Data(32, 1), byForm.handler());
    ASSERT_TRUE(byForm.wait());
    const auto refused = std::get<0>(byForm.values());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(isError(*refused, kOSStatusErrorDomain, -60005));

    ASSERT_TRUE(quiescord->waitForCalls(2));
    // The order is certain, because the first request was answered before the second was made.
    const auto calls = quiescord->calls();
    EXPECT_EQ(calls[0].selector, SetEnablePasswordsPasswordMethod::selector);
    EXPECT_EQ(calls[0].args, (Array { Value(true), Value("secret") }));
    EXPECT_EQ(calls[1].selector, SetEnablePasswordsAuthorizationMethod::selector);
    EXPECT_EQ(calls[1].args, (Array { Value(false), Value(Data(32, 1)) }));
}

TEST_F(QSXPreferencesTest, PasswordListAndItsFlagArriveOffTheMainThread)
{
    const Array rows { Value(Dictionary { { "UUID", Value("0F0E0D0C-0000-4000-8000-000000000001") }, { "Description", Value("Lab") } }) };
    // The reply carries the list, the flag and the error in the order in which the completion
    // takes them.
    quiescord->reply<GetPasswordsMethod>(OptArray(rows), true, Err());
    Completion<std::optional<Array>, bool, std::optional<ErrorObject>> done;
    QSXPreferences().getPasswordsWithCompletionHandler(done.handler());
    ASSERT_TRUE(done.wait());
    const auto [passwords, enabled, error] = done.values();
    EXPECT_EQ(passwords, rows);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(error);
    // The test's thread runs the main queue: a completion must never arrive on it.
    EXPECT_NE(done.thread(), std::this_thread::get_id());
}

TEST_F(QSXPreferencesTest, UnreachableDaemonCompletesOnceWithNothingAndTheConnectionError)
{
    // Takes the scripted daemon away before the first request, so no reply can come at all.
    quiescord.reset();
    Completion<std::optional<Array>, bool, std::optional<ErrorObject>> list;
    QSXPreferences().getPasswordsWithCompletionHandler(list.handler());
    Completion<bool, std::optional<std::string>, std::optional<ErrorObject>> login;
    QSXPreferences().authenticateQSPassword("secret", login.handler());
    ASSERT_TRUE(list.wait());
    ASSERT_TRUE(login.wait());
    settle();

    const auto [passwords, enabled, listError] = list.values();
    EXPECT_FALSE(passwords);
    EXPECT_FALSE(enabled);
    ASSERT_TRUE(listError);
    EXPECT_EQ(listError->domain, kCocoaErrorDomain);
    // Which code arrives depends on how the connection fails, so the test asks only for the range
    // Cocoa keeps for connection errors.
    EXPECT_GE(listError->code, 4096);
    EXPECT_LE(listError->code, 4224);
    EXPECT_EQ(list.count(), 1);

    const auto [accepted, description, loginError] = login.values();
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(description);
    ASSERT_TRUE(loginError);
    EXPECT_EQ(loginError->domain, kCocoaErrorDomain);
    EXPECT_EQ(login.count(), 1);
}

TEST_F(QSXPreferencesTest, AuthenticateGivesTheMatchOrNoWithoutError)
{
    // A password that matches nothing is an answer, not a failure: false, no description and no
    // error.
    const struct {
        bool accepted;
        OptString description;
    } cases[] = { { false, std::nullopt }, { true, OptString("Lab") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accepted);
        // Scripted anew in each round, replacing the reply of the round before.
        quiescord->reply<AuthenticatePasswordMethod>(c.accepted, c.description);
        Completion<bool, std::optional<std::string>, std::optional<ErrorObject>> done;
        QSXPreferences().authenticateQSPassword("typed", done.handler());
        ASSERT_TRUE(done.wait());
        const auto [accepted, description, error] = done.values();
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(description, c.description);
        EXPECT_FALSE(error);
    }
    ASSERT_TRUE(quiescord->waitForCalls(2));
    EXPECT_EQ(quiescord->calls()[0].args, (Array { Value("typed") }));
}

TEST_F(QSXPreferencesTest, FailedRepliesAreLoggedWithTheirDescriptions)
{
    // The daemon answers here, but with an error, unlike the interrupted requests of the last
    // test.
    const Err refused(ErrorObject { kQSXPreferenceErrorDomain, 3108, {} });
    quiescord->reply<AddPasswordPasswordMethod>(refused);
    quiescord->reply<DeletePasswordPasswordMethod>(refused);
    quiescord->reply<EditPasswordPasswordMethod>(refused);
    quiescord->reply<SetEnablePasswordsPasswordMethod>(refused);

    ErrorCompletion add, remove, edit, enable;
    QSXPreferences().addPassword("new", "Lab", std::nullopt, std::string("pw"), add.handler());
    QSXPreferences().deletePasswordWithDescription("Office", std::nullopt, std::string("pw"), remove.handler());
    QSXPreferences().editPassword("new", "Lab", "Office", std::nullopt, std::string("pw"), edit.handler());
    QSXPreferences().setEnablePasswords(true, std::string("pw"), enable.handler());
    for (auto* done : { &add, &remove, &edit, &enable }) {
        ASSERT_TRUE(done->wait());
        const auto error = std::get<0>(done->values());
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, 3108));
    }
    EXPECT_TRUE(logged(LogLevel::Error, "Error when adding password: Lab"));
    EXPECT_TRUE(logged(LogLevel::Error, "Error when deleting password: Office"));
    // The second and third arguments of editPassword are the old and the new description, which is
    // the order in this line.
    EXPECT_TRUE(logged(LogLevel::Error, "Error when editing description: Lab with new description: Office"));
    // Four requests failed but only three lines are expected: a refused enable reaches its
    // completion and is not logged.
    EXPECT_EQ(loggedCount(LogLevel::Error, "Error when"), 3u);
}

TEST_F(QSXPreferencesTest, InterruptedRequestLogsItsLineAndCompletesOnce)
{
    // The daemon goes down with the request in its hands, so a connection existed and was then
    // lost. That differs from a daemon that was never there.
    quiescord->dieOnRequest<SetEnablePasswordsPasswordMethod>();
    quiescord->dieOnRequest<GetPasswordsMethod>();

    ErrorCompletion enable;
    QSXPreferences().setEnablePasswords(true, std::string("pw"), enable.handler());
    ASSERT_TRUE(enable.wait());
    Completion<std::optional<Array>, bool, std::optional<ErrorObject>> list;
    QSXPreferences().getPasswordsWithCompletionHandler(list.handler());
    ASSERT_TRUE(list.wait());
    // Both the interruption and the end of the connection could report the failure, so everything
    // must be over before the counts of 1 mean anything.
    settle();

    const auto error = std::get<0>(enable.values());
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kCocoaErrorDomain, 4097));
    EXPECT_EQ(enable.count(), 1);
    EXPECT_EQ(list.count(), 1);
    EXPECT_TRUE(logged(LogLevel::Error, "Enable Passwords Connection Interrupted"));
    // One line for each of the two requests; the check above names the text of the first only.
    EXPECT_EQ(loggedCount(LogLevel::Error, "Connection Interrupted"), 2u);
}

} // namespace
} // namespace qsx::app
