#include "platform/core/FaultPlan.h"

#include <algorithm>

namespace qsx {

void FaultPlan::add(Fault fault)
{
    if (fault.nth == 0)
        fault.nth = 1;
    std::lock_guard lock(m_mutex);
    m_entries.push_back(Entry { std::move(fault) });
}

void FaultPlan::clear(std::string_view operation)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& e) { return operation.empty() || e.fault.operation == operation; });
}

std::optional<std::int64_t> FaultPlan::failure(std::string_view operation, std::string_view scope)
{
    std::lock_guard lock(m_mutex);
    std::optional<std::int64_t> decided;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry& e = *it;
        if (e.fault.operation != operation || (!e.fault.scope.empty() && e.fault.scope != scope)) {
            ++it;
            continue;
        }
        // Every matching fault counts the call, so "the nth call" means the nth call of the operation
        // whatever other faults decided earlier ones.
        ++e.seen;
        if (!decided && e.seen >= e.fault.nth) {
            decided = e.fault.code;
            ++e.failed;
        }
        if (e.fault.count != 0 && e.failed >= e.fault.count)
            it = m_entries.erase(it);
        else
            ++it;
    }
    return decided;
}

bool FaultPlan::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_entries.empty();
}

} // namespace qsx
