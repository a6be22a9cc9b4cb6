// The settings on a booted machine, as an administrator changes them: the Remote Desktop field follows
// the computer's state through a freeze, a restart that reverts the preferences folder, and a thaw;
// the policy flag lasts only until quiescord starts again.
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kRemoteDesktopPlist = "/Library/Preferences/com.apple.RemoteDesktop.plist";

void prepare(const E2EMachine& m)
{
    addAdministrator(m);
    logInAdministrator(m);
}

// "Text1" to "Text4" of the Remote Desktop preferences, "" for a missing one.
std::vector<std::string> remoteDesktopTexts(const E2EMachine& m)
{
    std::ifstream in(m.layout().host(kRemoteDesktopPlist), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plist = readPropertyList(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<std::string> texts(4);
    if (!plist || !plist->dictionary())
        return texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (const Value* v = find(*plist->dictionary(), "Text" + std::to_string(i + 1)); v && v->string())
            texts[i] = *v->string();
    return texts;
}

// Waits until the second field shows `text` (the write follows the reply, and the start-up's comes 2 s
// after the daemon starts).
::testing::AssertionResult fieldTwoShows(const E2EMachine& m, const std::string& text)
{
    if (qsx::testing::waitUntil([&] { return remoteDesktopTexts(m)[1] == text; }, std::chrono::seconds(60)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Text2 is \"" << remoteDesktopTexts(m)[1] << "\", not \"" << text << "\"";
}

} // namespace

TEST(SettingsE2E, RemoteDesktopFieldFollowsTheStateAndPolicyFlagLastsUntilTheDaemonStarts)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    EXPECT_EQ(adminClient(m, { "settings" }), "ARDInfoField 0\nRestartInsteadOfLogout NO\nPolicyChanged NO\nAllowLocalConfigChange YES\n");

    ASSERT_EQ(adminClient(m, { "set-ard", "2" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Thawed"));
    EXPECT_EQ(adminClient(m, { "set-ard", "5" }), "error com.tessaril.apfs.preference 3105\n");
    ASSERT_EQ(adminClient(m, { "set-policy-changed", "1" }), "ok\n");
    EXPECT_EQ(adminClient(m, { "settings" }), "ARDInfoField 2\nRestartInsteadOfLogout NO\nPolicyChanged YES\nAllowLocalConfigChange YES\n");

    ASSERT_EQ(adminClient(m, { "freeze" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Frozen"));

    // The restart reverts the preferences folder to the freeze point; the start-up writes the field again.
    ASSERT_NO_FATAL_FAILURE(restartAndWait(m, 2));
    EXPECT_TRUE(fieldTwoShows(m, "Frozen"));
    EXPECT_EQ(adminClient(m, { "settings" }), "ARDInfoField 2\nRestartInsteadOfLogout NO\nPolicyChanged NO\nAllowLocalConfigChange YES\n");

    ASSERT_NO_FATAL_FAILURE(logInAdministrator(m));
    ASSERT_EQ(adminClient(m, { "thaw" }), "ok\n");
    EXPECT_TRUE(fieldTwoShows(m, "Thawed (Restart required)"));
    const auto texts = remoteDesktopTexts(m);
    EXPECT_EQ(texts[0] + texts[2] + texts[3], "");
}
