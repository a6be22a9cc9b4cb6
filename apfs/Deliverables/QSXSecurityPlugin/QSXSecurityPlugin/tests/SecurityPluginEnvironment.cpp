#include "SecurityPluginFixture.h"

// The entry points' mechanisms live in the running test's world: the one definition for every test
// file of the program.
qsx::securityplugin::MechanismEnvironment qsx::securityplugin::pluginMechanismEnvironment()
{
    return testing::g_fixture ? testing::g_fixture->environment() : MechanismEnvironment {};
}
