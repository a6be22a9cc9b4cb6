#pragma once
// A simulated Mac for quiescord's in-process tests: a disk world with the System volume and an unmounted
// Holdbay, a virtual clock, the main queue driven by the test, and in-process notify, power and
// authorization services. holdbayd is a scripted service.
#include "HoldbayProtocol.h"
#include "apfs/daemon/QuiescorDaemon.h"

#include "platform/core/Files.h"
#include "platform/core/LogCapture.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/authorization/AuthorizationAccounts.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/disk/DiskBackend.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/TreeOps.h"
#include "platform/services/notify/NotifyBackend.h"
#include "platform/services/notify/NotifyHost.h"
#include "platform/services/power/PowerBackend.h"
#include "platform/services/power/PowerHost.h"
#include "platform/testing/FakeXpcService.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <sys/stat.h>

namespace qsx::quiescord::testing {

inline constexpr const char* kHoldbayMountPoint = "/private/var/db/holdbayd/Holdbay";

// A reply seen on a queue thread, read by the test.
class ReplyBox {
public:
    QuiescorDaemon::ErrorReply reply()
    {
        return [this](std::optional<ErrorObject> error) {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_error = std::move(error);
        };
    }
    int count() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::optional<ErrorObject> error() const
    {
        std::lock_guard lock(m_mutex);
        return m_error;
    }

private:
    mutable std::mutex m_mutex;
    int m_count = 0;
    std::optional<ErrorObject> m_error;
};

class QuiescordFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setCurrentClock(&clock);
        ASSERT_TRUE(executor.install());
        char dir[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machine = dir;
        ASSERT_TRUE(PathMapper::setRoot(machine + "/fs"));
        auto opened = disk::DiskHost::open(machine);
        ASSERT_TRUE(opened);
        disks = *opened;
        disk::setBackend(disks);
        auto c = disks->createContainer();
        ASSERT_TRUE(c);
        ASSERT_TRUE(disks->createRootVolume(*c, "Macintosh HD", "11111111-2222-3333-4444-555555555555"));
        auto h = disks->addVolume(disk::NewVolume { *c, "Holdbay", {}, {}, std::nullopt, false });
        ASSERT_TRUE(h);
        holdbayDisk = *h;
        std::filesystem::create_directories(hostOf(kHoldbayMountPoint));

        notifications = std::make_shared<notify::NotifyHost>();
        notify::setBackend(notifications);
        powerHost = power::PowerHost::create(machine + "/power.plist");
        powerHost->setDatePrecision(0);
        power::setBackend(powerHost->backendFor(power::PowerHost::localCaller()));
        authHost = std::make_shared<authorization::AuthorizationHost>(std::make_shared<authorization::StaticAccounts>());
        authorization::setBackend(authHost->connect({ 0, ::getpid() }));
        logs.install();
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& m : logs.messages())
                std::fprintf(stderr, "log: %s\n", m.c_str());
        if (daemon) {
            EXPECT_TRUE(dispatch::testing::drainUntilIdle());
            daemon.reset();
        }
        holdbayd.reset();
        EXPECT_TRUE(dispatch::testing::drainUntilIdle());
        authorization::setBackend(nullptr);
        power::setBackend(nullptr);
        notify::setBackend(nullptr);
        disk::setBackend(nullptr);
        disks.reset();
        (void)disk::tree::remove(machine);
        PathMapper::reset();
        uninstallMainQueueDriver(executor);
        setCurrentClock(nullptr);
    }

public:
    std::string hostOf(const std::string& mac) { return *PathMapper::map(mac); }
    Url holdbayUrl() { return disk::directoryFileUrl(kHoldbayMountPoint); }
    std::string preferenceFile() { return hostOf(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist"); }

    // The built stand-in `built` takes the place of the machine's tool at the Mac path `tool`.
    void installStandIn(const std::string& tool, const std::string& built)
    {
        const std::string host = hostOf(tool);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::copy_file(built, host, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(host, std::filesystem::perms(0755));
    }

    void mountHoldbay() { ASSERT_TRUE(disks->mountVolume(holdbayDisk, std::string(kHoldbayMountPoint), { "nobrowse" })); }
    void unmountHoldbay() { ASSERT_TRUE(disks->unmountVolume(holdbayDisk, false)); }

    // Writes a property list at a Mac path, creating its folder.
    void writePlist(const std::string& mac, const Value& value)
    {
        std::filesystem::create_directories(std::filesystem::path(hostOf(mac)).parent_path());
        auto bytes = writePropertyList(value, PropertyListFormat::Xml);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(writeFileAtomically(hostOf(mac), std::span<const std::uint8_t>(*bytes), 0600));
    }
    std::optional<Dictionary> readPlist(const std::string& hostPath)
    {
        auto v = readPropertyListFile(hostPath);
        if (!v || !v->isDictionary())
            return std::nullopt;
        return *v->dictionary();
    }

    // holdbayd as a scripted service answering with the Holdbay's mount point.
    void startHoldbayd()
    {
        holdbayd = std::make_unique<FakeXpcService>(holdbay::kHoldbayMachServiceName, holdbay::HoldbayConnectionProtocol::interface(), kXpcConnectionPrivileged);
        holdbayd->reply<holdbay::HoldbayURLMethod>(holdbayUrl());
    }

    // A daemon whose SIGTERM handling stops nothing but a flag.
    QuiescorDaemon& makeDaemon()
    {
        daemon = std::make_unique<QuiescorDaemon>();
        daemon->setSignalIgnorerForTesting([] { return true; });
        daemon->setRunLoopStopperForTesting([this] { runLoopStopped = true; });
        return *daemon;
    }

    bool drain() { return dispatch::testing::drainUntilIdle(); }

    // Drains the queues until `done` holds. Replies of another process (holdbayd's included) arrive on
    // the socket outside every queue, so one drain can end before they did; the deadline only detects
    // a hang.
    bool drainUntil(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (!drain())
                return false;
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
    }
    // The start-up has run to its end, the listener step included.
    // Runs a worker and waits for its one reply and for the work it set off; the reply's error.
    std::optional<ErrorObject> runWorker(const std::function<void(QuiescorDaemon::ErrorReply)>& worker)
    {
        ReplyBox box;
        worker(box.reply());
        EXPECT_TRUE(drainUntil([&] { return box.count() > 0; }));
        EXPECT_TRUE(drain());
        EXPECT_EQ(box.count(), 1);
        return box.error();
    }
    bool drainUntilStarted() { return drainUntil([this] { return daemon && daemon->startupFinished(); }); }

    VirtualClock clock { Date { 800000000 } };
    dispatch::ManualExecutor executor;
    qsx::testing::RunDirectory runDir;
    std::string machine;
    std::string holdbayDisk;
    std::shared_ptr<disk::DiskHost> disks;
    std::shared_ptr<notify::NotifyHost> notifications;
    std::shared_ptr<power::PowerHost> powerHost;
    std::shared_ptr<authorization::AuthorizationHost> authHost;
    std::unique_ptr<FakeXpcService> holdbayd;
    std::unique_ptr<QuiescorDaemon> daemon;
    CaptureSink logs;
    std::atomic<bool> runLoopStopped { false };
};

} // namespace qsx::quiescord::testing
