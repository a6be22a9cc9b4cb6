// The Qt driver of the main queue, on the offscreen platform: where and when main-queue blocks run.
#include "platform/dispatch-qt/QtDriver.h"

#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Testing.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qsx::dispatch::test {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang should ever reach it.
constexpr int kHangGuardMs = 30000;

// One application per test; tests that need "no application yet" post before making it.
std::unique_ptr<QApplication> makeApplication()
{
    static int argc = 1;
    static char name[] = "QtDriverTests";
    static char* argv[] = { name, nullptr };
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return std::make_unique<QApplication>(argc, argv);
}

// What ran on the main queue, and whether each block ran on the GUI thread. Touched only there.
struct Runs {
    std::vector<std::string> names;
    bool allOnGuiThread = true;

    Block record(std::string name)
    {
        return [this, name = std::move(name)] {
            names.push_back(name);
            allOnGuiThread = allOnGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        };
    }
};

TEST(QtDriverTest, BlocksPostedBeforeTheApplicationAndFromOtherThreadsRunOnTheGuiThreadInOrder)
{
    Runs runs;
    Queue::main().async(runs.record("before the application"));
    auto app = makeApplication();
    QCoreApplication::processEvents();
    EXPECT_TRUE(runs.names.empty()) << "no driver yet, yet a block ran";

    QtMainQueueDriver driver;
    ASSERT_TRUE(driver.install());
    std::vector<std::string> expected { "before the application" };
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            Queue::main().async(runs.record("worker " + std::to_string(i)));
    });
    for (int i = 0; i < 50; ++i)
        expected.push_back("worker " + std::to_string(i));
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.names.size() >= expected.size(); }, kHangGuardMs));
    EXPECT_EQ(runs.names, expected);
    EXPECT_TRUE(runs.allOnGuiThread);
}

TEST(QtDriverTest, InstallNeedsTheApplicationItsThreadAndNoOtherDriver)
{
    {
        QtMainQueueDriver early;
        EXPECT_FALSE(early.install()) << "installed without an application";
    }
    auto app = makeApplication();
    QtMainQueueDriver first;
    bool installedOffThread = true;
    std::thread([&] { installedOffThread = first.install(); }).join();
    EXPECT_FALSE(installedOffThread);
    ASSERT_TRUE(first.install());
    QtMainQueueDriver second;
    ManualExecutor manual;
    EXPECT_FALSE(second.install());
    EXPECT_FALSE(manual.install());
    EXPECT_FALSE(first.install()) << "a second install of the same driver";

    // A wake already on its way when the driver is uninstalled must not drain for the next driver.
    Runs runs;
    Queue::main().async(runs.record("posted"));
    first.uninstall();
    ASSERT_TRUE(manual.install());
    QCoreApplication::processEvents();
    EXPECT_TRUE(runs.names.empty()) << "the uninstalled Qt driver drained the main queue";
    EXPECT_EQ(manual.runUntilIdle(), 1u);
    EXPECT_EQ(runs.names, std::vector<std::string> { "posted" });
}

TEST(QtDriverTest, DestroyingTheApplicationUninstallsTheDriver)
{
    QtMainQueueDriver driver;
    {
        auto app = makeApplication();
        ASSERT_TRUE(driver.install());
        EXPECT_EQ(installedMainQueueDriver(), &driver);
    }
    EXPECT_EQ(installedMainQueueDriver(), nullptr);

    // A new application can take the same driver again.
    auto app = makeApplication();
    ASSERT_TRUE(driver.install());
    Runs runs;
    Queue::main().async(runs.record("after the new application"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runs.names.empty(); }, kHangGuardMs));
}

TEST(QtDriverTest, NestedLoopsInASlotRunBlocksPostedFromAnotherThread)
{
    auto app = makeApplication();
    QtMainQueueDriver driver;
    ASSERT_TRUE(driver.install());

    // Each case runs a nested loop and returns true if the main-queue block ended it (not the guard).
    struct Case {
        const char* name;
        std::function<bool(const std::function<void(Block)>& postEnd)> runNested;
    } cases[] = {
        { "QDialog::exec",
          [](const auto& postEnd) {
              QDialog dialog;
              QTimer::singleShot(kHangGuardMs, &dialog, &QDialog::reject);
              postEnd([&dialog] { dialog.accept(); });
              return dialog.exec() == QDialog::Accepted;
          } },
        { "QEventLoop::exec",
          [](const auto& postEnd) {
              QEventLoop loop;
              QTimer::singleShot(kHangGuardMs, &loop, [&loop] { loop.exit(1); });
              postEnd([&loop] { loop.exit(0); });
              return loop.exec() == 0;
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> endedByBlock;
        bool blockOnGuiThread = false;
        QEventLoop outer;
        // The nested loop starts from a slot, as a button's handler would open a modal dialog.
        QTimer::singleShot(0, &outer, [&] {
            std::thread worker;
            endedByBlock = c.runNested([&](Block end) {
                worker = std::thread([&, end = std::move(end)] {
                    Queue::main().async([&, end] {
                        blockOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
                        end();
                    });
                });
            });
            worker.join();
            outer.quit();
        });
        outer.exec();
        ASSERT_TRUE(endedByBlock.has_value());
        EXPECT_TRUE(*endedByBlock) << "the nested loop never ran the main-queue block";
        EXPECT_TRUE(blockOnGuiThread);
    }
}

TEST(QtDriverTest, AfterOnTheMainQueueFollowsTheProcessClock)
{
    VirtualClock clock(Date { 700000000.0 });
    setCurrentClock(&clock);
    struct Restore {
        ~Restore() { setCurrentClock(nullptr); }
    } restore;
    auto app = makeApplication();
    QtMainQueueDriver driver;
    ASSERT_TRUE(driver.install());

    Runs runs;
    Queue::main().after(1h, runs.record("an hour later"));
    clock.advance(3599);
    ASSERT_TRUE(dispatch::testing::settleTimers());
    QCoreApplication::processEvents();
    EXPECT_TRUE(runs.names.empty()) << "fired before its time";
    clock.advance(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runs.names.empty(); }, kHangGuardMs))
        << "a virtual hour passed and the block did not run";
    EXPECT_TRUE(runs.allOnGuiThread);
}

// A synchronous request made on the GUI thread, from a main-queue block, while the service posts to
// the main queue before it replies: the reply arrives on the connection's queue, so the wait needs no
// turn of the loop, and the service's post neither blocks it nor runs inside it.
class ServiceDelegate final : public XpcListenerDelegate {
public:
    explicit ServiceDelegate(Block onRequest) : m_onRequest(std::move(onRequest)) { }
    bool shouldAcceptNewConnection(XpcConnection& connection) override
    {
        connection.setExportedInterface(interface());
        auto object = std::make_shared<XpcExportedObject>();
        object->setHandler("pingWithReply:", [onRequest = m_onRequest](Array, XpcReply reply) {
            Queue::main().async(onRequest);
            reply({ Value("pong") });
        });
        connection.setExportedObject(std::move(object));
        return true;
    }
    static XpcInterface interface()
    {
        return XpcInterface("QtDriverTestProtocol", { XpcMethod { "pingWithReply:", {}, { Value::Kind::String } } });
    }

private:
    Block m_onRequest;
};

TEST(QtDriverTest, SynchronousRequestOnTheGuiThreadIsAnsweredWithoutTheLoop)
{
    char dir[] = "/tmp/qsx-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::setenv(kXpcRunDirectoryEnvironment, dir, 1);
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            ::unsetenv(kXpcRunDirectoryEnvironment);
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup { dir };

    auto app = makeApplication();
    QtMainQueueDriver driver;
    ASSERT_TRUE(driver.install());
    Runs runs;
    const char* service = "com.qsx.test.qt-driver";
    ServiceDelegate delegate(runs.record("posted by the service"));
    XpcListener listener(service);
    listener.setDelegate(&delegate);
    ASSERT_TRUE(listener.resume().ok());
    auto connection = std::make_shared<XpcConnection>(service);
    connection->setRemoteObjectInterface(ServiceDelegate::interface());
    connection->resume();

    std::optional<Result<Array>> reply;
    Queue::main().async([&] {
        // Shorter than the hang guard, so a reply that needs the loop shows as ETIMEDOUT, not a hang.
        reply = connection->synchronousRemoteObjectProxyWithErrorHandler({}, 20s).send("pingWithReply:", {});
        runs.names.push_back("answered");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.names.size() >= 2; }, kHangGuardMs));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error().domain << " " << reply->error().code;
    ASSERT_EQ(reply->value().size(), 1u);
    ASSERT_NE(reply->value()[0].string(), nullptr);
    EXPECT_EQ(*reply->value()[0].string(), "pong");
    EXPECT_EQ(runs.names, (std::vector<std::string> { "answered", "posted by the service" }));
    EXPECT_TRUE(runs.allOnGuiThread);
    connection->invalidate();
}

} // namespace
} // namespace qsx::dispatch::test
