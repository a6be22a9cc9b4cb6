// The role lookup quiescord and the administration application share, over a disk world of its own:
// the roles as the registry gives them, none for a volume without roles, none for a disk that is gone.
#include "QSXVolumeRole.h"

#include "platform/services/disk/tests/DiskFixture.h"

namespace qsx {
namespace {

class QSXVolumeRole : public disk::testing::DiskFixture { };

TEST_F(QSXVolumeRole, RolesOfEachVolumeOfTheGroup)
{
    auto preboot = host->addVolume(disk::NewVolume { container, "Preboot", { "Preboot" }, group, std::nullopt, false });
    ASSERT_TRUE(preboot);
    auto session = disk::DASessionCreate();
    ASSERT_TRUE(session);

    struct Case {
        std::string bsd;
        std::optional<Array> roles;
    };
    const Case cases[] = {
        { "disk1s1", Array { Value("System") } },
        { data, Array { Value("Data") } },
        { *preboot, Array { Value("Preboot") } },
        { scratch, std::nullopt },
        { container, std::nullopt },
        { "disk1s99", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bsd);
        EXPECT_EQ(copyVolumeRole(disk::DADiskCreateFromBSDName(session, c.bsd)), c.roles);
    }
    EXPECT_EQ(copyVolumeRole(nullptr), std::nullopt);
    EXPECT_TRUE(volumeRolesContain(Array { Value("Data"), Value("System") }, "System"));
    EXPECT_FALSE(volumeRolesContain(Array { Value(1), Value("Systems") }, "System"));
}

} // namespace
} // namespace qsx
