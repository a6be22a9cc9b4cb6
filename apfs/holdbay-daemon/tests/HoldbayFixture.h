/*
 * Runs a HoldbayDaemon against substitutes a test controls. SetUp puts the clock, main-queue
 * driver and log capture in place before the daemon is created; TearDown finishes the daemon and
 * drains its work before taking them away. The daemon receives a FakeTools, whose run either hands
 * back a scripted outcome or acts on the disk backend, and tests read the result through the
 * volume, preference and log helpers. Main-queue blocks wait until drain() or advance() pumps the
 * executor, so call one of them before checking an effect.
 */
#pragma once
// A temporary machine (System volume at "/", Data volume, Scratch) on the in-process disk host, a
// virtual clock, a manually driven main queue, and system tools that act on the host directly.
#include "apfs/holdbay-daemon/HoldbayDaemon.h"
#include "platform/core/LogCapture.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/ManualExecutor.h"
#include "platform/dispatch/Testing.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/tests/DiskFixture.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/services/disk/Snapshots.h"
#include "apfs/apfs-common/QSXConstants.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace qsx::holdbay::testing {

// mount, diskutil and pkgutil against the installed disk backend; each call is recorded, and a
// scripted outcome replaces a tool's effect.
class FakeTools final : public HoldbayTools {
public:
    ToolRun run(const std::string& path, const std::vector<std::string>& args, const std::function<void(const std::string&)>& errorText) override
    {
        // Copied out so the lock is released before act runs: a deleteVolume blocks until the
        // unmount is answered, and script() or calls() on another thread must not wait for that.
        std::optional<ToolRun> scripted;
        {
            std::lock_guard l(m_mutex);
            std::vector<std::string> call { path };
            call.insert(call.end(), args.begin(), args.end());
            m_calls.push_back(call);
            auto it = m_script.find(path);
            if (it != m_script.end())
                scripted = it->second;
        }
        if (scripted)
            return *scripted;
        ToolRun r;
        r.status = act(path, args, errorText);
        return r;
    }

    // Keyed by tool path alone and kept until replaced, so one entry for diskutil answers
    // addVolume and deleteVolume alike, with neither touching the disks.
    void script(const std::string& path, ToolRun outcome)
    {
        std::lock_guard l(m_mutex);
        m_script[path] = outcome;
    }
    std::vector<std::vector<std::string>> calls(const std::string& path) const
    {
        std::lock_guard l(m_mutex);
        std::vector<std::vector<std::string>> out;
        for (const auto& c : m_calls)
            if (c[0] == path)
                out.emplace_back(c.begin() + 1, c.end());
        return out;
    }

private:
    static int act(const std::string& path, const std::vector<std::string>& a, const std::function<void(const std::string&)>& errorText)
    {
        auto b = disk::backend();
        if (path == kMountToolPath && a.size() == 6) {
            // substr(5) strips the device folder, so "/dev/disk3s7" is mounted as disk3s7; an
            // argument shorter than five characters would throw.
            auto r = b->mountVolume(a[4].substr(5), a[5], { a[3] });
            if (r)
                return 0;
            return isPosixError(r.error(), DarwinErrno::kEINVAL) ? 65 : isPosixError(r.error(), DarwinErrno::kEPERM) ? 77 : 1;
        }
        if (path == kDiskutilPath && a.size() == 7 && a[1] == "addVolume")
            return b->addVolume(disk::NewVolume { a[2], a[4], {}, {}, a[6], true }) ? 0 : 1;
        if (path == kDiskutilPath && a.size() == 3 && a[1] == "deleteVolume") {
            // As the real tool: the unmount goes through DiskArbitration, so approvers may refuse it.
            auto session = disk::DASessionCreate();
            auto diskRef = disk::DADiskCreateFromVolumePath(session, a[2]);
            if (!diskRef)
                return 1;
            // Read before the unmount, since the deletion needs the BSD name and the mount path no
            // longer leads to the volume afterwards.
            const std::string bsd = diskRef->bsdName();
            // The callback needs a queue of its own, because answer.get() blocks this thread until
            // it arrives.
            disk::DASessionSetDispatchQueue(session, dispatch::Queue::serial("fake-diskutil"));
            auto done = std::make_shared<std::promise<bool>>();
            auto answer = done->get_future();
            disk::DADiskUnmount(diskRef, disk::kDADiskUnmountOptionDefault, [done](disk::DADiskRef, disk::DADissenterRef d) { done->set_value(!d); });
            if (!answer.get()) {
                errorText("Volume failed to unmount: dissented\n");
                return 1;
            }
            return b->deleteVolume(bsd) ? 0 : 1;
        }
        // Any other command, or a different argument count, succeeds without effect; it still
        // shows up in calls().
        return 0;
    }

    mutable std::mutex m_mutex;
    std::vector<std::vector<std::string>> m_calls;
    std::map<std::string, ToolRun> m_script;
};

class HoldbayFixture : public disk::testing::DiskFixture {
protected:
    void SetUp() override
    {
        DiskFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its failure has
        // to be tested here.
        if (HasFatalFailure())
            return;
        setCurrentClock(&clock);
        ASSERT_TRUE(executor.install());
        for (const char* folder : { "/Library", "/Library/Application Support", "/Library/Preferences", "/Library/LaunchDaemons",
                 "/Library/PrivilegedHelperTools", "/tmp" })
            ::mkdir(hostOf(folder).c_str(), 0755);
        capture.clear();
        capture.install();
        tools = std::make_shared<FakeTools>();
        daemon = HoldbayDaemon::create(tools);
        ASSERT_TRUE(daemon);
    }

    void TearDown() override
    {
        // Null when SetUp stopped early; GoogleTest still calls TearDown then.
        if (daemon) {
            daemon->finish();
            // Blocks queued by finish() run while the daemon and the main-queue driver still
            // exist.
            EXPECT_TRUE(drain());
        }
        daemon.reset();
        capture.uninstall();
        dispatch::uninstallMainQueueDriver(executor);
        setCurrentClock(nullptr);
        DiskFixture::TearDown();
    }

    // Every queue idle and every main-queue block run.
    bool drain()
    {
        // Background queues and the main queue can feed each other, so they alternate: a queue
        // block that posts to the main queue has it run in round one, and queue work posted from
        // there is waited for at the start of round two.
        for (int i = 0; i < 3; ++i) {
            if (!dispatch::testing::drainUntilIdle())
                return false;
            executor.runUntilIdle();
        }
        return dispatch::testing::drainUntilIdle();
    }
    void advance(double seconds)
    {
        clock.advance(seconds);
        ASSERT_TRUE(drain());
    }

    void setRecordedUUID(const Value& value)
    {
        prefs::CFPreferencesSetValue(kHoldbayUUIDKey, value, kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
            prefs::kCFPreferencesCurrentHost);
        ASSERT_TRUE(prefs::CFPreferencesSynchronize(kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost));
    }
    // Empty both when nothing is recorded and when the recorded value is not a string.
    std::string recordedUUID()
    {
        Value v = prefs::CFPreferencesCopyValue(kHoldbayUUIDKey, kHoldbayPreferencesDomain, prefs::kCFPreferencesAnyUser,
            prefs::kCFPreferencesCurrentHost);
        return v.string() ? *v.string() : std::string();
    }
    // Adds a volume named Holdbay; its BSD name.
    std::string addHoldbay(std::optional<std::string> mountPoint)
    {
        auto r = host->addVolume(disk::NewVolume { container, "Holdbay", {}, {}, mountPoint, mountPoint.has_value() });
        EXPECT_TRUE(r);
        return r ? *r : std::string();
    }
    void freezeStartupVolume()
    {
        int fd = disk::openVolumeRoot("/System/Volumes/Data");
        ASSERT_GE(fd, 0);
        // EXPECT lets a failed snapshot still reach closeVolumeRoot, so the descriptor is
        // released.
        EXPECT_EQ(disk::fs_snapshot_create(fd, kQSXFrozenSnapshotName, 0), 0);
        disk::closeVolumeRoot(fd);
    }
    // The pointer leads into m_world, which the next volume() or holdbayVolume() call overwrites;
    // copy what you need before calling either again.
    const disk::VolumeRecord* volume(const std::string& bsd)
    {
        m_world = *host->world();
        return m_world.volumeByBSDName(bsd);
    }
    const disk::VolumeRecord* holdbayVolume()
    {
        m_world = *host->world();
        for (const auto& v : m_world.volumes)
            if (v.name == "Holdbay")
                return &v;
        return nullptr;
    }
    // Counts in its own snapshot, leaving pointers from volume() and holdbayVolume() usable.
    std::size_t holdbayCount()
    {
        auto w = host->world();
        return std::count_if(w->volumes.begin(), w->volumes.end(), [](const auto& v) { return v.name == "Holdbay"; });
    }
    bool logged(const std::string& text) { return capture.contains(text); }
    std::size_t loggedCount(const std::string& text)
    {
        return capture.messages(CaptureSink::Filter { {}, {}, {}, text }).size();
    }

    VirtualClock clock { Date {}, 1'000'000'000 };
    dispatch::ManualExecutor executor;
    CaptureSink capture;
    std::shared_ptr<FakeTools> tools;
    std::shared_ptr<HoldbayDaemon> daemon;

private:
    disk::World m_world;
};

} // namespace qsx::holdbay::testing
