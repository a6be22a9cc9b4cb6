// Preferences on a temporary machine root: scopes, no stale reads, atomic whole-file writes, failures.
#include "platform/services/preferences/Preferences.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/testing/TestSupport.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace qsx;
using namespace qsx::prefs;

namespace {

// Gives each test a temporary machine root with two users: anna, whose home is the usual one, and
// bob, whose record names a home on another volume. Tests act through the API and then compare
// with the file itself.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion, so neither the setup below nor the test body runs without a working
        // temporary root.
        ASSERT_TRUE(m_root.ok());
        // One iteration keeps adding users fast; the strength of the password hash does not matter
        // to these tests.
        directory::Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(directory::Directory::addUser("anna", "Anna", "pw", false));
        ASSERT_TRUE(directory::Directory::addUser("bob", "Bob", "pw", false));
        ASSERT_TRUE(directory::Directory::setAttribute(directory::RecordType::Users, "bob", directory::kNFSHomeDirectory,
                                                       { Value("/Volumes/Data/bob") }));
        // Without this, the current user would be whoever runs the tests, looked up by effective
        // uid in a directory that holds just the users added here.
        setCurrentUserForTesting("anna");
    }
    // The hook, the pending changes and the user name are process-wide and outlive the fixture, so
    // they would leak into the next test. The hook must go for another reason too: it may capture
    // a test's local variables by reference.
    void TearDown() override
    {
        setWriteFaultForTesting(nullptr);
        discardUnwrittenForTesting();
        setCurrentUserForTesting(std::nullopt);
    }
    std::string host(const std::string& macPath) { return m_root.host(macPath); }
    // Reads the file without the preferences API, so pending changes do not show. A missing file
    // or one without a dictionary gives an empty result.
    Dictionary onDisk(const std::string& macPath)
    {
        auto v = readPropertyListFile(host(macPath));
        return v && v->dictionary() ? *v->dictionary() : Dictionary {};
    }
    qsx::testing::MachineRoot m_root;
};

TEST_F(PreferencesTest, ScopesMapToTheirFiles)
{
    struct Case {
        const char* user;
        const char* hostName;
        const char* path; // nullptr: not kept
    };
    // The first three cases cover the machine file, a default home and a home taken from the
    // record. The last three fail: two are unsupported combinations, and "carol" is a supported
    // one whose user does not exist.
    const Case cases[] = {
        { kCFPreferencesAnyUser, kCFPreferencesCurrentHost, "/Library/Preferences/com.apple.RemoteDesktop.plist" },
        { kCFPreferencesCurrentUser, kCFPreferencesAnyHost, "/Users/anna/Library/Preferences/com.apple.RemoteDesktop.plist" },
        { "bob", kCFPreferencesAnyHost, "/Volumes/Data/bob/Library/Preferences/com.apple.RemoteDesktop.plist" },
        { kCFPreferencesAnyUser, kCFPreferencesAnyHost, nullptr },
        { kCFPreferencesCurrentUser, kCFPreferencesCurrentHost, nullptr },
        { "carol", kCFPreferencesAnyHost, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.hostName);
        auto path = preferencesPath("com.apple.RemoteDesktop", c.user, c.hostName);
        EXPECT_EQ(path.ok(), c.path != nullptr);
        // Called for the failing scopes too, where the set has no result to report; the checks
        // below show it through a nil read and a false Synchronize.
        CFPreferencesSetValue("Text1", Value("x"), "com.apple.RemoteDesktop", c.user, c.hostName);
        if (!c.path) {
            EXPECT_TRUE(CFPreferencesCopyValue("Text1", "com.apple.RemoteDesktop", c.user, c.hostName).isNil());
            EXPECT_FALSE(CFPreferencesSynchronize("com.apple.RemoteDesktop", c.user, c.hostName));
            continue;
        }
        EXPECT_EQ(*path, c.path);
        EXPECT_TRUE(CFPreferencesSynchronize("com.apple.RemoteDesktop", c.user, c.hostName));
        EXPECT_EQ(onDisk(c.path)["Text1"], Value("x"));
    }
    // The short form must reach the file the second case wrote, the one in anna's home.
    EXPECT_EQ(CFPreferencesCopyAppValue("Text1", "com.apple.RemoteDesktop"), Value("x"));
    // An empty name, the parent folder and a name with a slash: none of these is a plain file
    // name.
    for (const char* bad : { "", "..", "a/b" })
        EXPECT_FALSE(preferencesPath(bad, kCFPreferencesAnyUser, kCFPreferencesCurrentHost)) << bad;
}

TEST_F(PreferencesTest, ReadsSeeTheFileAsItIsNow)
{
    const char* domain = "com.tessaril.keepvaults";
    const std::string mac = "/Library/Preferences/com.tessaril.keepvaults.plist";
    // Two keys are stored so that replacing the file with just one of them can show whether the
    // other lingers.
    CFPreferencesSetValue("Keepvaults", Value(Array { Value("A") }), domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSetValue("Other", Value(true), domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    ASSERT_EQ(CFPreferencesCopyValue("Keepvaults", domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost), Value(Array { Value("A") }));

    // Replaced behind the API's back (as XML): the new content is read, and a later set keeps XML.
    auto xml = writePropertyList(Value(Dictionary { { "Keepvaults", Value(Array { Value("B") }) } }), PropertyListFormat::Xml);
    ASSERT_TRUE(writeFileAtomically(host(mac), std::span<const std::uint8_t>(*xml), 0644));
    EXPECT_EQ(CFPreferencesCopyValue("Keepvaults", domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost), Value(Array { Value("B") }));
    // "Other" was in the replaced file only, so any value here would come from a stale copy.
    EXPECT_TRUE(CFPreferencesCopyValue("Other", domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost).isNil());
    CFPreferencesSetValue("Added", Value(1), domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // Starts as the format that is not expected, so the check passes only if reading the file sets
    // it to XML.
    PropertyListFormat format = PropertyListFormat::Binary;
    ASSERT_TRUE(readPropertyListFile(host(mac), &format));
    EXPECT_EQ(format, PropertyListFormat::Xml);
    // An empty key list asks for the whole domain: "Keepvaults" from the replacement file and
    // "Added" from the later set.
    EXPECT_EQ(CFPreferencesCopyMultiple({}, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost),
              (Dictionary { { "Keepvaults", Value(Array { Value("B") }) }, { "Added", Value(1) } }));

    // Deleted behind the API's back: nothing is left.
    std::filesystem::remove(host(mac));
    // The earlier writes succeeded, so no pending change remains to be laid over the missing file.
    EXPECT_TRUE(CFPreferencesCopyValue("Keepvaults", domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost).isNil());
    EXPECT_TRUE(CFPreferencesCopyMultiple({ "Keepvaults", "Added" }, domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost).empty());
    // Nothing is pending, so this succeeds without a write and the deleted file must stay deleted.
    EXPECT_TRUE(CFPreferencesSynchronize(domain, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    EXPECT_FALSE(std::filesystem::exists(host(mac))) << "synchronize with nothing to write recreated the file";
}

TEST_F(PreferencesTest, NilRemovesAndBooleansStayBooleans)
{
    const char* d = "com.apple.commerce";
    CFPreferencesSetValue("AutoUpdate", Value(false), d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    CFPreferencesSetValue("AutoUpdateRestartRequired", Value(false), d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // A default Value is nil and therefore removes the key; the second key must survive the
    // rewrite.
    CFPreferencesSetValue("AutoUpdate", Value(), d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    auto disk = onDisk("/Library/Preferences/com.apple.commerce.plist");
    EXPECT_EQ(disk.count("AutoUpdate"), 0u);
    ASSERT_EQ(disk.count("AutoUpdateRestartRequired"), 1u);
    // The type is checked in its own right, because a boolean must come back from the file as a
    // boolean and not as a number.
    EXPECT_TRUE(disk["AutoUpdateRestartRequired"].isBoolean());
    EXPECT_TRUE(CFPreferencesCopyValue("AutoUpdate", d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost).isNil());
    // A value no property list can hold is refused, the rest of the call still applies.
    CFPreferencesSetMultiple({ { "Url", Value(Url { "file:///" }) }, { "Fine", Value("yes") } }, { "AutoUpdateRestartRequired" }, d,
                             kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // The URL was refused, "Fine" was stored and the listed key was removed, which leaves exactly
    // one entry.
    EXPECT_EQ(onDisk("/Library/Preferences/com.apple.commerce.plist"), (Dictionary { { "Fine", Value("yes") } }));
}

TEST_F(PreferencesTest, AFailedWriteIsKeptReadBackAndRetriedBySynchronize)
{
    const char* d = "com.apple.SoftwareUpdate";
    const std::string mac = "/Library/Preferences/com.apple.SoftwareUpdate.plist";
    bool failing = true;
    // The flag is captured by reference, so clearing it later lets the retry through with the same
    // hook in place. The path comparison limits the fault to one domain.
    setWriteFaultForTesting([&](const std::string& path) -> std::optional<ErrorObject> {
        if (failing && path == mac)
            return posixError(DarwinErrno::kENOSPC);
        return std::nullopt;
    });
    CFPreferencesSetValue("AutomaticDownload", Value(false), d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    // The hook fails the write before the file is touched, so not even an empty file appears.
    EXPECT_FALSE(std::filesystem::exists(host(mac)));
    // With no file on disk, this value can only come from the changes kept in the process.
    EXPECT_EQ(CFPreferencesCopyValue("AutomaticDownload", d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost), Value(false));
    // This retries the write, meets the fault again and keeps the change for the next attempt.
    EXPECT_FALSE(CFPreferencesSynchronize(d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    // Other domains are unaffected.
    CFPreferencesSetValue("AutoUpdate", Value(false), "com.apple.commerce", kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    EXPECT_TRUE(CFPreferencesSynchronize("com.apple.commerce", kCFPreferencesAnyUser, kCFPreferencesCurrentHost));

    failing = false;
    // No new set is made here: the value that reaches the disk is the one kept since the failed
    // write.
    EXPECT_TRUE(CFPreferencesSynchronize(d, kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
    EXPECT_EQ(onDisk(mac)["AutomaticDownload"], Value(false));
    EXPECT_TRUE(onDisk(mac)["AutomaticDownload"].isBoolean());
}

} // namespace
