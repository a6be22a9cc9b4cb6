// The user-folder mapping: reading the daemon's records, the menus' values, the move requests, the
// plan file, and the tab's logic (rows, enabling, moves and their results).
#include "KeepvaultFakes.h"
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/MappingSession.h"

#include <gtest/gtest.h>

namespace qsx::control::test {
namespace {

// The same keys name a part in a daemon record, in the edits on a mapping and in a move request,
// so one constant serves as input and as expected output.
constexpr const char* kDocuments = "_iDocumentsLocation";
constexpr const char* kLibrary = "_iLibraryLocation";
constexpr const char* kMusic = "_iMusicLocation";
constexpr const char* kSafari = "_iSafariBookmarksLocation";
constexpr const char* kFirefox = "_iFirefoxBookmarksLocation";

// Builds a record like those the daemon returns. The extra entries passed by the tests do not
// repeat a base key, so it does not matter which side a merge would prefer. The long name is
// derived from the short one: "anna" becomes "anna Long".
Dictionary mappingRecord(
    const std::string& name, const std::string& home, Dictionary parts = {}, std::string uid = "501")
{
    Dictionary r { { "_sShortName", name }, { "_sLongName", name + " Long" },
        { "dsAttrTypeStandard:NFSHomeDirectory", home }, { "dsAttrTypeStandard:UniqueID", uid },
        { "dsAttrTypeStandard:PrimaryGroupID", "20" } };
    r.merge(parts);
    return r;
}

// Turns a part's key into its position in kMappingParts, which is also the index of its check box
// in the enabling result. A key that is not in the table gives 0 as well, the index of the first
// part, so pass only keys the table has.
std::size_t partIndexForTest(const char* key)
{
    for (std::size_t i = 0; i < std::size(kMappingParts); ++i)
        if (std::string_view(kMappingParts[i].key) == key)
            return i;
    return 0;
}

// One move as the request carries it. A request maps a part's key, or "homeDirectory", to one of
// these pairs.
Dictionary moveOf(const std::string& source, const std::string& destination)
{
    return Dictionary { { "source", source }, { "destination", destination } };
}

TEST(UserMapping, ReadsTheRecordIntoTheMenusValues)
{
    // The expected values separate what the mapping stores from what the menu shows: homeFolder is
    // empty for a home that is not recognised, while displayedHome still has a value to show.
    struct Case {
        const char* what;
        std::string home;
        Dictionary parts;
        std::optional<std::string> homeFolder;
        std::string displayedHome;
        std::map<std::string, std::string> displayed; // part → menu value
        // Lists the parts whose flag must be on. A part that is not listed must be off, because
        // the check below walks the whole table.
        std::vector<std::string> enabled;
    };
    // A path counts only if it has the user's own name in the right place. For anna,
    // "/Volumes/Data/anna/Music" shows as "/Volumes/Data", but "/Volumes/Data/bob/Music" shows as
    // "Not Mapped" and stays off. "/Volumes/anna/Documents" lies on the volume with her name and
    // so shows as "User Keepvault". Parts are ignored once the home itself has left the boot
    // volume.
    const Case cases[] = {
        { "a part in the user's Keepvault", "/Users/anna", { { kDocuments, "/Volumes/anna/Documents" } },
            "partiallyMapped", "partiallyMapped", { { kDocuments, "User Keepvault" }, { kMusic, "Not Mapped" } },
            { kDocuments } },
        { "a part on another volume", "/Users/anna",
            { { kDocuments, "/Volumes/anna/Documents" }, { kMusic, "/Volumes/Data/anna/Music" } }, "partiallyMapped",
            "partiallyMapped", { { kMusic, "/Volumes/Data" } }, { kDocuments, kMusic } },
        { "another user's folder is not accepted", "/Users/anna",
            { { kDocuments, "/Volumes/anna/Documents" }, { kMusic, "/Volumes/Data/bob/Music" } }, "partiallyMapped",
            "partiallyMapped", { { kMusic, "Not Mapped" } }, { kDocuments } },
        { "nothing accepted keeps the boot home", "/Users/anna", { { kMusic, "/Volumes/Data/bob/Music" } },
            "/Users/anna", "Boot Volume", { { kMusic, "Not Mapped" } }, {} },
        { "bookmarks in the Keepvault and on a volume", "/Users/anna",
            { { kSafari, "/Volumes/anna/Safari" }, { kFirefox, "/Volumes/Data/anna/Profiles" } }, "partiallyMapped",
            "partiallyMapped", { { kSafari, "User Keepvault" }, { kFirefox, "/Volumes/Data" } },
            { kSafari, kFirefox } },
        { "home in the Keepvault", "/Volumes/anna/Users/anna", { { kDocuments, "/Volumes/anna/Documents" } },
            "/Volumes/anna/Users/anna", "User Keepvault", { { kDocuments, "Not Mapped" } }, {} },
        { "home on a volume", "/Volumes/Data/Users/anna", {}, "/Volumes/Data/Users/anna", "/Volumes/Data", {}, {} },
        { "home of another user's name", "/Volumes/Data/Users/bob", {}, std::nullopt, "Boot Volume", {}, {} },
        { "unrecognised home", "/var/anna", {}, std::nullopt, "Boot Volume", {}, {} },
    };
    // Each case is only read, not edited, so it must also equal its original and ask for no move.
    // That holds for the homes that are not recognised too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserMapping m(mappingRecord("anna", c.home, c.parts));
        EXPECT_EQ(m.homeFolder(), c.homeFolder);
        EXPECT_EQ(m.displayedHome(), c.displayedHome);
        for (const auto& [key, value] : c.displayed)
            EXPECT_EQ(m.displayedPart(key), value) << key;
        // Walks the whole table rather than the expected list, so a part that is switched on by
        // mistake is caught as well.
        for (const MappingPart& part : kMappingParts) {
            const bool expected = std::find(c.enabled.begin(), c.enabled.end(), part.key) != c.enabled.end();
            EXPECT_EQ(m.partEnabled(part.key), expected) << part.key;
        }
        EXPECT_TRUE(m.isEqualToOriginal());
        EXPECT_EQ(m.moveRequest(), std::nullopt);
    }
}

// Choosing "partiallyMapped" for a home that is already in the Keepvault has no effect and leaves
// homeFolder at its old path. With the home at /Users/anna the same choice is taken.
TEST(UserMapping, PartialMappingNeedsAHomeOnTheBootVolume)
{
    UserMapping moved(mappingRecord("anna", "/Volumes/anna/Users/anna"));
    moved.setDisplayedHome("partiallyMapped");
    EXPECT_EQ(moved.homeFolder(), "/Volumes/anna/Users/anna");
    UserMapping boot(mappingRecord("anna", "/Users/anna"));
    boot.setDisplayedHome("partiallyMapped");
    EXPECT_TRUE(boot.isPartiallyMapped());
}

TEST(UserMapping, MoveRequests)
{
    struct Case {
        const char* what;
        std::string home;
        Dictionary parts;
        // Plays the part of the user at the menus. The edits run in the order the tab would make
        // them: partial mapping first, then the part's flag, then its destination.
        std::function<void(UserMapping&)> edit;
        // Empty when there is nothing to move. That is different from an empty dictionary, and it
        // is what keeps an unchanged user from being sent.
        std::optional<Dictionary> request;
    };
    // Homes and parts are laid out differently on a volume. The home goes to
    // /Volumes/Data/Users/anna, but a single folder goes to /Volumes/Data/anna/Music, without
    // "Users". When the whole home moves into the Keepvault, a folder moved earlier needs its own
    // entry, from /Volumes/anna/Documents to /Volumes/anna/Users/anna/Documents, since it no
    // longer lies under the old home.
    const Case cases[] = {
        { "Keepvault home back to the boot volume", "/Volumes/anna/Users/anna", {},
            [](UserMapping& m) { m.setDisplayedHome("Boot Volume"); },
            Dictionary { { "homeDirectory", moveOf("/Volumes/anna/Users/anna", "/Users/anna") } } },
        { "one folder into the Keepvault", "/Users/anna", {},
            [](UserMapping& m) {
                m.setDisplayedHome("partiallyMapped");
                m.setPartEnabled(kDocuments, true);
                m.setDisplayedPart(kDocuments, "User Keepvault");
            },
            Dictionary { { kDocuments, moveOf("/Users/anna/Documents", "/Volumes/anna/Documents") } } },
        { "a folder onto a volume", "/Users/anna", {},
            [](UserMapping& m) {
                m.setDisplayedHome("partiallyMapped");
                m.setPartEnabled(kMusic, true);
                m.setDisplayedPart(kMusic, "/Volumes/Data");
            },
            Dictionary { { kMusic, moveOf("/Users/anna/Music", "/Volumes/Data/anna/Music") } } },
        { "a folder switched off goes home", "/Users/anna", { { kDocuments, "/Volumes/anna/Documents" } },
            [](UserMapping& m) { m.setPartEnabled(kDocuments, false); },
            Dictionary { { kDocuments, moveOf("/Volumes/anna/Documents", "/Users/anna/Documents") } } },
        { "the whole home into the Keepvault takes the moved folders along", "/Users/anna",
            { { kDocuments, "/Volumes/anna/Documents" } }, [](UserMapping& m) { m.setDisplayedHome("User Keepvault"); },
            Dictionary { { "homeDirectory", moveOf("/Users/anna", "/Volumes/anna/Users/anna") },
                { kDocuments, moveOf("/Volumes/anna/Documents", "/Volumes/anna/Users/anna/Documents") } } },
        { "the home onto a volume", "/Users/anna", {}, [](UserMapping& m) { m.setDisplayedHome("/Volumes/Data"); },
            Dictionary { { "homeDirectory", moveOf("/Users/anna", "/Volumes/Data/Users/anna") } } },
        { "boot home chosen again brings moved folders home", "/Users/anna",
            { { kDocuments, "/Volumes/anna/Documents" } }, [](UserMapping& m) { m.setDisplayedHome("Boot Volume"); },
            Dictionary { { kDocuments, moveOf("/Volumes/anna/Documents", "/Users/anna/Documents") } } },
        { "the same place again", "/Volumes/anna/Users/anna", {},
            [](UserMapping& m) { m.setDisplayedHome("User Keepvault"); }, std::nullopt },
        { "no recognised home", "/var/anna", {}, [](UserMapping& m) { m.setDisplayedHome("User Keepvault"); },
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserMapping m(mappingRecord("anna", c.home, c.parts));
        c.edit(m);
        // Compares the whole request, so an extra move fails the case just as a missing or wrong
        // one does.
        EXPECT_EQ(m.moveRequest(), c.request);
    }
}

TEST(UserMapping, ComparesPartValuesWithTheOriginal)
{
    // Starts with Documents already in the Keepvault, so setting its flag again changes nothing.
    // Music starts unmapped, so giving it a destination is a real difference.
    UserMapping m(mappingRecord("anna", "/Users/anna", { { kDocuments, "/Volumes/anna/Documents" } }));
    m.setPartEnabled(kDocuments, true); // only the flag: the values are the same
    EXPECT_TRUE(m.isEqualToOriginal());
    m.setPartEnabled(kMusic, true);
    m.setDisplayedPart(kMusic, "User Keepvault");
    EXPECT_FALSE(m.isEqualToOriginal());

    UserMapping boot(mappingRecord("anna", "/Users/anna"));
    boot.setDisplayedHome("partiallyMapped"); // nothing moved yet: still where it was
    EXPECT_TRUE(boot.isEqualToOriginal());
    EXPECT_EQ(boot.moveRequest(), std::nullopt);
}

// A user falls into one class, mobile, administrator or standard, and only that class's switch and
// place are looked at. The original node name makes the account mobile, so a plan that has only
// the other two classes switched on gives it no home.
TEST(MappingPlan, GivesHomesByClass)
{
    const Dictionary admin { { "isAdmin", true } };
    const Dictionary mobile { { "dsAttrTypeStandard:OriginalNodeName", "/LDAPv3/server" } };
    struct Case {
        const char* what;
        Dictionary plan;
        Dictionary extra;
        std::optional<std::string> home;
    };
    // In these cases 4002 for standard users and 4001 for administrators and mobile accounts give
    // a home in the Keepvault, while 4000 gives one on the volume the plan names. A named volume
    // counts only if the caller's list has it: "Data" gives /Volumes/Data/Users/anna, "Elsewhere"
    // gives nothing.
    const Case cases[] = {
        { "standard users into their Keepvaults",
            { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4002 } }, {},
            "/Volumes/anna/Users/anna" },
        { "standard users onto a volume",
            { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4000 },
                { "_sStandardUsersPartition", "Data" } },
            {}, "/Volumes/Data/Users/anna" },
        { "a volume the menu does not have",
            { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4000 },
                { "_sStandardUsersPartition", "Elsewhere" } },
            {}, std::nullopt },
        { "the class is off", { { "_bStandardUsersMapped", false }, { "_iStandardUsersMappedWhere", 4002 } }, {},
            std::nullopt },
        { "an administrator is no standard user",
            { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4002 } }, admin, std::nullopt },
        { "administrators", { { "_bAdminUsersMapped", true }, { "_iAdminUsersMappedWhere", 4001 } }, admin,
            "/Volumes/anna/Users/anna" },
        { "a mobile account is its own class",
            { { "_bAdminUsersMapped", true }, { "_iAdminUsersMappedWhere", 4001 }, { "_bStandardUsersMapped", true },
                { "_iStandardUsersMappedWhere", 4001 } },
            mobile, std::nullopt },
        { "mobile accounts", { { "_bMobileUsersMapped", true }, { "_iMobileUsersMappedWhere", 4001 } }, mobile,
            "/Volumes/anna/Users/anna" },
        { "a user with moved folders is left alone",
            { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4002 } },
            { { kDocuments, "/Volumes/anna/Documents" } }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UserMapping m(mappingRecord("anna", "/Users/anna", c.extra));
        // The last argument stands for the volumes the menu offers, here only "Data".
        EXPECT_EQ(plannedHome(parseMappingPlan(c.plan), m, { "Data" }), c.home);
    }
}

// A tab that is not frozen, with one volume to choose and a Keepvault for anna only. Tests fill
// tasks.records before they read the mappings, since the session takes its rows from there.
struct MappingTab : ::testing::Test {
    MappingTab()
    {
        useAppBundle();
        // Counts how often the session marks the window as edited, so tests can tell one edit from
        // several and from none.
        session.setMarkWindowEdited([this] { ++edits; });
        session.setFrozen(false);
        session.setVolumes({ { "Data", "disk1s3" } });
        session.setKeepvaults(false, { "anna" });
    }
    FakeRootTasks tasks;
    FakeMappingProgress progress;
    // Built from tasks and progress, so it must be declared after both. 502 is the user ID of the
    // person running the application.
    MappingSession session { tasks, progress, 502 };
    int edits = 0;
};

TEST_F(MappingTab, LeavesOutTheRunningUserByIdentityButCountsHisKeepvault)
{
    // The twin is written out by hand because mappingRecord would give him the long name "twin
    // Long". He needs "me Long", the full name of the running user, to show that a shared name
    // does not hide a row.
    tasks.records = {
        mappingRecord("anna", "/Users/anna", {}, "501"),
        // The administrator running the application, and another account with his full name.
        mappingRecord("me", "/Volumes/me/Users/me", {}, "502"),
        Dictionary { { "_sShortName", "twin" }, { "_sLongName", "me Long" },
            { "dsAttrTypeStandard:NFSHomeDirectory", "/Users/twin" }, { "dsAttrTypeStandard:UniqueID", "503" } },
        mappingRecord("bob", "/Users/bob", { { kMusic, "/Volumes/bob/Music" } }, "504"),
    };
    ASSERT_TRUE(session.getUsersMappings());
    std::vector<std::string> shown;
    for (const UserMapping& row : session.rows())
        shown.push_back(row.shortName());
    // Only the account with ID 502 is missing, and the rows keep the order of the records.
    EXPECT_EQ(shown, (std::vector<std::string> { "anna", "twin", "bob" }));
    // The running user has no row but is still counted, through his home in /Volumes/me. For bob
    // one folder, Music in /Volumes/bob, is enough, although his home is on the boot volume.
    EXPECT_EQ(session.usersMappedToKeepvault(), (std::vector<std::string> { "me", "bob" }));
}

TEST_F(MappingTab, RefusedReadKeepsTheRowsAndTheMenusFallBack)
{
    // Makes the read fail with code 3, so the session has no mapping to work from.
    tasks.getCode = 3;
    EXPECT_FALSE(session.getUsersMappings());
    EXPECT_FALSE(session.didMapFetch());
    // Asks with no row selected. An answer must still come back after a failed read, with the
    // check box off, because the menus are drawn from it.
    const auto enabling = session.enabling(std::nullopt);
    ASSERT_TRUE(enabling);
    EXPECT_FALSE(enabling->checkBox[0]);
    // No value at all, rather than an empty list: an unread mapping must not pass for "nobody uses
    // a Keepvault".
    EXPECT_FALSE(session.usersMappedToKeepvault());
}

TEST_F(MappingTab, LibraryAndBookmarksExcludeEachOther)
{
    tasks.records = { mappingRecord("anna", "/Users/anna", { { kSafari, "/Volumes/anna/Safari" } }) };
    session.getUsersMappings();
    // A reference into the session's rows, so the checks below see what partToggled changes. It
    // must not be used after another read, which may replace the rows.
    auto& row = session.rows()[0];
    session.partToggled(0, kLibrary, true);
    // Safari began in the Keepvault. Switching Library on resets its destination and also clears
    // its flag, so the two cannot ask for overlapping moves.
    EXPECT_EQ(row.displayedPart(kSafari), "Not Mapped");
    EXPECT_FALSE(row.partEnabled(kSafari));
    const auto enabling = session.enabling(0);
    ASSERT_TRUE(enabling);
    // partEnabled says whether a part is ticked, checkBox whether its box may be used. With
    // Library on, both bookmark boxes are blocked, Firefox too, although it was not ticked before.
    EXPECT_FALSE(enabling->checkBox[partIndexForTest(kSafari)]);
    EXPECT_FALSE(enabling->checkBox[partIndexForTest(kFirefox)]);
    EXPECT_TRUE(enabling->checkBox[partIndexForTest(kLibrary)]);
    EXPECT_TRUE(session.userMappingChanged());
    // One click by the user marks the window once, although it changed two parts of the row.
    EXPECT_EQ(edits, 1);

    // Freezing overrides what the row itself would allow: the Library box, usable a moment ago, is
    // now blocked together with the home menu.
    session.setFrozen(true);
    const auto frozen = session.enabling(0);
    EXPECT_FALSE(frozen->homeMenu);
    EXPECT_FALSE(frozen->checkBox[partIndexForTest(kLibrary)]);
}

TEST_F(MappingTab, HomeMenuItemsFollowTheKeepvaultsAndTheAccount)
{
    // The accounts differ in one respect each: anna has a Keepvault and a boot home, bob's home is
    // off the boot volume and the session lists no Keepvault for him, and mo has an original
    // network home.
    tasks.records = { mappingRecord("anna", "/Users/anna"), mappingRecord("bob", "/Volumes/bob/Users/bob", {}, "504"),
        mappingRecord("mo", "/Users/mo", { { "dsAttrTypeStandard:OriginalNFSHomeDirectory", "/Network/mo" } }, "505") };
    session.getUsersMappings();
    EXPECT_TRUE(session.validateMenuItem(0, "User Keepvault"));
    EXPECT_FALSE(session.validateMenuItem(1, "User Keepvault"));
    EXPECT_FALSE(session.validateMenuItem(0, "Global Keepvault"));
    EXPECT_TRUE(session.validateMenuItem(0, "partiallyMapped"));
    // Partial mapping is refused for bob because his home is not on the boot volume, and for mo
    // because of his network home, although that one shows /Users/mo. With no row selected the
    // item stays available.
    EXPECT_FALSE(session.validateMenuItem(1, "partiallyMapped"));
    EXPECT_FALSE(session.validateMenuItem(2, "partiallyMapped"));
    EXPECT_TRUE(session.validateMenuItem(std::nullopt, "partiallyMapped"));
}

TEST_F(MappingTab, MovesChangedUsersAndReportsEachResult)
{
    tasks.records = { mappingRecord("anna", "/Users/anna"), mappingRecord("bob", "/Users/bob", {}, "504"),
        mappingRecord("cy", "/Users/cy", {}, "505"), mappingRecord("dee", "/Users/dee", {}, "506") };
    // A user without an entry here, such as anna, is moved successfully. An entry with no value
    // stands for a reply that carries no result code.
    tasks.mapResults = { { "bob", 10002 }, { "cy", std::nullopt } };
    session.getUsersMappings();
    session.homeChanged(0, "User Keepvault");
    session.homeChanged(1, "/Volumes/Data");
    session.homeChanged(2, "/Volumes/Data");
    session.moveUsers();

    // dee was not changed and so is not sent. The failure for bob does not stop the move of cy,
    // and the closing "get" reads the mappings again to show what really happened.
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "get", "map anna", "map bob", "map cy", "get" }));
    // What is sent is the user's record and not just the moves, so the daemon also gets the name
    // and the group ID.
    EXPECT_EQ(stringOf(tasks.sent[0], "_sShortName"), "anna");
    EXPECT_EQ(stringOf(tasks.sent[0], "dsAttrTypeStandard:PrimaryGroupID"), "20");
    ASSERT_EQ(session.results().size(), 3u);
    // Takes for granted that each result is a dictionary with a "mapped" entry. The count is
    // asserted first so that the index stays in range.
    const auto mapped = [&](std::size_t i) { return find(*session.results()[i].dictionary(), "mapped")->boolValue(); };
    EXPECT_TRUE(mapped(0));
    EXPECT_FALSE(mapped(1));
    EXPECT_EQ(stringOf(*session.results()[1].dictionary(), "reason"), "Destination Exists");
    // A reply without a result is no success.
    EXPECT_FALSE(mapped(2));
    // One success among the three is enough. The changes are gone even for the users whose move
    // failed, because the rows were read again.
    EXPECT_TRUE(session.mappedSomeone());
    EXPECT_FALSE(session.userMappingChanged());
    EXPECT_FALSE(progress.open);

    // Nothing edited since: nothing sent, no results due.
    session.clearMappedSomeone();
    tasks.calls.clear();
    session.moveUsers();
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "get" }));
    EXPECT_FALSE(session.mappedSomeone());
}

TEST_F(MappingTab, CancelledMoveStopsSilently)
{
    tasks.records = { mappingRecord("anna", "/Users/anna"), mappingRecord("bob", "/Users/bob", {}, "504") };
    // Code 4 is a cancelled authorization dialog. Unlike the failure codes in the test above, it
    // ends the whole run: bob is not tried, and nobody is reported.
    tasks.mapResults = { { "anna", 4 } };
    session.getUsersMappings();
    session.homeChanged(0, "User Keepvault");
    session.homeChanged(1, "User Keepvault");
    session.moveUsers();
    // The mappings are read again even after a cancel, so the rows go back to what the daemon has.
    EXPECT_EQ(tasks.calls, (std::vector<std::string> { "get", "map anna", "get" }));
    EXPECT_FALSE(session.mappedSomeone());
    EXPECT_FALSE(progress.open);
}

TEST_F(MappingTab, ThePlanProposesOnlyWhatIsNotDoneAndIsNeverRemoved)
{
    const Dictionary plan { { "_bStandardUsersMapped", true }, { "_iStandardUsersMappedWhere", 4002 } };
    // Counts how often the plan is fetched, which tells "read and found nothing to do" from "not
    // read".
    int reads = 0;
    session.setPlanReader([&]() -> std::optional<Dictionary> {
        ++reads;
        return plan;
    });
    tasks.records = { mappingRecord("anna", "/Users/anna") };
    tasks.mapResults = { { "anna", 10001 } };
    // Reads the mappings and then applies the plan to the rows as if the user had chosen it: the
    // row shows the new home and the window counts as edited, but nothing moves until moveUsers.
    session.mapUsersPerhaps();
    EXPECT_EQ(session.rows()[0].homeFolder(), "/Volumes/anna/Users/anna");
    EXPECT_EQ(edits, 1);
    session.moveUsers(); // fails: no room

    // The next start proposes the move again.
    session.mapUsersPerhaps();
    EXPECT_EQ(edits, 2);
    EXPECT_EQ(session.rows()[0].homeFolder(), "/Volumes/anna/Users/anna");

    // Once the home is there, the plan asks for nothing and the window stays unedited.
    tasks.records = { mappingRecord("anna", "/Volumes/anna/Users/anna") };
    // The plan is still read, which is why the count reaches 3, but the planned home equals the
    // present one, so there is no edit to mark.
    session.mapUsersPerhaps();
    EXPECT_EQ(edits, 2);
    EXPECT_TRUE(session.rows()[0].isEqualToOriginal());
    EXPECT_EQ(reads, 3);

    // Frozen: the plan is not read at all.
    session.setFrozen(true);
    session.mapUsersPerhaps();
    EXPECT_EQ(reads, 3);
}

} // namespace
} // namespace qsx::control::test
