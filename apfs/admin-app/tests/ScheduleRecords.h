#pragma once
// The schedule and script records the schedule tests hand the fake quiescord, as it replies them.
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Value.h"

#include <initializer_list>
#include <string>

namespace qsx::app::testing {

// A repeating schedule; its UUID is made from the name, so two records of one name are one schedule.
inline Dictionary scheduleRecord(const std::string& name, unsigned start, unsigned end, unsigned days, bool active = true)
{
    return Dictionary {
        { kScheduleNameKey, Value(name) },
        { kScheduleUUIDKey, Value("UUID-" + name) },
        { kScheduleStartTimeKey, Value(start) },
        { kScheduleEndTimeKey, Value(end) },
        { kScheduleDayOfWeekKey, Value(days) },
        { kScheduleActiveKey, Value(active) },
        { kScheduleOnceOnlyKey, Value(false) },
    };
}

// A root-owned, executable script of the Scripts folder.
inline Dictionary scriptRecord(const std::string& name)
{
    return Dictionary { { kScriptNameKey, Value(name) }, { kScriptPermissonKey, Value(0755) }, { kScriptOwnerKey, Value(0) },
        { kScriptGroupKey, Value(0) } };
}

inline Array scriptRecords(std::initializer_list<const char*> names)
{
    Array out;
    for (const char* n : names)
        out.push_back(scriptRecord(n));
    return out;
}

} // namespace qsx::app::testing
