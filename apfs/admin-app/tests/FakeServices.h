#pragma once
// What the presenter tests of the administration application share:
//
// - FakePrompter and FakeSystemActions, recording stand-ins of core/AppServices.h. Every alert and
//   every error presented is kept, in order, with its modality and texts; nothing is answered until the
//   test answers it (chooseButton / chooseOption / answer), which runs its completion then, on the
//   test's thread, as the event loop would later.
// - AppFixture: what a presenter talks to in a test: a run directory of its own, a scripted quiescord
//   (FakeXpcService on "com.tessaril.quiescord", the full protocol, privileged), the ManualExecutor as
//   the main queue, an in-process authd host whose console agent (ScriptedAgent) answers with the
//   administrator "ada" / "ada-pw" unless scripted otherwise, the log captured, no logged-in password,
//   and an AppContext wired to the fakes and to a fresh window authorization.
//
//     class StatusPresenterTest : public qsx::app::testing::AppFixture { };
//     TEST_F(StatusPresenterTest, ShowsFrozen)
//     {
//         quiescord->reply<daemonproto::StatusMethod>(std::int64_t { 1 }, daemonproto::Err {});
//         StatusPresenter presenter(context);
//         presenter.viewWillAppear();
//         ASSERT_TRUE(runUntil([&] { return presenter.state() == ...; }));
//     }
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/LoggedInPassword.h"
#include "apfs/admin-app/core/SFAuthorization.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "apfs/apfs-common/QSXDaemonProtocol.h"
#include "platform/core/Bundle.h"
#include "platform/core/LogCapture.h"
#include "platform/core/PropertyList.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/services/authorization/tests/AuthorizationTestAccounts.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qsx::app::testing {

// One alert or error as the prompter was asked for it, and what became of it.
struct RecordedPrompt {
    enum class Kind { Alert, Error };
    Kind kind = Kind::Alert;
    Modality modality = Modality::Sheet;
    Alert alert;       // Kind::Alert
    ErrorObject error; // Kind::Error
    std::function<void(int)> done;

    bool answered = false;            // its completion ran
    std::optional<int> response;      // what it ran with (button response or option index)
    bool orderedOut = false;          // taken off the screen without its completion
    bool buttonsEnabled = true;       // AlertHandle state, as the flow left it
    bool progressRunning = false;

    bool pending() const { return !answered && !orderedOut; }
    // The alert's buttons as shown ("OK" when it gave none).
    std::vector<std::string> buttons() const
    {
        if (kind == Kind::Alert && alert.buttons.empty())
            return { "OK" };
        return alert.buttons;
    }
};

class FakePrompter final : public Prompter {
public:
    std::shared_ptr<AlertHandle> showAlert(const Alert& alert, Modality modality, std::function<void(int)> done) override
    {
        auto prompt = std::make_shared<RecordedPrompt>();
        prompt->kind = RecordedPrompt::Kind::Alert;
        prompt->modality = modality;
        prompt->alert = alert;
        prompt->progressRunning = alert.progressIndicator;
        prompt->done = std::move(done);
        m_prompts.push_back(prompt);
        return std::make_shared<Handle>(prompt);
    }

    void presentError(const ErrorObject& error, Modality modality, std::function<void(int)> done) override
    {
        auto prompt = std::make_shared<RecordedPrompt>();
        prompt->kind = RecordedPrompt::Kind::Error;
        prompt->modality = modality;
        prompt->error = error;
        prompt->done = std::move(done);
        m_prompts.push_back(prompt);
    }

    // Everything asked for so far, in order.
    const std::vector<std::shared_ptr<RecordedPrompt>>& prompts() const { return m_prompts; }
    std::size_t count() const { return m_prompts.size(); }
    std::size_t pendingCount() const
    {
        std::size_t n = 0;
        for (const auto& p : m_prompts)
            n += p->pending() ? 1 : 0;
        return n;
    }
    // The oldest prompt still waiting for an answer (nullptr: none).
    std::shared_ptr<RecordedPrompt> pending() const
    {
        for (const auto& p : m_prompts)
            if (p->pending())
                return p;
        return nullptr;
    }
    std::shared_ptr<RecordedPrompt> last() const { return m_prompts.empty() ? nullptr : m_prompts.back(); }
    std::vector<std::shared_ptr<RecordedPrompt>> errors() const { return of(RecordedPrompt::Kind::Error); }
    std::vector<std::shared_ptr<RecordedPrompt>> alerts() const { return of(RecordedPrompt::Kind::Alert); }

    // Answers the oldest pending prompt: an alert with its button `index` (the response
    // kAlertFirstButtonReturn + index), an error with its recovery option `index`. False (and a test
    // failure) when nothing is pending.
    bool choose(std::size_t index)
    {
        auto p = pending();
        if (!p) {
            ADD_FAILURE() << "no alert or error is waiting for an answer";
            return false;
        }
        const int response = p->kind == RecordedPrompt::Kind::Alert ? kAlertFirstButtonReturn + static_cast<int>(index)
                                                                    : static_cast<int>(index);
        finish(*p, response);
        return true;
    }
    // The same by a button's title (alerts only).
    bool chooseButton(const std::string& title)
    {
        auto p = pending();
        if (!p || p->kind != RecordedPrompt::Kind::Alert) {
            ADD_FAILURE() << "no alert is waiting for an answer";
            return false;
        }
        const auto buttons = p->buttons();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == title) {
                finish(*p, kAlertFirstButtonReturn + static_cast<int>(i));
                return true;
            }
        ADD_FAILURE() << "the alert has no button \"" << title << "\"";
        return false;
    }
    // Ends the oldest pending prompt with a raw response (kModalResponseAbort, ...).
    bool answer(int response)
    {
        auto p = pending();
        if (!p) {
            ADD_FAILURE() << "no alert or error is waiting for an answer";
            return false;
        }
        finish(*p, response);
        return true;
    }

    void clear() { m_prompts.clear(); }

private:
    // The flows' handle on a shown alert. end() runs the completion later (on the main queue), as a
    // window's sheet does, so a flow that ends its own alert is not re-entered.
    class Handle final : public AlertHandle {
    public:
        explicit Handle(std::shared_ptr<RecordedPrompt> prompt) : m_prompt(std::move(prompt)) { }
        void setButtonsEnabled(bool enabled) override { m_prompt->buttonsEnabled = enabled; }
        void setProgressRunning(bool running) override { m_prompt->progressRunning = running; }
        void end(int response) override
        {
            if (!m_prompt->pending())
                return;
            m_prompt->answered = true;
            m_prompt->response = response;
            dispatch::Queue::main().async([prompt = m_prompt, response] {
                if (auto done = std::move(prompt->done))
                    done(response);
            });
        }
        void orderOut() override
        {
            if (m_prompt->pending())
                m_prompt->orderedOut = true;
        }

    private:
        std::shared_ptr<RecordedPrompt> m_prompt;
    };

    static void finish(RecordedPrompt& p, int response)
    {
        p.answered = true;
        p.response = response;
        if (auto done = std::move(p.done))
            done(response);
    }

    std::vector<std::shared_ptr<RecordedPrompt>> of(RecordedPrompt::Kind kind) const
    {
        std::vector<std::shared_ptr<RecordedPrompt>> out;
        for (const auto& p : m_prompts)
            if (p->kind == kind)
                out.push_back(p);
        return out;
    }

    std::vector<std::shared_ptr<RecordedPrompt>> m_prompts;
};

class FakeSystemActions final : public SystemActions {
public:
    void openURL(const Url& url) override { openedURLs.push_back(url); }
    void beep() override { ++beeps; }
    void restartComputer() override { ++restarts; }
    void terminate() override { ++terminations; }

    std::vector<Url> openedURLs;
    int beeps = 0;
    int restarts = 0;
    int terminations = 0;
};

// The application's bundle made the main bundle for the time of a test: a folder whose Contents are
// the source tree's admin-app/resources (Info.plist, string tables, colours, images), as the build
// copies them. Tests that read texts or Info.plist values through the main bundle use it.
class ApplicationBundle {
public:
    ApplicationBundle()
    {
        std::error_code ec;
        std::filesystem::create_directory_symlink(QSX_ADMIN_RESOURCES, m_dir.path() + "/Contents", ec);
        EXPECT_FALSE(ec) << ec.message();
        Bundle::setMainForTesting(m_dir.path());
    }
    const std::string& path() const { return m_dir.path(); }

private:
    qsx::testing::TempDir m_dir;
};

// Makes the folder `dir` a bundle whose English "Localizable" table holds `strings` (nothing else)
// and the main bundle: a localization of a test's own.
inline void useBundleWithStrings(const std::string& dir, const Dictionary& strings)
{
    const std::string folder = dir + "/Contents/Resources/en.lproj";
    std::filesystem::create_directories(folder);
    auto bytes = writePropertyList(Value(strings), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes);
    std::ofstream(folder + "/Localizable.strings", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    Bundle::setMainForTesting(dir);
}

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machineRoot.ok());
        ASSERT_TRUE(runDir.ok());
        ASSERT_TRUE(executor.install());
        logs.install();
        QSLoggedInPassword::currentPassword().resetForTesting();

        authHost = std::make_shared<authorization::AuthorizationHost>(authorization::testing::makeTestAccounts());
        // The application runs as the administrator at the console.
        authorization::setBackend(authHost->connect({ authorization::testing::kAdminUid, ::getpid(), std::nullopt }));
        agent = std::make_shared<authorization::ScriptedAgent>();
        agent->setFallback(authorization::AgentAnswer::credentials("ada", "ada-pw"));
        authHost->setAgent(agent);

        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName,
            QSXDaemonConnectionProtocol::interface(), kXpcConnectionPrivileged);

        context.authorization = std::make_shared<SFAuthorization>();
        context.allowLocalChanges = true;
        context.prompter = &prompter;
        context.system = &system;
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& m : logs.messages())
                std::fprintf(stderr, "log: %s\n", m.c_str());
        quiescord.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        context.authorization.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        authorization::setBackend(nullptr);
        authHost.reset();
        QSLoggedInPassword::currentPassword().resetForTesting();
        uninstallMainQueueDriver(executor);
    }

    // Defines `right` in authd's database as quiescord does at its start (root writes it); by default
    // an administrator's right kept 300 s on the authorization that obtained it.
    void defineRight(const std::string& right, Dictionary rule = { { "class", Value("user") }, { "group", Value("admin") },
                                                   { "shared", Value(false) }, { "timeout", Value(300) } })
    {
        auto root = authHost->connect({ 0, ::getpid() + 1000, std::nullopt });
        authorization::Handle handle = 0;
        ASSERT_EQ(root->create({}, {}, kAuthorizationFlagDefaults, &handle), errAuthorizationSuccess);
        EXPECT_EQ(root->rightSet(handle, right, Value(std::move(rule))), errAuthorizationSuccess);
        root->free(handle, kAuthorizationFlagDefaults);
    }

    // Runs main-queue blocks as they arrive until `predicate` holds (false after a deadline that only
    // detects a hang).
    bool runUntil(const std::function<bool()>& predicate) { return executor.runUntil(predicate); }
    // Waits until every queue is idle, running main-queue blocks meanwhile.
    bool drain() { return dispatch::testing::drainUntilIdle(); }

    // Whether a line containing `text` was logged at `level`.
    bool logged(LogLevel level, const std::string& text) const
    {
        CaptureSink::Filter filter;
        filter.level = level;
        filter.text = text;
        return !logs.messages(filter).empty();
    }
    std::size_t loggedCount(LogLevel level, const std::string& text) const
    {
        CaptureSink::Filter filter;
        filter.level = level;
        filter.text = text;
        return logs.messages(filter).size();
    }

    qsx::testing::MachineRoot machineRoot; // authd's rights database lives below it
    qsx::testing::RunDirectory runDir;
    dispatch::ManualExecutor executor;
    CaptureSink logs;
    std::shared_ptr<authorization::AuthorizationHost> authHost;
    std::shared_ptr<authorization::ScriptedAgent> agent;
    std::unique_ptr<FakeXpcService> quiescord;
    FakePrompter prompter;
    FakeSystemActions system;
    AppContext context;
};

} // namespace qsx::app::testing
