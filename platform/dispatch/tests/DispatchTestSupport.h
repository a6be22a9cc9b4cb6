#pragma once
// Small helpers for the dispatch tests: a transcript that threads append to, a gate that holds a block
// until the test opens it, and a fixture that installs a VirtualClock.
#include "platform/core/Clock.h"
#include "platform/core/VirtualClock.h"
#include "platform/dispatch/Testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qsx::dispatch::test {

// Generous: only a hang should ever reach it.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

class Transcript {
public:
    void add(std::string line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::size_t count(const std::string& line) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_lines.begin(), m_lines.end(), line));
    }
    // Index of `line` in the transcript, or -1.
    long indexOf(const std::string& line) const
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_lines.begin(), m_lines.end(), line);
        return it == m_lines.end() ? -1 : static_cast<long>(it - m_lines.begin());
    }
    [[nodiscard]] bool waitFor(const std::string& line) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kHangGuard, [&] {
            return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, kHangGuard, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Installs a VirtualClock for the test; at the end drains and restores the real clock.
class VirtualClockTest : public ::testing::Test {
protected:
    static constexpr double kStartWall = 700000000.0; // some Date in 2023

    VirtualClockTest() : clock(Date { kStartWall }) { }
    void SetUp() override { setCurrentClock(&clock); }
    void TearDown() override
    {
        EXPECT_TRUE(testing::drainUntilIdle());
        setCurrentClock(nullptr);
    }

    // "Advance, then drain until idle": the only way these tests let time pass.
    void advance(double seconds)
    {
        clock.advance(seconds);
        ASSERT_TRUE(testing::drainUntilIdle());
    }
    void setWall(double secondsFromStart)
    {
        clock.setWall(Date { kStartWall + secondsFromStart });
        ASSERT_TRUE(testing::drainUntilIdle());
    }

    VirtualClock clock;
};

} // namespace qsx::dispatch::test
