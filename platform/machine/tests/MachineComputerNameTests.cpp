// The computer's name: stored where the machine's programs read it when the machine is made, the name
// given or else the last part of the machine's root, on the Data volume of either APFS layout.
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/services/preferences/SystemConfiguration.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace qsx;
using namespace qsx::machine;

namespace {

TEST(MachineComputerName, CreateStoresTheNameGivenOrTheMachinesOwn)
{
    struct Case {
        const char* what;
        bool singleVolume;
        std::string given;
        std::string expected;
    };
    const Case cases[] = {
        { "two volumes, no name given", false, "", "lab-7" },
        { "two volumes, a name given", false, "Front Desk", "Front Desk" },
        { "one volume, a name given", true, "Kiosk", "Kiosk" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qsx::testing::TempDir dir;
        ASSERT_TRUE(dir.ok());
        CreateOptions options;
        options.singleVolume = c.singleVolume;
        options.computerName = c.given;
        auto made = createMachine(dir.path() + "/lab-7", options);
        ASSERT_TRUE(made.ok()) << errorObjectDescription(made.error());
        auto stored = readPropertyListFile(made->dataVolume() + prefs::kSystemConfigurationPreferencesPath);
        ASSERT_TRUE(stored.ok()) << errorObjectDescription(stored.error());
        EXPECT_EQ(*stored, Value(prefs::systemConfigurationNaming(c.expected)));
    }
}

} // namespace
