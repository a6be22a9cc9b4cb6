// How the application words its errors: the product domains' texts (from the application's own string
// table), the rewrite of connection errors, and what an alert reads from an error.
#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/ErrorPresentation.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Errors.h"

#include "FakeServices.h"

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

// The bundle member makes the application's resources the main bundle before each test body runs,
// so the texts can be found in its string table. GoogleTest builds a new fixture for every test,
// so a test that installs another main bundle does not affect the next one.
class ErrorPresentationTest : public ::testing::Test {
protected:
    testing::ApplicationBundle bundle;
};

struct TextCase {
    const char* domain;
    std::int64_t code;
    const char* action; // the "QuiescorAction" value, nullptr: none
    const char* text;   // nullptr: the providers give none
};

TEST_F(ErrorPresentationTest, ProductDomainsGiveTheirTextsAndNothingElse)
{
    const char* ft = kQSXFreezeThawErrorDomain;
    const char* pref = kQSXPreferenceErrorDomain;
    // Domain and code choose the text together: 3108 has one in the preference domain and none in
    // the freeze/thaw domain, while 1000 is the other way round. For 1003 and 1004 the action
    // picks the wording, and only the exact value "Thaw" gives the Thaw sentence; a missing
    // action, or "thaw" in lower case for 1003, gives the Freeze one.
    const TextCase cases[] = {
        { ft, 1000, nullptr, "Volume is not thawed." },
        { ft, 1001, nullptr, "A restart is required to thaw the volume." },
        { ft, 1002, nullptr, nullptr },
        { ft, 1003, "Thaw", "Unable to Thaw the computer because Quiescor is installing software updates during maintenance." },
        { ft, 1003, "Freeze", "Unable to Freeze the computer because Quiescor is installing software updates during maintenance." },
        { ft, 1003, nullptr, "Unable to Freeze the computer because Quiescor is installing software updates during maintenance." },
        { ft, 1003, "thaw", "Unable to Freeze the computer because Quiescor is installing software updates during maintenance." },
        { ft, 1004, "Thaw", "Unable to Thaw the computer because Quiescor is running script during maintenance." },
        { ft, 1004, nullptr, "Unable to Freeze the computer because Quiescor is running script during maintenance." },
        { ft, 1005, nullptr, nullptr },
        { ft, 3108, nullptr, nullptr },
        { pref, 3100, nullptr, nullptr },
        { pref, 3101, nullptr, "Could not save Quiescor password." },
        { pref, 3102, nullptr, "Could not save Quiescor password." },
        { pref, 3103, nullptr, "Could not save Quiescor password." },
        { pref, 3104, nullptr, "Maximum reached." },
        { pref, 3105, nullptr, "Invalid data." },
        { pref, 3106, nullptr, "Item not found." },
        { pref, 3107, nullptr, "Authentication with Quiescor password is required." },
        { pref, 3108, nullptr, "Incorrect Quiescor password." },
        { pref, 3109, nullptr, "Could not read preferences" },
        { pref, 3110, nullptr, "Could not write preferences." },
        { pref, 3111, nullptr, "Holdbay not mounted." },
        { pref, 3112, nullptr, nullptr },
        { pref, 1000, nullptr, nullptr },
        { kCocoaErrorDomain, 4097, nullptr, nullptr },
        { kOSStatusErrorDomain, -60005, nullptr, nullptr },
    };
    for (const auto& c : cases) {
        ErrorObject error { c.domain, c.code, {} };
        // With no action the key is left out altogether, so these rows test a missing entry and
        // not an empty one.
        if (c.action)
            error.userInfo[kQSXActionKey] = Value(c.action);
        const auto text = productErrorDescription(error);
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code) + " " + (c.action ? c.action : "(no action)"));
        if (c.text) {
            // Must be an ASSERT: it leaves the test before the next line dereferences an empty
            // optional.
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, c.text);
        } else {
            EXPECT_FALSE(text.has_value()) << *text;
        }
    }
}

TEST_F(ErrorPresentationTest, ProductTextsComeFromTheStringTable)
{
    // A localization of its own for one text: the provider reads the table, not a literal.
    qsx::testing::TempDir dir;
    // Replaces the main bundle the fixture installed with one whose table holds this single entry.
    // Code 3108 must then read the translation, while 3104 has no entry and falls back to its
    // English key.
    testing::useBundleWithStrings(dir.path(), Dictionary { { "Incorrect Quiescor password.", Value("Mot de passe Quiescor incorrect.") } });
    EXPECT_EQ(productErrorDescription(ErrorObject { kQSXPreferenceErrorDomain, 3108, {} }), "Mot de passe Quiescor incorrect.");
    // A text the table lacks reads as its key.
    EXPECT_EQ(productErrorDescription(ErrorObject { kQSXPreferenceErrorDomain, 3104, {} }), "Maximum reached.");
}

TEST_F(ErrorPresentationTest, OnlyConnectionErrorsGainTheDaemonFailureReason)
{
    // The rows sit on both edges of the rewritten codes: 4096 and 4224 are rewritten, 4095 and
    // 4225 are not. The last two rows use codes that are rewritten in the Cocoa domain, 4097 and
    // 4099, to show that the domain has to match as well.
    const struct {
        const char* domain;
        std::int64_t code;
        bool rewritten;
    } cases[] = {
        { kCocoaErrorDomain, 4095, false },
        { kCocoaErrorDomain, 4096, true },
        { kCocoaErrorDomain, 4097, true },
        { kCocoaErrorDomain, 4099, true },
        { kCocoaErrorDomain, 4224, true },
        { kCocoaErrorDomain, 4225, false },
        { kCocoaErrorDomain, 260, false },
        { kOSStatusErrorDomain, 4097, false },
        { kQSXPreferenceErrorDomain, 4099, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
        // The error starts with one entry of its own, so the checks below can tell adding a reason
        // from replacing the whole userInfo.
        ErrorObject error { c.domain, c.code, Dictionary { { "NSDebugDescription", Value("kept") } } };
        const ErrorObject shown = applicationWillPresentError(error);
        EXPECT_EQ(shown.domain, c.domain);
        EXPECT_EQ(shown.code, c.code);
        const Value* debug = find(shown.userInfo, "NSDebugDescription");
        ASSERT_NE(debug, nullptr);
        EXPECT_EQ(*debug->string(), "kept");
        const Value* reason = find(shown.userInfo, kLocalizedFailureReasonErrorKey);
        if (c.rewritten) {
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(*reason->string(), "Unable to communicate with Quiescor daemon.");
        } else {
            EXPECT_EQ(reason, nullptr);
            // Still only the entry put in above: an error that is not rewritten gains no key of
            // any kind.
            EXPECT_EQ(shown.userInfo.size(), 1u);
        }
    }
}

TEST_F(ErrorPresentationTest, DescriptionPrefersTheErrorsOwnTextThenTheProviderThenTheReason)
{
    // The provider has a text for this same code, "Incorrect Quiescor password.", so the result
    // shows that the error's own description wins.
    ErrorObject own { kQSXPreferenceErrorDomain, 3108, Dictionary { { ErrorObject::kLocalizedDescriptionKey, Value("Said by the daemon.") } } };
    EXPECT_EQ(describeError(own).description, "Said by the daemon.");

    EXPECT_EQ(describeError(ErrorObject { kQSXPreferenceErrorDomain, 3108, {} }).description, "Incorrect Quiescor password.");

    // The failure reason is added by applicationWillPresentError, so the error has to pass through
    // it before describeError. It has neither a description of its own nor a product text, and the
    // description is therefore a general sentence followed by the reason.
    const auto unreachable = describeError(applicationWillPresentError(ErrorObject { kCocoaErrorDomain, 4099, {} }));
    EXPECT_EQ(unreachable.failureReason, "Unable to communicate with Quiescor daemon.");
    EXPECT_EQ(unreachable.description, "The operation couldn\u2019t be completed. Unable to communicate with Quiescor daemon.");
    EXPECT_TRUE(unreachable.recoveryOptions.empty());

    // With no own text, product text or reason to use, the description is the one errorDescription
    // gives, and the other texts stay empty.
    const auto plain = describeError(osStatusError(-60005));
    EXPECT_EQ(plain.description, errorDescription(osStatusError(-60005)));
    EXPECT_TRUE(plain.failureReason.empty());
    EXPECT_TRUE(plain.recoverySuggestion.empty());
}

TEST_F(ErrorPresentationTest, RecoveryTextsAndOptionsAreRead)
{
    ErrorObject error { kQSXPreferenceErrorDomain, 3109, {} };
    error.userInfo[kLocalizedRecoverySuggestionErrorKey] = Value("Set Quiescor to Thawed and restart.");
    // The order of the options counts, because a prompt for an error is answered with the index of
    // the chosen option: here 0 is "Continue" and 1 is "Quit".
    error.userInfo[kLocalizedRecoveryOptionsErrorKey] = Value(Array { Value("Continue"), Value("Quit") });
    const auto display = describeError(error);
    // The recovery entries do not displace the description, which still comes from the product
    // text for 3109.
    EXPECT_EQ(display.description, "Could not read preferences");
    EXPECT_EQ(display.recoverySuggestion, "Set Quiescor to Thawed and restart.");
    EXPECT_EQ(display.recoveryOptions, (std::vector<std::string> { "Continue", "Quit" }));
}

} // namespace
} // namespace qsx::app
