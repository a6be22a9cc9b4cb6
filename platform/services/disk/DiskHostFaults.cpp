// The fault plan: chosen calls fail with a chosen Darwin errno, for tests of the programs above.
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskHostTransaction.h"

#include "platform/core/FaultPlan.h"

#include <algorithm>

namespace qsx::disk {

namespace {

// The plan as the file keeps it; no file is an empty plan. A file that is not a plan is an error: a
// test that planned failures must not run as if it had planned none.
Result<void> loadPlan(const std::string& path, FaultPlan& plan)
{
    auto stored = readPropertyListFile(path);
    if (!stored && isError(stored.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadNoSuchFile)))
        return {};
    if (!stored)
        return std::move(stored).error();
    return plan.load(*stored);
}

Result<void> savePlan(const std::string& path, const FaultPlan& plan)
{
    QSX_TRY_ASSIGN(auto bytes, writePropertyList(plan.toPlist(), PropertyListFormat::Xml));
    return writeFileAtomically(path, bytes, 0644);
}

} // namespace

Result<void> DiskHost::setFault(const std::string& operation, int darwinErrno, const std::string& volumeUuid, int count, int nth)
{
    return transact([&](DiskState&) -> Result<void> {
        FaultPlan plan;
        QSX_TRY(loadPlan(m_state + "/faults.plist", plan));
        // One fault per operation: a new one replaces the earlier.
        plan.clear(operation);
        plan.add({ .operation = operation, .code = darwinErrno, .scope = volumeUuid, .nth = static_cast<std::size_t>(std::max(nth, 1)),
            .count = static_cast<std::size_t>(std::max(count, 0)) });
        return savePlan(m_state + "/faults.plist", plan);
    });
}

Result<void> DiskHost::clearFaults()
{
    return transact([&](DiskState&) -> Result<void> { return savePlan(m_state + "/faults.plist", FaultPlan {}); });
}

// Called inside a transaction.
Result<void> DiskHost::checkFault(const std::string& op, const std::string& uuid)
{
    FaultPlan plan;
    if (auto loaded = loadPlan(m_state + "/faults.plist", plan); !loaded) {
        diskLog().error("Cannot read the fault plan: %{public}@", loaded.error());
        return std::move(loaded).error();
    }
    if (plan.empty())
        return {};
    auto code = plan.failure(op, uuid);
    // The counts are written down whether or not this call fails: "the nth call" counts every call.
    if (auto written = savePlan(m_state + "/faults.plist", plan); !written)
        diskLog().error("Cannot count down the fault plan for %{public}@: %{public}@", op, written.error());
    if (!code)
        return {};
    return posixError(static_cast<DarwinErrno>(*code), "fault plan: " + op);
}

Result<void> DiskHost::plannedFault(const std::string& operation, const std::string& scope)
{
    return transact([&](DiskState&) -> Result<void> { return checkFault(operation, scope); });
}

} // namespace qsx::disk
