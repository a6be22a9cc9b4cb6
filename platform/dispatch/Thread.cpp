/*
 * Starts threads and turns a failed start into an error result, with a shared counter through
 * which tests can force failures.
 */
#include "platform/dispatch/Thread.h"

#include "platform/core/Errors.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/Testing.h"

#include <system_error>

namespace qsx::dispatch {

namespace detail {

std::atomic<int>& injectedThreadStartFailures()
{
    static std::atomic<int> count { 0 };
    return count;
}

} // namespace detail

Result<std::thread> startThread(std::function<void()> fn)
{
    auto& injected = detail::injectedThreadStartFailures();
    for (int n = injected.load(); n > 0;) {
        // A failed exchange reloads n, so concurrent callers never use up the same failure: with a
        // count of 2, exactly two starts fail.
        if (injected.compare_exchange_weak(n, n - 1))
            return posixError(DarwinErrno::kEAGAIN, "cannot start a thread (no thread left)");
    }
    try {
        return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
        return posixErrorFromLinux(e.code().value(), std::string("cannot start a thread: ") + e.what());
    }
}

} // namespace qsx::dispatch

namespace qsx::dispatch::testing {

void failThreadStarts(int count) { detail::injectedThreadStartFailures().store(count); }

} // namespace qsx::dispatch::testing
