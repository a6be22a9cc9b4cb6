#pragma once
// Failed product-password checks, counted per user id: one schedule for every place that checks a
// product password for a caller (quiescord, and the HFS+ driver's user client, which compiles this
// header alone, without the rest of apfs-common).
//
// The first kFreeFailures failures cost nothing; after them checks of that user are spaced: the first
// by 1 s, and each further failure doubles the spacing up to kLongestDelay. A match clears the user's
// count. Other users are never held up. Time is whatever monotonic nanoseconds the caller's clock
// gives.
//
// Two ways to keep the spacing:
//  - reserve: the check runs later. Checks sent at once queue behind each other, each a whole spacing
//    after the one before (quiescord schedules the check on its queue after the wait).
//  - admit: the check runs now or not at all. A check within the spacing of the last admitted one is
//    refused (and costs nothing); one past it is admitted and starts the next spacing. For a caller
//    that must not wait where it stands (the driver's user client holds the driver open).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/types.h>

namespace qsx {

class ProductPasswordThrottle {
public:
    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::seconds kLongestDelay { 64 };

    // The spacing of checks after `failures` failures.
    static std::chrono::nanoseconds spacing(unsigned failures)
    {
        if (failures < kFreeFailures)
            return std::chrono::nanoseconds(0);
        const unsigned doublings = std::min(failures - kFreeFailures, 6u);
        return std::min<std::chrono::nanoseconds>(std::chrono::seconds(1) * (1u << doublings), kLongestDelay);
    }

    // How long the next check of `uid` must wait from `nowNanos` (0 when it may run now); reserves that turn.
    std::chrono::nanoseconds reserve(uid_t uid, std::uint64_t nowNanos)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_users.find(uid);
        if (it == m_users.end() || it->second.failures < kFreeFailures)
            return std::chrono::nanoseconds(0);
        State& state = it->second;
        // The next check waits for the end of the previous one's turn, then takes a whole turn itself.
        const std::uint64_t turn
            = std::max(nowNanos, state.lastTurn) + static_cast<std::uint64_t>(spacing(state.failures).count());
        state.lastTurn = turn;
        return std::chrono::nanoseconds(turn - nowNanos);
    }

    // 0 when a check of `uid` may run at `nowNanos` (its turn is taken); else how long until one may.
    std::chrono::nanoseconds admit(uid_t uid, std::uint64_t nowNanos)
    {
        std::lock_guard lock(m_mutex);
        State& state = m_users[uid];
        const std::uint64_t earliest = state.lastTurn + static_cast<std::uint64_t>(spacing(state.failures).count());
        if (state.failures >= kFreeFailures && nowNanos < earliest)
            return std::chrono::nanoseconds(earliest - nowNanos);
        state.lastTurn = nowNanos;
        return std::chrono::nanoseconds(0);
    }

    void record(uid_t uid, bool matched)
    {
        std::lock_guard lock(m_mutex);
        if (matched) {
            m_users.erase(uid);
            return;
        }
        ++m_users[uid].failures;
    }

    unsigned failures(uid_t uid) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_users.find(uid);
        return it == m_users.end() ? 0 : it->second.failures;
    }

private:
    struct State {
        unsigned failures = 0;
        std::uint64_t lastTurn = 0; // monotonic nanoseconds: when the last check ran or is to run
    };
    mutable std::mutex m_mutex;
    std::map<uid_t, State> m_users;
};

} // namespace qsx
