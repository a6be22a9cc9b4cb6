/*
 * Builds a new disk world in a temporary directory for each test and offers two helpers for
 * waiting on asynchronous results. SetUp installs the host as the backend, so tests reach the same
 * state through host or through backend(). Seen gathers what callbacks report over time, while
 * Decision carries the outcome of one request back to the test thread.
 */
#pragma once
// A temporary machine with a container, the System volume at "/", a Data volume and a second
// internal volume "Scratch", served by an in-process host.
#include "platform/core/PathMapper.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/services/disk/TreeOps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace qsx::disk::testing {

class DiskFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/qsx-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        machine = dir;
        ASSERT_TRUE(PathMapper::setRoot(machine + "/fs"));
        auto opened = DiskHost::open(machine);
        ASSERT_TRUE(opened) << opened.error().localizedDescription();
        host = *opened;
        setBackend(host);
        auto c = host->createContainer();
        ASSERT_TRUE(c);
        container = *c;
        group = "11111111-2222-3333-4444-555555555555";
        ASSERT_TRUE(host->createRootVolume(container, "Macintosh HD", group));
        // Data gets the same group as the System volume, Scratch an empty one. The final false
        // leaves a volume unmounted, so both wait for bootVolumes below.
        auto d = host->addVolume(NewVolume { container, "Macintosh HD - Data", { "Data" }, group, std::nullopt, false });
        ASSERT_TRUE(d);
        data = *d;
        auto s = host->addVolume(NewVolume { container, "Scratch", {}, {}, std::nullopt, false });
        ASSERT_TRUE(s);
        scratch = *s;
        ASSERT_TRUE(host->bootVolumes());
    }

    void TearDown() override
    {
        // The backend is cleared and the host released before the directory beneath them is
        // deleted.
        setBackend(nullptr);
        host.reset();
        (void)tree::remove(machine);
        PathMapper::reset();
    }

    std::string hostOf(const std::string& mac) { return *PathMapper::map(mac); }
    std::string uuidOf(const std::string& bsd)
    {
        auto w = host->world();
        return w->volumeByBSDName(bsd)->uuid;
    }
    // Empty both for an unmounted volume and for an unknown name; uuidOf, by contrast, needs a
    // name that exists.
    std::string mountOf(const std::string& bsd)
    {
        auto w = host->world();
        auto* v = w->volumeByBSDName(bsd);
        return v && v->mountPoint ? *v->mountPoint : std::string();
    }
    void write(const std::string& mac, const std::string& text)
    {
        std::ofstream(hostOf(mac)) << text;
    }
    bool exists(const std::string& mac) { return tree::exists(hostOf(mac)); }
    void restart()
    {
        // The host object survives, so whatever holds it stays attached across the restart.
        ASSERT_TRUE(host->unmountAll());
        ASSERT_TRUE(host->bootVolumes());
    }

    std::string machine, container, group, data, scratch;
    std::shared_ptr<DiskHost> host;
};

// Things callbacks saw, with a wait for a condition that only detects failure.
class Seen {
public:
    void add(std::string s)
    {
        std::lock_guard l(m);
        items.push_back(std::move(s));
        cv.notify_all();
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred)
    {
        std::unique_lock l(m);
        // The predicate runs with m held, so it must not call add or snapshot. Items are never
        // removed, so one that arrived before the wait also counts.
        return cv.wait_for(l, std::chrono::seconds(30), [&] { return pred(items); });
    }
    bool waitForItem(const std::string& s)
    {
        return waitFor([&](auto& v) { return std::find(v.begin(), v.end(), s) != v.end(); });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard l(m);
        return items;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> items;
};

// The completion of a DiskArbitration request, waited for with a deadline that only detects failure.
class Decision {
public:
    DARequestCompletion completion() const
    {
        // The callback shares ownership of the promise, so an answer after the deadline is
        // harmless even if this object is gone.
        return [p = m_promise](std::optional<DADissenterInfo> d) { p->set_value(std::move(d)); };
    }
    // An outer nullopt means no answer in 60 seconds, an inner nullopt means success, and a value
    // is the dissent. Call it once, since a promise gives out its future only once.
    std::optional<std::optional<DADissenterInfo>> wait()
    {
        auto f = m_promise->get_future();
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return std::nullopt;
        return f.get();
    }

private:
    std::shared_ptr<std::promise<std::optional<DADissenterInfo>>> m_promise = std::make_shared<std::promise<std::optional<DADissenterInfo>>>();
};

} // namespace qsx::disk::testing
