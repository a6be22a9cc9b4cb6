// The fault plan: chosen calls fail with a chosen Darwin errno, for tests of the programs above.
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/disk/DiskHostTransaction.h"

#include <cerrno>
#include <unistd.h>

namespace qsx::disk {

Result<void> DiskHost::setFault(const std::string& operation, int darwinErrno, const std::string& volumeUuid, int count)
{
    return transact([&](DiskState&) -> Result<void> {
        auto stored = readPropertyListFile(m_state + "/faults.plist");
        Dictionary plan = stored && stored->dictionary() ? *stored->dictionary() : Dictionary {};
        plan[operation] = Dictionary { { "Errno", static_cast<std::int64_t>(darwinErrno) }, { "Volume", volumeUuid },
            { "Remaining", static_cast<std::int64_t>(count) } };
        auto bytes = writePropertyList(Value(plan), PropertyListFormat::Xml);
        if (!bytes)
            return std::move(bytes).error();
        return writeFileAtomically(m_state + "/faults.plist", *bytes, 0644);
    });
}

Result<void> DiskHost::clearFaults()
{
    return transact([&](DiskState&) -> Result<void> {
        if (::unlink((m_state + "/faults.plist").c_str()) != 0 && errno != ENOENT)
            return posixErrorFromErrno("unlink faults");
        return {};
    });
}

// Called inside a transaction.
Result<void> DiskHost::checkFault(const std::string& op, const std::string& uuid)
{
    auto stored = readPropertyListFile(m_state + "/faults.plist");
    if (!stored || !stored->dictionary())
        return {};
    Dictionary plan = *stored->dictionary();
    auto it = plan.find(op);
    if (it == plan.end())
        return {};
    const Value& f = it->second;
    const Value* vol = f.find("Volume");
    if (vol && vol->string() && !vol->string()->empty() && *vol->string() != uuid)
        return {};
    const Value* e = f.find("Errno");
    const int code = e && e->isNumber() ? static_cast<int>(e->int64Value()) : static_cast<int>(DarwinErrno::kEIO);
    const Value* rem = f.find("Remaining");
    std::int64_t remaining = rem && rem->isNumber() ? rem->int64Value() : 0;
    if (remaining > 0) {
        if (remaining == 1)
            plan.erase(it);
        else
            (*it->second.dictionary())["Remaining"] = remaining - 1;
        // The planned failure happens either way; a count that was not written down would make it
        // happen again.
        auto bytes = writePropertyList(Value(plan), PropertyListFormat::Xml);
        auto written = bytes ? writeFileAtomically(m_state + "/faults.plist", *bytes, 0644) : Result<void>(bytes.error());
        if (!written)
            diskLog().error("Cannot count down the fault plan for %{public}@: %{public}@", op, written.error());
    }
    return posixError(static_cast<DarwinErrno>(code), "fault plan: " + op);
}

} // namespace qsx::disk
