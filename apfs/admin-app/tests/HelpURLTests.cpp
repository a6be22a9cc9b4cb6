// The web-help address: the query's "%" reach the address encoded once more, and the language part is
// the localization's "EN".
#include "apfs/admin-app/core/HelpURL.h"

#include "FakeServices.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

TEST(HelpURLTest, EnglishAddressIsExact)
{
    testing::ApplicationBundle bundle;
    const auto url = qsxWebHelpRedirectorURL();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->text,
        "http://help.tessaril.com/req/HRXRedirector.aspx"
        "?id=842&r=%252FQSM%252F74%252FEN%252Fwwhelp%252Fwwhimpl%252Fjs%252Fhtml%252Fwwhelp.htm");
    // Asked twice, the same address.
    EXPECT_EQ(qsxWebHelpRedirectorURL(), url);
}

TEST(HelpURLTest, LanguagePartFollowsTheLocalization)
{
    const struct {
        const char* en;
        const char* part;
    } cases[] = {
        { "FR", "%252FFR%252Fwwhelp" },
        // Whatever the table says is encoded as the components would: nothing passes raw.
        { "de DE", "%252Fde%20DE%252Fwwhelp" },
        { "%", "%252F%25%252Fwwhelp" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.en);
        qsx::testing::TempDir dir;
        testing::useBundleWithStrings(dir.path(), Dictionary { { "EN", Value(c.en) } });
        const auto url = qsxWebHelpRedirectorURL();
        ASSERT_TRUE(url.has_value());
        EXPECT_NE(url->text.find(std::string("id=842&r=%252FQSM%252F74") + c.part), std::string::npos) << url->text;
    }
}

} // namespace
} // namespace qsx::app
