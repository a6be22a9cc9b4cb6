#pragma once
// A booted copy of the end-to-end template machine, for one test: its own short root
// (/tmp/qsx-XXXXXX), platformd tied to the test process, torn down and removed at the end (kept, and
// its place printed, when the test failed).
#include "platform/core/Log.h"
#include "platform/machine/Machine.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::test {

// Generous: these only detect failures.
inline constexpr std::chrono::seconds kDeadline { 90 };

// A program run on the host (such as the machine command): its exit status (-1 when it could not run,
// 128 + the signal when one ended it) and what it printed on its standard output.
struct HostRun {
    int status = -1;
    std::string out;
};
HostRun runOnHost(std::vector<std::string> args);

// A process's resident memory in KiB (0 when it is gone).
std::uint64_t residentKiB(std::int64_t pid);
// The kernel process of the machine whose platformd is `platformd` (0 when it has none: only HFS+
// machines do).
std::int64_t kerneldOf(std::int64_t platformd);

class E2EMachine {
public:
    E2EMachine();  // copies and boots; failures are reported with ADD_FAILURE and leave ok() false
    ~E2EMachine(); // shuts down (kills on failure) and removes the copy
    E2EMachine(const E2EMachine&) = delete;
    E2EMachine& operator=(const E2EMachine&) = delete;

    bool ok() const { return m_ok; }
    const machine::Layout& layout() const { return m_layout; }
    std::string logPath() const { return m_layout.run() + "/log"; }
    std::uint64_t logEnd() const;
    // The first record from `from` on whose message contains `text` (empty message on time-out).
    std::string waitForLog(std::string_view text, std::uint64_t from = 0) const;
    // The same for a record written by process `pid`.
    std::string waitForLogOf(std::int64_t pid, std::string_view text, std::uint64_t from = 0) const;
    // Whether a record from `from` on contains `text`, now.
    bool logContains(std::string_view text, std::uint64_t from = 0) const;

    // Runs the command in the machine as `user` (root when absent); its status, -1 when it cannot run.
    int exec(std::vector<std::string> command, std::optional<std::string> user = std::nullopt) const;
    // The pid that answers the test daemon's ping on `service` (0 on failure).
    std::int64_t ping(const std::string& service) const;
    // launchd's record of a job: {PID, Runs}; {-1, -1} when it is not loaded.
    std::pair<std::int64_t, std::int64_t> job(const std::string& label) const;

private:
    machine::Layout m_layout;
    bool m_ok = false;
};

} // namespace qsx::test
