/*
 * Builds the surroundings of one mechanism and takes them down in a fixed order. SetUp installs
 * the process-wide pieces and then starts the scripted service; TearDown releases the mechanisms,
 * then the service, draining the queues after each. environment() supplies the window and
 * connection factories, and the plug-in entry points reach it through g_fixture, so mechanisms
 * made directly and those made through the table meet the same fakes. A test scripts replies, runs
 * the queues until a condition holds, and then reads what the fakes recorded.
 */
#pragma once
// The world of a mechanism under test: a recording engine, a recording window, quiescord as a scripted
// service, the notice centre in process, the main queue run by the test, a virtual clock and a machine
// root for the status-info file. One test program per file includes this once.
#include "PluginEntryPoints.h"
#include "QSXMaintenanceAuthMechanism.h"

#include "QSXConstants.h"
#include "QSXDaemonConnection.h"
#include "QSXDaemonProtocol.h"
#include "platform/core/Clock.h"
#include "platform/core/LogCapture.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/notify/NotifyBackend.h"
#include "platform/services/notify/NotifyHost.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace qsx::securityplugin::testing {

using namespace daemonproto;

// The authorization engine's callbacks, recording each call with the thread that made it.
class FakeEngine {
public:
    enum class Kind { SetResult, DidDeactivate };
    struct Call {
        Kind kind;
        AuthorizationResult result;
        std::thread::id thread;
    };

    FakeEngine() : callbacks { kAuthorizationCallbacksVersion, &setResult, &requestInterrupt, &didDeactivate } { }

    // The opaque reference is this object's own address, which of() turns back, so the engine must
    // not move while a mechanism holds it.
    AuthorizationEngineRef ref() { return reinterpret_cast<AuthorizationEngineRef>(this); }

    // Returns a copy made under the lock, so a test can walk it while another thread is still
    // recording.
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    int count(Kind kind) const
    {
        int n = 0;
        for (const Call& c : calls())
            n += c.kind == kind;
        return n;
    }
    // Counts SetResult calls whatever result they carry; the value itself is in calls().
    int allows() const { return count(Kind::SetResult); }

    AuthorizationCallbacks callbacks;
    // What the callbacks return to the mechanism. Setting a non-zero status plays an engine that
    // reports failure; the call is recorded all the same.
    std::atomic<OSStatus> setResultStatus { 0 };
    std::atomic<OSStatus> didDeactivateStatus { 0 };

private:
    static FakeEngine& of(AuthorizationEngineRef e) { return *reinterpret_cast<FakeEngine*>(e); }
    static OSStatus record(AuthorizationEngineRef e, Kind kind, AuthorizationResult result)
    {
        std::lock_guard lock(of(e).m_mutex);
        of(e).m_calls.push_back({ kind, result, std::this_thread::get_id() });
        return kind == Kind::SetResult ? of(e).setResultStatus.load() : of(e).didDeactivateStatus.load();
    }
    static OSStatus setResult(AuthorizationEngineRef e, AuthorizationResult r) { return record(e, Kind::SetResult, r); }
    // Leaves no trace in calls(), so a test cannot tell from there whether an interrupt was
    // requested.
    static OSStatus requestInterrupt(AuthorizationEngineRef) { return 0; }
    // This callback carries no result, so the undefined one only fills the field.
    static OSStatus didDeactivate(AuthorizationEngineRef e) { return record(e, Kind::DidDeactivate, kAuthorizationResultUndefined); }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// What happened to one lock-out window, kept after the window is gone.
struct WindowRecord {
    std::vector<std::string> timeTexts;
    std::vector<std::string> statusTexts;
    int shows = 0;
    int orderOuts = 0;
    int closes = 0;
    bool destroyed = false;
    // The thread of the latest show(); the other window calls do not update it.
    std::thread::id thread;
};

class FakeWindow final : public LockOutWindow {
public:
    // The record is shared with the fixture's windows list, which is how a test can still read it
    // after the mechanism has deleted the window.
    explicit FakeWindow(std::shared_ptr<WindowRecord> record) : m_record(std::move(record)) { }
    ~FakeWindow() override { m_record->destroyed = true; }
    void setTimeText(const std::string& text) override { m_record->timeTexts.push_back(text); }
    void setStatusText(const std::string& text) override { m_record->statusTexts.push_back(text); }
    void show() override
    {
        ++m_record->shows;
        m_record->thread = std::this_thread::get_id();
    }
    void orderOut() override { ++m_record->orderOuts; }
    void close() override { ++m_record->closes; }

private:
    std::shared_ptr<WindowRecord> m_record;
};

// A notice centre whose registrations can be made to fail.
class FailableNotifyHost final : public notify::NotifyHost {
public:
    std::uint32_t registerDispatch(std::string_view name, int* outToken, dispatch::Queue queue, notify::NotifyHandler handler) override
    {
        // Read at each registration, so a test can turn failure on or off midway. On failure the
        // base is not called and outToken is left unwritten.
        if (failRegistrations)
            return notify::NOTIFY_STATUS_FAILED;
        return NotifyHost::registerDispatch(name, outToken, std::move(queue), std::move(handler));
    }
    std::uint32_t cancel(int token) override
    {
        // Counted before the base is asked, so the number covers attempts, whatever they return.
        ++cancels;
        return NotifyHost::cancel(token);
    }
    std::atomic<bool> failRegistrations { false };
    std::atomic<int> cancels { 0 };
};

class SecurityPluginFixture;
// Being inline, it is one variable for the whole program, so the definition of
// pluginMechanismEnvironment() in another source file sees the running test.
inline SecurityPluginFixture* g_fixture = nullptr;

class SecurityPluginFixture : public ::testing::Test {
protected:
    // 2026-03-02 09:00:00 UTC
    static constexpr double kStart = 794134800.0;

    void SetUp() override
    {
        ASSERT_TRUE(runDir.ok());
        ASSERT_TRUE(root.ok());
        // Installed before the service and any mechanism exist, so that what they read is virtual
        // time from the start.
        setCurrentClock(&clock);
        ASSERT_TRUE(executor.install());
        notify::setBackend(notices);
        capture.install();
        quiescord = std::make_unique<FakeXpcService>(
            kQSXDaemonMachServiceName, QSXDaemonLimitedConnectionProtocol::interface(), kXpcConnectionPrivileged);
        // Set last: until then, or if an assertion above ends SetUp early, the entry points get an
        // empty environment.
        g_fixture = this;
    }

    void TearDown() override
    {
        // Mechanisms go while the service, clock and notice backend are still in place, and the
        // drain runs what their release queued. Removing the service can queue more, hence the
        // second drain.
        mechanisms.clear();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        quiescord.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        // The global backend and clock are cleared before the fixture's members die; the clock in
        // particular is installed as a plain pointer to a member.
        notify::setBackend(nullptr);
        setCurrentClock(nullptr);
        g_fixture = nullptr;
    }

public:
    // Public because pluginMechanismEnvironment() calls it from outside the class. The factories
    // capture this fixture, so no mechanism may use them after the test ends.
    MechanismEnvironment environment()
    {
        MechanismEnvironment env;
        env.bundle = Bundle(QSX_PLUGIN_BUNDLE_DIR);
        env.loadWindow = [this](const Bundle&) -> std::unique_ptr<LockOutWindow> {
            // Checked when the window is requested, so the flag still works after the mechanism
            // has been made.
            if (windowFails)
                return nullptr;
            windows.push_back(std::make_shared<WindowRecord>());
            return std::make_unique<FakeWindow>(windows.back());
        };
        env.makeConnection = [this]() -> std::shared_ptr<XpcConnection> {
            if (noConnection)
                return nullptr;
            auto connection = qsxDaemonLimitedConnection();
            // Held only weakly, so the list does not keep a connection alive and settle() can see
            // it being let go.
            connections.push_back(connection);
            return connection;
        };
        return env;
    }

protected:
    // The list keeps a second reference. To destroy the mechanism inside a test, drop it from
    // mechanisms as well as the returned pointer.
    std::shared_ptr<QSXMaintenanceAuthMechanism> makeMechanism()
    {
        auto mechanism = std::make_shared<QSXMaintenanceAuthMechanism>(&engine.callbacks, engine.ref(), environment());
        mechanisms.push_back(mechanism);
        return mechanism;
    }

    bool runUntil(const std::function<bool()>& predicate) { return executor.runUntil(predicate); }

    // Every connection made so far has been let go and everything it caused has run.
    [[nodiscard]] bool settle()
    {
        bool invalidated = runUntil([&] {
            // A connection counts as let go when it has either expired or been invalidated; with
            // none made, the wait ends at once.
            for (auto& c : connections)
                if (auto connection = c.lock(); connection && !connection->isInvalidated())
                    return false;
            return true;
        });
        return invalidated && dispatch::testing::drainUntilIdle();
    }

    // Moves the clock by whole seconds, one at a time, letting each tick run.
    [[nodiscard]] bool advance(int seconds)
    {
        // Single steps give a repeating timer the chance to run after each second: advance(31)
        // makes 31 steps and 31 drains, not one jump.
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1);
            if (!dispatch::testing::drainUntilIdle())
                return false;
        }
        return true;
    }

    std::vector<std::string> selectors() const
    {
        std::vector<std::string> out;
        for (auto& call : quiescord->calls())
            out.push_back(call.selector);
        return out;
    }

    void writeStatusInfo(const Value& value)
    {
        auto bytes = writePropertyList(value, PropertyListFormat::Xml);
        // An assertion in a helper returns only from the helper, so the test goes on without the
        // file.
        ASSERT_TRUE(bytes);
        writeStatusInfoBytes(std::string(bytes->begin(), bytes->end()));
    }
    // Takes raw bytes so that a test can also write a file that is not a valid property list.
    void writeStatusInfoBytes(const std::string& bytes)
    {
        const std::filesystem::path path = root.host(kQSXUpdateStatusInfoPath);
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete when
        // the function returns.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Removing a file that does not exist is not an error here.
    void removeStatusInfo() { std::filesystem::remove(root.host(kQSXUpdateStatusInfoPath)); }

    std::vector<std::string> errors() const
    {
        CaptureSink::Filter filter;
        filter.subsystem = "com.tessaril.quiescor.securityplugin";
        filter.category = "SecurityPlugin";
        filter.level = LogLevel::Error;
        return capture.messages(filter);
    }

    bool loggedLineStartingWith(std::string_view prefix) const
    {
        // rfind with position 0 can only match at the start of the line, which makes it a prefix
        // test.
        for (const std::string& line : errors())
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    qsx::testing::RunDirectory runDir;
    qsx::testing::MachineRoot root;
    // Counts seconds from 2001-01-01 00:00 UTC: 9191 days of 86400 seconds plus 9 hours make
    // 794134800.
    VirtualClock clock { Date { kStart } };
    dispatch::ManualExecutor executor;
    std::shared_ptr<FailableNotifyHost> notices = std::make_shared<FailableNotifyHost>();
    CaptureSink capture;
    std::unique_ptr<FakeXpcService> quiescord;
    FakeEngine engine;

    bool windowFails = false;
    bool noConnection = false;
    std::vector<std::shared_ptr<WindowRecord>> windows;
    std::vector<std::weak_ptr<XpcConnection>> connections;
    std::vector<std::shared_ptr<QSXMaintenanceAuthMechanism>> mechanisms;
};

} // namespace qsx::securityplugin::testing
