#include "QSXConstants.h"

#include "platform/core/Uuid.h"

#include <gtest/gtest.h>

#include <string>

using namespace qsx;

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
