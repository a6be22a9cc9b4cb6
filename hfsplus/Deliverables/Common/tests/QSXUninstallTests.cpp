// The uninstall on a temporary machine root, with the directory, the preferences and an in-process
// authorization database of that root, the pkgutil stand-in and a recording touch: what is removed,
// what the Keepvault images and the users' homes become, the Remote Desktop fields, and the
// login-window mechanism in the console login right.
#include "QSXUninstall.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationAccounts.h"
#include "platform/services/authorization/AuthorizationBackend.h"
#include "platform/services/authorization/AuthorizationHost.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace qsx;
namespace fs = std::filesystem;
using directory::Directory;
using directory::RecordType;

constexpr const char* kPlugin = "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle";
constexpr const char* kKeepvaults = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
// The whole text of the access control list expected on a restored home. It is compared as one
// string, so the header line and the final newline count too.
constexpr const char* kDenyDelete = "!#acl 1\ngroup:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:deny:delete\n";

// Everything an installation of the HFS+ generation (and the APFS generation's files it removes too)
// leaves, bundles as folders with content.
const std::vector<std::string> kInstalled = {
    "/Library/LaunchDaemons/com.tessaril.quiescord.plist",
    "/Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist",
    "/Library/LaunchDaemons/com.tessaril.quiescor.keepvaults.plist",
    "/Library/LaunchAgents/com.tessaril.quiescoragent.plist",
    "/Library/Preferences/com.tessaril.qsxcontrol.plist",
    "/Library/Application Support/LANDesk/data/ldscan.core.data.plist",
    "/Library/Preferences/com.tessaril.statusInfo.plist",
    "/.qsxdata.dat",
    "/Library/Preferences/com.tessaril.MappingData.plist",
    "/Applications/Tessaril/QSXControl.app",
    "/Library/Extensions/QSXDriver.kext",
    "/System/Library/Extensions/QSXDriver.kext",
    "/System/Library/Extensions/QSXDriver10_7.kext",
    "/System/Library/Extensions/QSXRetroDriver.kext",
    "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app",
    "/Library/Application Support/Tessaril/Quiescor/quiescor",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescord",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd",
};

// A file that cannot be opened reads as an empty string, so touchCalls() gives "" when touch never
// ran. A missing file and an empty one look the same here.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Array strings(std::initializer_list<const char*> items)
{
    Array out;
    for (const char* s : items)
        out.emplace_back(s);
    return out;
}

// The class can be changed to build a right that the mechanism functions refuse to edit. The
// "shared" entry takes no part in the edit: it lets a comparison of the whole right show that the
// other keys survive.
Value consoleRight(Array mechanisms, const char* cls = "evaluate-mechanisms")
{
    return Value(Dictionary { { "class", Value(cls) }, { "mechanisms", Value(std::move(mechanisms)) }, { "shared", Value(true) } });
}

// The mode holds the permission bits alone, without the file type, so expected values can be
// written as 0600 or 0644.
struct Ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Ownership&) const = default;
};

// Lets a failed comparison print as "501:20 600" rather than as raw bytes. The stream goes back to
// decimal at the end, or later numbers in the same message would come out in octal.
std::ostream& operator<<(std::ostream& out, const Ownership& o)
{
    return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

class LegacyUninstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp leaves the test body out, but TearDown still runs, so it has to work
        // when no backend was set.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the uninstall gives files to users";
        ASSERT_TRUE(m_root.ok());
        ASSERT_TRUE(m_state.ok());
        // addUser() hashes a password for each user; a single iteration keeps that quick.
        Directory::setHashIterationsForTesting(1);
        m_authorization = std::make_shared<authorization::AuthorizationHost>(std::make_shared<authorization::StaticAccounts>());
        // The backend is global to the process and outlives a test. TearDown therefore clears it
        // while m_authorization still exists, since the members are destroyed only after TearDown.
        authorization::setBackend(m_authorization->connect({ 0, ::getpid() }));

        place("/usr/sbin/pkgutil", contents(QSX_PKGUTIL_STANDIN), 0755);
        ASSERT_TRUE(tools::setToolScript(m_state.path(), "pkgutil", Value(Dictionary { { "exit", 0 } })));
        // The script changes no dates. It appends its arguments, joined by spaces, as one line to
        // touch.calls, so two runs leave two lines and the order of calls can be read back.
        place("/usr/bin/touch", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + m_state.path() + "/touch.calls'\n", 0755);
        // The locale decides the user template folder.
        UErrorCode status = U_ZERO_ERROR;
        // The default locale belongs to the process, not to the test. It is set each time because
        // TheUserTemplateFollowsTheLocale leaves fr_CA behind, and a test after it would look for
        // another template folder than English.lproj.
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override { authorization::setBackend(nullptr); }

    std::string host(const std::string& macPath) const { return m_root.host(macPath); }

    // Creates missing parent folders and replaces a file that is already there. The mode is set
    // after writing, so the umask has no say in it.
    void place(const std::string& macPath, const std::string& text, fs::perms mode = fs::perms(0644))
    {
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary | std::ios::trunc) << text;
        fs::permissions(host(macPath), mode);
    }
    // fs::perms is a scoped enum that a plain number does not convert to; this overload lets
    // callers write 0600 or 0755 directly.
    void place(const std::string& macPath, const std::string& text, int mode) { place(macPath, text, fs::perms(mode)); }

    // Bundles are folders with content; the rest are files.
    void install(const std::string& macPath)
    {
        const bool bundle = macPath.ends_with(".app") || macPath.ends_with(".kext") || macPath.ends_with(".bundle");
        place(bundle ? macPath + "/Contents/Info.plist" : macPath, "installed");
    }

    // Uses lstat, so for a link it reports the link itself and not its target. When the path is
    // missing the test is marked as failed and zeros come back, which read as root with mode 0.
    Ownership ownership(const std::string& macPath)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(host(macPath).c_str(), &st), 0) << macPath;
        return { st.st_uid, st.st_gid, st.st_mode & 07777 };
    }

    // Without a home the record keeps what Directory::addUser gave it. A failure marks the test as
    // failed and returns 0, which is also root's id, so a caller that relies on a real user must
    // rule out 0.
    uid_t addUser(const std::string& name, std::optional<std::string> home = std::nullopt)
    {
        auto uid = Directory::addUser(name, name, "secret", false);
        EXPECT_TRUE(uid) << name;
        if (home) {
            EXPECT_TRUE(Directory::setAttribute(RecordType::Users, name, directory::kNFSHomeDirectory, Array { Value(*home) }));
        }
        return uid ? *uid : 0;
    }
    // A missing record fails the test; a record without the attribute simply gives "".
    std::string homeOf(const std::string& name)
    {
        auto record = Directory::record(RecordType::Users, name);
        EXPECT_TRUE(record);
        return record ? record->firstString(directory::kNFSHomeDirectory).value_or("") : "";
    }

    // Returns the argument lists in the order of the records, so comparing with an expected list
    // also checks the order and number of calls. The loop runs over a copy, which stays alive
    // until the loop ends.
    std::vector<std::vector<std::string>> pkgutilCalls()
    {
        auto records = tools::readToolRecords(m_state.path(), "pkgutil");
        EXPECT_TRUE(records);
        std::vector<std::vector<std::string>> calls;
        for (const auto& r : records ? *records : std::vector<tools::ToolRecord> {})
            calls.push_back(r.arguments);
        return calls;
    }
    std::string touchCalls() { return contents(m_state.path() + "/touch.calls"); }

    // An ASSERT in a helper leaves only the helper: the test goes on after a failure here, though
    // it is already marked as failed.
    void storeConsoleRight(const Value& definition)
    {
        AuthorizationRef ref = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
        ASSERT_EQ(AuthorizationRightSet(ref, kConsoleLoginRightName, definition), errAuthorizationSuccess);
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
    Value consoleRightNow()
    {
        Value definition;
        EXPECT_EQ(AuthorizationRightGet(kConsoleLoginRightName, &definition), errAuthorizationSuccess);
        return definition;
    }
    // Every change of the rules database replaces its file, so an unchanged inode means no write.
    ino_t rightsDatabaseInode()
    {
        struct stat st {};
        EXPECT_EQ(::stat(host(authorization::kRightsDatabasePath).c_str(), &st), 0);
        return st.st_ino;
    }

    qsx::testing::MachineRoot m_root;
    // Keeps the pkgutil script and records and the touch log outside the machine root, where the
    // uninstall does its removing.
    qsx::testing::RunDirectory m_state { "QSX_MACHINE_STATE" };
    std::shared_ptr<authorization::AuthorizationHost> m_authorization;
};

// The complete arguments of one expected pkgutil call; a missing or additional option makes the
// comparison fail.
std::vector<std::string> forget(const char* package) { return { "--forget", package, "--volume", "/" }; }

TEST_F(LegacyUninstallTest, RemovesEveryInstalledItemAndForgetsThePackagesOfTheDriversThatWereThere)
{
    struct Case {
        const char* name;
        std::vector<std::string> drivers; // the driver bundles installed
        std::vector<std::vector<std::string>> forgotten;
    };
    const Case cases[] = {
        { "every driver", { "/Library/Extensions/QSXDriver.kext", "/System/Library/Extensions/QSXDriver10_7.kext", "/System/Library/Extensions/QSXRetroDriver.kext" },
            { forget("com.Tessaril.pkg.qsx"), forget("com.Tessaril.pkg.qsxdriver"), forget("com.Tessaril.pkg.qsxdriver10_7"),
                forget("com.Tessaril.pkg.qsxretrodriver") } },
        { "the retro driver alone", { "/System/Library/Extensions/QSXRetroDriver.kext" },
            { forget("com.Tessaril.pkg.qsx"), forget("com.Tessaril.pkg.qsxretrodriver") } },
        // The bundle of another system's folder does not count.
        { "no driver", { "/System/Library/Extensions/QSXDriver.kext" }, { forget("com.Tessaril.pkg.qsx") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both logs only grow, and all cases share one fixture. Without clearing them the second
        // case would see the four calls of the first before its own two.
        fs::remove(tools::toolRecordsPath(m_state.path(), "pkgutil"));
        fs::remove(m_state.path() + "/touch.calls");
        // The driver bundles are left to each case, because they decide which packages are
        // forgotten. They stay in kInstalled, so the check after the uninstall still covers every
        // driver path.
        for (const std::string& item : kInstalled)
            if (!item.ends_with(".kext"))
                install(item);
        for (const std::string& driver : c.drivers)
            install(driver);
        // The APFS generation's daemon names its status file in lower case.
        place("/Library/Preferences/com.tessaril.statusinfo.plist", "status");
        // The plug-in is not in kInstalled, since its removal depends on the login right as well.
        // AuthMechSetup() then puts the mechanism into the right, so that the uninstall has a
        // mention to take out in each round.
        install(kPlugin);
        ASSERT_TRUE(AuthMechSetup());
        place("/Library/Preferences/com.example.other.plist", "other");
        place("/Library/Extensions/Other.kext/Contents/Info.plist", "other");

        // The argument says whether the Keepvault images are kept: false removes their folder. The
        // result is 1 even when the plug-in has to stay, so it does not tell whether every file is
        // gone.
        EXPECT_EQ(DoUninstall(false), 1);

        EXPECT_EQ(pkgutilCalls(), c.forgotten);
        EXPECT_EQ(touchCalls(), "-c /Library/Extensions\n");
        // symlink_status looks at the entry itself. A plain exists() would follow a link, and a
        // link left behind with no target would pass as removed.
        for (const std::string& item : kInstalled)
            EXPECT_FALSE(fs::exists(fs::symlink_status(host(item)))) << item;
        EXPECT_FALSE(fs::exists(host("/Library/Preferences/com.tessaril.statusinfo.plist")));
        EXPECT_FALSE(fs::exists(host(kPlugin)));
        const Value right = consoleRightNow();
        const Value* mechanisms = right.find("mechanisms");
        ASSERT_TRUE(mechanisms && mechanisms->array()) << right.description();
        EXPECT_EQ(std::count(mechanisms->array()->begin(), mechanisms->array()->end(), Value(kQSXMaintenanceMechanismStr)), 0);
        // What is not the product's stays.
        EXPECT_EQ(contents(host("/Library/Preferences/com.example.other.plist")), "other");
        EXPECT_TRUE(fs::exists(host("/Library/Extensions/Other.kext/Contents/Info.plist")));
    }
}

// The plug-in goes only with the last mention of its mechanism: a login right that still names it
// (one the uninstall cannot change) needs the bundle to log anyone in.
TEST_F(LegacyUninstallTest, KeepsThePluginWhileTheLoginRightMayStillNameIt)
{
    // The class is "user" and not "evaluate-mechanisms", so the mechanism cannot be taken out
    // although the right names it. The right must come back identical and the bundle must stay.
    const Value otherClass = consoleRight(strings({ kQSXMaintenanceMechanismStr, "loginwindow:login" }), "user");
    storeConsoleRight(otherClass);
    install(kPlugin);
    EXPECT_EQ(DoUninstall(true), 1);
    EXPECT_TRUE(fs::exists(host(kPlugin)));
    EXPECT_TRUE(consoleRightNow().identical(otherClass));

    // Twice in the right, from two installations: both go, and with them the plug-in.
    storeConsoleRight(consoleRight(strings({ kQSXMaintenanceMechanismStr, "builtin:a", "loginwindow:login", kQSXMaintenanceMechanismStr })));
    EXPECT_EQ(DoUninstall(true), 1);
    EXPECT_FALSE(fs::exists(host(kPlugin)));
    EXPECT_TRUE(consoleRightNow().identical(consoleRight(strings({ "builtin:a", "loginwindow:login" }))));
}

TEST_F(LegacyUninstallTest, KeptImagesGoToTheirUsersAndTheGlobalOneToAdminElseTheFolderGoes)
{
    const uid_t lab1 = addUser("lab1");
    const uid_t lab2 = addUser("lab2");
    const uid_t lab3 = addUser("lab3");
    const uid_t lab4 = addUser("lab4");
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "lab2", directory::kPrimaryGroupID, Array { Value("80") }));
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "lab3", directory::kPrimaryGroupID, Array { Value("4242") }));
    const std::string folder = kKeepvaults;
    // The part before ".dmg" names the user, so "lab1.dmg" belongs to lab1, while "lab1.txt" and
    // "lab1.dmg.part" lack the ending and belong to nobody. All start as 0600, so a change of mode
    // shows.
    for (const char* name : { "keepvault.dmg", "lab1.dmg", "lab2.dmg", "lab3.dmg", "ghost.dmg", "lab1.txt", "lab1.dmg.part" })
        place(folder + "/" + name, "image", 0600);
    // A link in the image folder is never followed: its target is a file of the system.
    place("/private/etc/master.passwd", "secret", 0600);
    fs::create_symlink("/private/etc/master.passwd", host(folder + "/lab4.dmg"));

    EXPECT_EQ(DoUninstall(true), 1);

    struct Expected {
        const char* path;
        Ownership ownership;
    };
    // Only the shared image changes its mode, from 0600 to 0644, and goes to the admin group under
    // root. A user's image gets a new owner and group but stays readable by that user alone.
    const Expected expected[] = {
        { "keepvault.dmg", { 0, directory::kAdminGroupId, 0644 } },
        { "lab1.dmg", { lab1, directory::kStaffGroupId, 0600 } },
        { "lab2.dmg", { lab2, directory::kAdminGroupId, 0600 } },
        // A primary group that is not in the directory: staff.
        { "lab3.dmg", { lab3, directory::kStaffGroupId, 0600 } },
        // Nobody of that name, and files that are no images: as they were.
        { "ghost.dmg", { 0, ::getegid(), 0600 } },
        { "lab1.txt", { 0, ::getegid(), 0600 } },
        { "lab1.dmg.part", { 0, ::getegid(), 0600 } },
    };
    for (const Expected& e : expected)
        EXPECT_EQ(ownership(folder + "/" + e.path), e.ownership) << e.path;
    // If lab4 did not exist, its link would be passed over like ghost.dmg and the next check would
    // prove nothing about links.
    ASSERT_NE(lab4, 0u);
    EXPECT_EQ(ownership("/private/etc/master.passwd"), (Ownership { 0, ::getegid(), 0600 }));

    // The second run works on what the first one kept: the folder goes with all its images,
    // whoever owns them by now, but its parent folder stays.
    EXPECT_EQ(DoUninstall(false), 1);
    EXPECT_FALSE(fs::exists(host(folder)));
    EXPECT_TRUE(fs::exists(host("/Library/Application Support/Tessaril/Quiescor")));
    EXPECT_TRUE(fs::exists(host("/private/etc/master.passwd")));
}

TEST_F(LegacyUninstallTest, RemoteDesktopFieldsLoseOnlyTheThawedStatus)
{
    const std::string file = host("/Library/Preferences/com.apple.RemoteDesktop.plist");
    struct Case {
        const char* name;
        Dictionary before;
        std::optional<Dictionary> after; // nothing: the file is not written
    };
    // A field is emptied, not removed, and only on an exact match: "Thawed" in Text1 becomes "",
    // while "thawed" in Text2 stays. "Other" holds the same word but is not one of the text
    // fields, so it keeps it.
    const Case cases[] = {
        { "thawed fields", Dictionary { { "Text1", "Thawed" }, { "Text2", "Frozen" }, { "Text3", "Thawed" }, { "Text4", "lab 3" }, { "Other", "Thawed" } },
            Dictionary { { "Text1", "" }, { "Text2", "Frozen" }, { "Text3", "" }, { "Text4", "lab 3" }, { "Other", "Thawed" } } },
        { "nothing thawed", Dictionary { { "Text1", "Frozen" }, { "Text2", "thawed" }, { "Text4", "" } }, std::nullopt },
        { "no fields", Dictionary {}, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        // For the empty case nothing is stored, so there is no file, and the uninstall must not
        // create one.
        if (!c.before.empty()) {
            prefs::CFPreferencesSetMultiple(c.before, {}, "com.apple.RemoteDesktop", prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
            ASSERT_TRUE(prefs::CFPreferencesSynchronize("com.apple.RemoteDesktop", prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost));
        }
        struct stat before {};
        const bool existed = ::stat(file.c_str(), &before) == 0;

        EXPECT_EQ(DoUninstall(true), 1);

        const Dictionary now = prefs::CFPreferencesCopyMultiple({}, "com.apple.RemoteDesktop", prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
        struct stat after {};
        const bool exists = ::stat(file.c_str(), &after) == 0;
        if (c.after) {
            EXPECT_TRUE(Value(now).identical(Value(*c.after))) << Value(now).description();
        } else {
            EXPECT_EQ(exists, existed);
            // The inode is compared only when the file exists; the line before has already settled
            // that it neither appeared nor vanished.
            EXPECT_TRUE(!exists || after.st_ino == before.st_ino) << "the domain was written";
            EXPECT_TRUE(Value(now).identical(Value(c.before))) << Value(now).description();
        }
    }
}

TEST_F(LegacyUninstallTest, UsersWithTheirHomeOnTheirOwnVolumeGetAHomeInUsersBack)
{
    const std::string templ = "/System/Library/User Template/English.lproj";
    place(templ + "/Library/Preferences/.GlobalPreferences.plist", "prefs", 0600);
    place(templ + "/Desktop/.localized", "", 0644);
    // Dated long ago, so that a copy that kept the template's dates shows.
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const auto& entry : fs::recursive_directory_iterator(host(templ)))
        fs::last_write_time(entry.path(), longAgo);
    // The recursive iterator gives what lies below the folder but not the folder itself, which
    // becomes the new home and is checked for its date too.
    fs::last_write_time(host(templ), longAgo);
    // Only lab1 and lab2 are to be moved: their volume carries their own name, whether the home is
    // the volume or a folder in it. lab4 has such a home as well but the id 500, and is left
    // alone.
    const uid_t lab1 = addUser("lab1", "/Volumes/lab1/Users/lab1");
    const uid_t lab2 = addUser("lab2", "/Volumes/lab2");
    addUser("lab3", "/Volumes/Data/lab3");
    addUser("lab4", "/Volumes/lab4/Users/lab4");
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "lab4", directory::kUniqueID, Array { Value("500") }));
    addUser("lab5", "/Volumes/lab1/Users/lab5"); // another user's volume
    addUser("lab6", "/Users/lab6");
    // lab2 already has a folder in /Users: it becomes the home as it is.
    place("/Users/lab2/mine", "kept", 0644);
    // Whole seconds, like st_mtime below. A copy made within the same second still counts as not
    // older than the start.
    const std::time_t started = std::time(nullptr);

    restoreBaseUserIfRequired();

    EXPECT_EQ(homeOf("lab1"), "/Users/lab1");
    EXPECT_EQ(homeOf("lab2"), "/Users/lab2");
    EXPECT_EQ(homeOf("lab3"), "/Volumes/Data/lab3");
    EXPECT_EQ(homeOf("lab4"), "/Volumes/lab4/Users/lab4");
    EXPECT_EQ(homeOf("lab5"), "/Volumes/lab1/Users/lab5");
    EXPECT_EQ(homeOf("lab6"), "/Users/lab6");

    // The new home is the template's copy, the user's throughout, dated now, and safe from deletion.
    for (const char* item : { "", "/Library", "/Library/Preferences", "/Library/Preferences/.GlobalPreferences.plist", "/Desktop/.localized" }) {
        const std::string path = std::string("/Users/lab1") + item;
        EXPECT_EQ(ownership(path).uid, lab1) << path;
        EXPECT_EQ(ownership(path).gid, directory::kStaffGroupId) << path;
        struct stat st {};
        ASSERT_EQ(::lstat(host(path).c_str(), &st), 0);
        EXPECT_GE(st.st_mtime, started) << path;
    }
    EXPECT_EQ(contents(host("/Users/lab1/Library/Preferences/.GlobalPreferences.plist")), "prefs");
    EXPECT_EQ(ownership("/Users/lab1/Library/Preferences/.GlobalPreferences.plist").mode, 0600u);
    // A list that cannot be read turns into no list, which differs from the expected text and so
    // fails.
    EXPECT_EQ(files::accessControlList("/Users/lab1").valueOr(std::nullopt), std::optional<std::string>(kDenyDelete));
    // The change of owner must reach the copy only; the template remains root's for the next user.
    EXPECT_EQ(ownership(templ).uid, 0u);

    EXPECT_EQ(contents(host("/Users/lab2/mine")), "kept");
    // For lab2 only the directory record changes: the folder that was already there keeps its
    // content and owner and gets no access control list.
    EXPECT_NE(ownership("/Users/lab2").uid, lab2);
    EXPECT_EQ(files::accessControlList("/Users/lab2").valueOr(std::nullopt), std::nullopt);
    for (const char* other : { "/Users/lab3", "/Users/lab4", "/Users/lab5" })
        EXPECT_FALSE(fs::exists(host(other))) << other;
}

TEST_F(LegacyUninstallTest, TheUserTemplateFollowsTheLocale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("fr_CA"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    addUser("lab1");
    struct Case {
        std::vector<const char*> folders;
        const char* chosen;
    };
    // Each case lacks the folder the case before chose, which walks the search order from the
    // exact locale through the language code and its English name to the two fallbacks. The file
    // "which" holds its folder's name, so the copy shows where it came from.
    const Case cases[] = {
        { { "fr_CA", "fr", "French", "English", "Non_localized" }, "fr_CA" },
        { { "fr", "French", "English", "Non_localized" }, "fr" },
        { { "French", "English", "Non_localized" }, "French" },
        { { "English", "Non_localized" }, "English" },
        { { "Non_localized" }, "Non_localized" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        fs::remove_all(host("/System/Library/User Template"));
        // An existing home is taken as it is, so the copy from the round before would otherwise
        // stay and show the earlier choice.
        fs::remove_all(host("/Users/lab1"));
        fs::create_directories(host("/Users"));
        for (const char* folder : c.folders)
            place(std::string("/System/Library/User Template/") + folder + ".lproj/which", folder);
        // The round before moved the home to /Users/lab1, and a home there is not restored again.
        // Putting it back on the user's own volume makes every round start alike.
        ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "lab1", directory::kNFSHomeDirectory, Array { Value("/Volumes/lab1") }));

        restoreBaseUserIfRequired();

        EXPECT_EQ(homeOf("lab1"), "/Users/lab1");
        EXPECT_EQ(contents(host("/Users/lab1/which")), c.chosen);
    }
}

TEST(InsertMechanismRelativeToMatchingMechanism, GoesBeforeTheFirstOrAfterTheLastMatchElseAtTheEnd)
{
    const Value number(std::int64_t(7));
    struct Case {
        const char* name;
        Array mechanisms;
        bool before;
        std::size_t at;
    };
    // "at" is where the new entry ends up. With matches at 0 and 2, going after the last gives 3.
    // An entry with ",privileged" behind the name matches too, while "login:loginwindow" does not.
    // Without a match the entry goes to the end whatever "before" says, so two entries give 2 and
    // an empty list gives 0.
    const Case cases[] = {
        { "before the login", strings({ "builtin:policy-banner", "loginwindow:login", "builtin:reset-password" }), true, 1 },
        { "before the first of several", strings({ "a", "loginwindow:login,privileged", "loginwindow:login", "b" }), true, 1 },
        { "after the last of several", strings({ "loginwindow:login,privileged", "a", "loginwindow:login", "b" }), false, 3 },
        { "no match, before", strings({ "builtin:a", "login:loginwindow" }), true, 2 },
        { "no match, after", strings({ "builtin:a" }), false, 1 },
        { "empty", Array {}, true, 0 },
        { "entries that are no text are passed over", Array { number, Value("loginwindow:login"), number }, false, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Array mechanisms = c.mechanisms;
        InsertMechanismRelativeToMatchingMechanism(mechanisms, "M:m", "loginwindow:login", c.before);
        // Built from the untouched case and not from the result, so a lost or reordered neighbour
        // shows as well as a wrong position.
        Array expected = c.mechanisms;
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.at), Value("M:m"));
        EXPECT_TRUE(Value(mechanisms).identical(Value(expected))) << Value(mechanisms).description();
    }
}

TEST_F(LegacyUninstallTest, TheMechanismGoesInOnceAndOutWithoutWritingWhenAbsent)
{
    const Value right = consoleRight(strings({ "builtin:policy-banner", "loginwindow:login", "builtin:reset-password" }));
    storeConsoleRight(right);

    EXPECT_TRUE(AuthMechSetup());
    // The mechanism stands directly before the login entry, at index 1, and the entries around it
    // keep their order.
    const Value inserted = consoleRight(strings({ "builtin:policy-banner", kQSXMaintenanceMechanismStr, "loginwindow:login", "builtin:reset-password" }));
    EXPECT_TRUE(consoleRightNow().identical(inserted)) << consoleRightNow().description();
    const ino_t afterInsert = rightsDatabaseInode();
    EXPECT_TRUE(AuthMechSetup());
    EXPECT_EQ(rightsDatabaseInode(), afterInsert) << "inserting again wrote the right";
    EXPECT_TRUE(consoleRightNow().identical(inserted));

    EXPECT_TRUE(RemoveSecurityPluginMechanisms());
    // Removal undoes the insertion exactly, including the order of the entries and the other keys
    // of the right.
    EXPECT_TRUE(consoleRightNow().identical(right)) << consoleRightNow().description();
    const ino_t afterRemove = rightsDatabaseInode();
    EXPECT_TRUE(RemoveSecurityPluginMechanisms());
    EXPECT_EQ(rightsDatabaseInode(), afterRemove) << "removing an absent mechanism wrote the right";

    // A right of another shape is not touched either way.
    const Value other = consoleRight(strings({ "loginwindow:login" }), "rule");
    storeConsoleRight(other);
    const ino_t beforeOther = rightsDatabaseInode();
    EXPECT_FALSE(AuthMechSetup());
    EXPECT_FALSE(RemoveSecurityPluginMechanisms());
    EXPECT_EQ(rightsDatabaseInode(), beforeOther);
}

} // namespace
