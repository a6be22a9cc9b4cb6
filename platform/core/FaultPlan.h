#pragma once
// Failures a host injects into its own operations, so that tests can see how callers cope with them.
// Every host that can fail on purpose uses this one plan.
//
//     plan.add({ .operation = "CopyEvents", .code = kIOReturnError });                      // every call
//     plan.add({ .operation = "mount", .code = EBUSY, .scope = "disk1s3", .nth = 2, .count = 1 });
//     if (auto code = plan.failure("mount", bsdName)) return posixError(*code, ...);
//
// A fault matches a call of its operation, in its scope (empty: any scope). Matching calls are counted
// per fault: calls before the nth pass, then `count` calls fail (0: every call from then on), then the
// fault is spent and removed. When several faults match, the one added first decides. The code's
// meaning (IOReturn, Darwin errno, OSStatus) is the host's; the plan only carries it.
// A plan can be kept in a file between processes (toPlist / load), counts included, so that a host
// serving several processes fails "the second call" whichever process makes it.
// All functions are thread-safe.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx {

struct Fault {
    std::string operation {};
    std::int64_t code = 0;
    std::string scope {};   // empty: every scope
    std::size_t nth = 1;    // the first matching call that fails
    std::size_t count = 0;  // calls that fail from the nth on; 0: all of them
};

class FaultPlan {
public:
    void add(Fault fault);
    // Removes every fault of `operation` (of all operations when empty).
    void clear(std::string_view operation = {});
    // The code this call of `operation` in `scope` must fail with, or nothing; counts the call.
    std::optional<std::int64_t> failure(std::string_view operation, std::string_view scope = {});
    bool empty() const;

    // [{"Operation", "Code", "Scope", "Nth", "Count", "Seen", "Failed"}], oldest first.
    Value toPlist() const;
    // Replaces the plan with the one `plist` holds; EINVAL (and the plan unchanged) when it is not one.
    Result<void> load(const Value& plist);

private:
    struct Entry {
        Fault fault;
        std::size_t seen = 0;
        std::size_t failed = 0;
    };
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace qsx
