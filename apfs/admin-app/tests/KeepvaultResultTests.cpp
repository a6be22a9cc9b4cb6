// A results-sheet row shows its status the way its kind (creating or deleting) words it, with the
// application's own texts.
#include "apfs/admin-app/core/KeepvaultResult.h"
#include "apfs/admin-app/tests/FakeServices.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using S = KeepvaultStatus;
using C = KeepvaultTextColor;

// Puts one create row and one remove row into each status of the table. The two kinds differ only
// in their words for Done and Executing; the other statuses read the same in both.
TEST(KeepvaultResult, EveryStatusReadsAsItsKindWordsIt)
{
    testing::ApplicationBundle bundle;
    struct Row {
        S status;
        const char* created;
        const char* deleted;
        const char* statusImage;
        C color;
        // The two flags are separate facts: Pending has both false, so a row that has not ended
        // need not be running.
        bool executing;
        bool ended;
    };
    const Row rows[] = {
        { S::Done, "Created", "Deleted", "StatusAvailable", C::ControlText, false, true },
        { S::Failed, "Failed", "Failed", "StatusUnavailable", C::ControlText, false, true },
        { S::Cancelled, "Cancelled", "Cancelled", "StatusUnavailable", C::ControlText, false, true },
        { S::Pending, "Pending\u2026", "Pending\u2026", "", C::Tertiary, false, false },
        { S::Executing, "Creating\u2026", "Deleting\u2026", "", C::Tertiary, true, false },
        // A number that is no status has no words and no image.
        { static_cast<S>(7), "", "", "", C::ControlText, false, false },
    };
    for (const auto& row : rows) {
        // Traced as a number because the last case, 7, has no enumerator to name it.
        SCOPED_TRACE(static_cast<int>(row.status));
        // Fresh rows for each case, so no status carries over from the one before.
        KeepvaultCreateResult create("alice", false);
        KeepvaultRemoveResult remove("alice", false);
        EXPECT_EQ(create.status(), S::Pending) << "a new row is pending";
        create.setStatus(row.status);
        remove.setStatus(row.status);
        EXPECT_EQ(create.statusMessage(), row.created);
        EXPECT_EQ(remove.statusMessage(), row.deleted);
        EXPECT_EQ(create.statusImageName(), row.statusImage);
        EXPECT_EQ(create.statusTextColor(), row.color);
        EXPECT_EQ(create.executing(), row.executing);
        EXPECT_EQ(create.ended(), row.ended);
    }
    // The image goes with the kind of owner, not the status: "Everyone" for the shared row, "User"
    // for alice's.
    EXPECT_EQ(KeepvaultCreateResult("KEEPVAULT", true).imageName(), "Everyone");
    EXPECT_EQ(KeepvaultRemoveResult("alice", false).imageName(), "User");
}

} // namespace
} // namespace qsx::app
