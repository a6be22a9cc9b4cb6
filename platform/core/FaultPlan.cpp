/*
 * Keeps the planned failures in one list in the order they were added and decides, call by call,
 * which operations fail. failure() is the step that counts: it raises the counters of the matching
 * entries, picks a code and erases spent entries. toPlist() and load() carry the same entries,
 * counters included, to and from a property list. The public functions take the one mutex, so a
 * decision and its counting happen as one step.
 */
#include "platform/core/FaultPlan.h"

#include "platform/core/Errors.h"

#include <algorithm>

namespace qsx {

void FaultPlan::add(Fault fault)
{
    // Calls are numbered from one, so a zero is taken as the first call.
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
        // With nth 2 and count 1, the first call leaves seen at 1 and passes; the second makes it
        // 2, fails, and the entry is erased below. Only the deciding fault's failed counter rises,
        // so a fault hidden behind an earlier one keeps its failures for later calls.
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

Value FaultPlan::toPlist() const
{
    std::lock_guard lock(m_mutex);
    Array out;
    for (const Entry& e : m_entries)
        out.emplace_back(Dictionary { { "Operation", e.fault.operation }, { "Code", e.fault.code }, { "Scope", e.fault.scope },
            { "Nth", static_cast<std::uint64_t>(e.fault.nth) }, { "Count", static_cast<std::uint64_t>(e.fault.count) },
            { "Seen", static_cast<std::uint64_t>(e.seen) }, { "Failed", static_cast<std::uint64_t>(e.failed) } });
    return out;
}

Result<void> FaultPlan::load(const Value& plist)
{
    const Array* list = plist.array();
    if (!list)
        return posixError(DarwinErrno::kEINVAL, "a fault plan is an array");
    std::vector<Entry> entries;
    for (const Value& item : *list) {
        const Value* operation = item.find("Operation");
        const Value* code = item.find("Code");
        const Value* scope = item.find("Scope");
        const Value* counters[] = { item.find("Nth"), item.find("Count"), item.find("Seen"), item.find("Failed") };
        // Negative counters are refused because they are stored unsigned, where -1 would become a
        // huge count.
        if (!operation || !operation->string() || !code || !code->isNumber() || !scope || !scope->string()
            || std::any_of(std::begin(counters), std::end(counters), [](const Value* v) { return !v || !v->isNumber() || v->isBoolean() || v->int64Value() < 0; }))
            return posixError(DarwinErrno::kEINVAL, "not a fault: " + item.description());
        entries.push_back(Entry { Fault { *operation->string(), code->int64Value(), *scope->string(), counters[0]->uint64Value(),
                                      counters[1]->uint64Value() },
            counters[2]->uint64Value(), counters[3]->uint64Value() });
    }
    // The lock is taken only once the whole list has parsed, so a bad item returns earlier with
    // the old plan untouched.
    std::lock_guard lock(m_mutex);
    m_entries = std::move(entries);
    return {};
}

} // namespace qsx
