#include "QSXConstants.h"

#include "platform/core/Uuid.h"
#include "platform/core/Value.h"

#include <gtest/gtest.h>

#include <string>

using namespace qsx;

// Preference files written by one program are read by others and by earlier installations, so the
// stored names must stay exactly these.
TEST(QSXConstants, ScheduleEntryWrittenUnderTheConstantsReadsBackUnderTheStoredNames)
{
    Dictionary entry {
        { kScheduleUUIDKey, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" },
        { kScheduleNameKey, "Nightly" },
        { kScheduleActiveKey, true },
        { kScheduleOnceOnlyKey, false },
        { kScheduleStartTimeKey, 600 },
        { kScheduleEndTimeKey, 660 },
        { kScheduleDayOfWeekKey, 0x02 },
        { kScheduleWarnUserKey, true },
        { kScheduleWarningMinutesKey, 15 },
    };
    Value preferences(Dictionary { { kPreferenceSchedulesKey, Array { Value(entry) } } });

    const Value* schedules = preferences.find("Schedules");
    ASSERT_TRUE(schedules && schedules->array() && schedules->array()->size() == 1);
    const Value& stored = schedules->array()->front();
    struct Case {
        const char* storedName;
        Value value;
    };
    const Case cases[] = {
        { "UUID", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0" },
        { "ScheduleName", "Nightly" },
        { "ActivateSchedule", true },
        { "OnceOnly", false },
        { "StartTime", 600 },
        { "EndTime", 660 },
        { "DayOfWeek", 0x02 },
        { "WarnUser", true },
        { "WarnMinutesBeforeStart", 15 },
    };
    for (const auto& c : cases) {
        const Value* value = stored.find(c.storedName);
        ASSERT_TRUE(value) << c.storedName;
        EXPECT_TRUE(value->identical(c.value)) << c.storedName;
    }
    EXPECT_EQ(stored.dictionary()->size(), std::size(cases));
}

TEST(QSXConstants, ScriptPermissionKeyKeepsItsStoredSpelling)
{
    EXPECT_STREQ(kScriptPermissonKey, "Permisson");
}

TEST(QSXConstants, SnapshotNamesAreTheFullDistinctNames)
{
    const std::string prefix = "com.tessaril.quiescor.";
    const std::string frozen = kQSXFrozenSnapshotName;
    const std::string thawed = kQSXThawedSnapshotName;
    EXPECT_NE(frozen, thawed);
    for (const std::string& name : { frozen, thawed }) {
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        // The rest is one whole UUID in canonical upper-case form.
        std::string rest = name.substr(prefix.size());
        auto uuid = Uuid::parse(rest);
        ASSERT_TRUE(uuid) << name;
        EXPECT_EQ(uuid->string(), rest);
    }
    // Names are compared whole: one that merely shares the prefix, or part of a UUID, is neither.
    for (const std::string& other : { prefix, prefix + "1B73BBE8", frozen.substr(0, frozen.size() - 1),
             thawed + "0" }) {
        EXPECT_NE(other, frozen);
        EXPECT_NE(other, thawed);
    }
}
