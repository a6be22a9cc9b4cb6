// The preferences store: normalisation, cache, whole writes and the migration of earlier settings.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "platform/services/preferences/Preferences.h"

namespace qsx::quiescord::testing {
namespace {

// Checks how the daemon reads, cleans up, caches and writes its preferences, and how it takes over
// earlier settings. Set-up mounts the holdbay and hands its URL to the daemon; a test then plants
// a plist with writeFile, or lets the daemon write one, and compares what read returns or what
// lies on disk. The daemon keeps a cache between calls, so tests that plant a new file for each
// case clear it with setCachedPreferences first. Failures are checked by error code and, in
// several tests, by log text.
class PreferencesTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        mountHoldbay();
        makeDaemon().setHoldbayURL(holdbayUrl());
    }
    // Writes the plist behind the daemon's back, past its cache and its normalisation, so odd
    // types and out-of-range numbers reach the file unchanged.
    void writeFile(const Dictionary& d) { writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist", Value(d)); }
    // A failed read is recorded with its error text but does not end the test; the caller then
    // gets an empty dictionary, in which every find comes back null.
    Dictionary read()
    {
        ErrorObject error;
        auto p = daemon->readPreferencesWithError(&error);
        EXPECT_TRUE(p) << errorDescription(error);
        return p.value_or(Dictionary {});
    }
};

TEST_F(PreferencesTest, MissingFileReadsAsTheNormalisedDefaultsAndCreatesNothing)
{
    Dictionary expected {
        { "Frozen", false }, { "ThawedVolumes", Array {} }, { "Schedules", Array {} }, { "HideFrozenIcon", false },
        { "HideThawedIcon", false }, { "ARDInfoField", 0 }, { "RestartInsteadOfLogout", false },
        { "AllowLocalConfigChange", true }, { "LockOutUser", false },
    };
    // The whole dictionary is compared, so an extra key fails as well. There is no
    // MaintenancePeriod among the defaults: a window is only filled in when the file has that key.
    EXPECT_TRUE(Value(read()).identical(Value(expected))) << Value(read()).description();
    EXPECT_FALSE(std::filesystem::exists(preferenceFile()));
}

// One planted file and the single key looked at after normalisation; the other keys of the result
// are not compared.
struct NormalisationCase {
    const char* name;
    Dictionary file;
    const char* key;
    std::optional<Value> expected; // nullopt: absent
};

// A value passes by being a number, not by its exact type: Frozen 1 stays the integer 1, while the
// string YES falls back to false. ARDInfoField must also be below 5 when taken as unsigned, so 4
// and true are kept, 7 becomes 0, and -1 turns into a huge number and becomes 0.
TEST_F(PreferencesTest, NormalisationFollowsNumberRules)
{
    // Taken once for all cases, so the windows with a filled-in date match only while the
    // fixture's clock does not move before the read.
    Date now = clock.now();
    Date earlier { 700000000 };
    // With Frozen missing the volume counts as thawed and its window is completed. StartDate
    // earlier, ScheduleName 3 and ShutdownAfter true come back with StartDate and ShutdownAfter
    // kept, EndDate set to now, InstallAppleSoftwareUpdates added as false and the numeric
    // ScheduleName dropped. A window that is no dictionary is rebuilt from nothing, with both
    // dates now.
    const NormalisationCase cases[] = {
        { "ARD 7 is out of range", { { "ARDInfoField", 7 } }, "ARDInfoField", Value(0) },
        { "ARD string", { { "ARDInfoField", "2" } }, "ARDInfoField", Value(0) },
        { "ARD -1 is huge unsigned", { { "ARDInfoField", -1 } }, "ARDInfoField", Value(0) },
        { "ARD 4 kept", { { "ARDInfoField", 4 } }, "ARDInfoField", Value(4) },
        { "ARD true is a number below 5", { { "ARDInfoField", true } }, "ARDInfoField", Value(true) },
        { "Frozen as string", { { "Frozen", "YES" } }, "Frozen", Value(false) },
        { "Frozen as integer is a number", { { "Frozen", 1 } }, "Frozen", Value(1) },
        { "HideThawedIcon as date", { { "HideThawedIcon", earlier } }, "HideThawedIcon", Value(false) },
        { "ThawedVolumes not an array", { { "ThawedVolumes", "x" } }, "ThawedVolumes", Value(Array {}) },
        { "PolicyChanged removed", { { "PolicyChanged", true } }, "PolicyChanged", std::nullopt },
        { "UninstallKeepKeepvaults removed", { { "UninstallKeepKeepvaults", true } }, "UninstallKeepKeepvaults", std::nullopt },
        { "DeleteDuringPolicyUpdate removed", { { "DeleteDuringPolicyUpdate", true } }, "DeleteDuringPolicyUpdate", std::nullopt },
        { "AllowLocalConfigChange forced", { { "AllowLocalConfigChange", false } }, "AllowLocalConfigChange", Value(true) },
        { "frozen drops the window", { { "Frozen", true }, { "MaintenancePeriod", Dictionary { { "EndDate", earlier } } } },
            "MaintenancePeriod", std::nullopt },
        { "frozen clears the lock-out", { { "Frozen", true }, { "LockOutUser", true } }, "LockOutUser", Value(false) },
        { "thawed keeps the lock-out", { { "LockOutUser", true } }, "LockOutUser", Value(true) },
        { "thawed window without end gets now",
            { { "MaintenancePeriod", Dictionary { { "StartDate", earlier }, { "ScheduleName", 3 }, { "ShutdownAfter", true } } } },
            "MaintenancePeriod",
            Value(Dictionary { { "StartDate", earlier }, { "EndDate", now }, { "InstallAppleSoftwareUpdates", false },
                { "ShutdownAfter", true } }) },
        { "thawed window not a dictionary", { { "MaintenancePeriod", "x" } }, "MaintenancePeriod",
            Value(Dictionary { { "StartDate", now }, { "EndDate", now }, { "InstallAppleSoftwareUpdates", false },
                { "ShutdownAfter", false } }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the read could answer from the case before instead of the file about to be
        // planted.
        daemon->setCachedPreferences(std::nullopt);
        writeFile(c.file);
        auto p = read();
        const Value* v = find(p, c.key);
        if (!c.expected) {
            EXPECT_EQ(v, nullptr);
        } else {
            // Stops the test before a null pointer is followed; the cases after it are then not
            // run.
            ASSERT_NE(v, nullptr);
            EXPECT_TRUE(v->identical(*c.expected)) << v->description();
        }
    }
}

TEST_F(PreferencesTest, CacheServesReadsWhenTheHoldbayIsGoneButWritesFail)
{
    // Frozen is true here because the default is false, so a later true can only stem from this
    // file.
    writeFile({ { "Frozen", true } });
    EXPECT_TRUE(find(read(), "Frozen")->boolValue());
    // The read above has filled the cache, which is now the only source left.
    unmountHoldbay();

    auto p = read();
    EXPECT_TRUE(find(p, "Frozen")->boolValue());
    p["Frozen"] = false; // the caller's copy, not the cache
    EXPECT_TRUE(find(read(), "Frozen")->boolValue());

    ErrorObject error;
    EXPECT_FALSE(daemon->writePreferences(p, &error));
    EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3111));
    EXPECT_TRUE(logs.contains("Error writing preference file: Holdbay not mounted"));
    // The refused write carried Frozen false, so true here shows that a write that fails leaves
    // the cache alone.
    EXPECT_TRUE(find(read(), "Frozen")->boolValue());
}

TEST_F(PreferencesTest, NoHoldbayAndNoCacheIs3111)
{
    // No read comes before the unmount, so there is no cached copy to fall back on.
    unmountHoldbay();
    ErrorObject error;
    EXPECT_FALSE(daemon->readPreferencesWithError(&error));
    EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3111));
    EXPECT_TRUE(logs.contains("Error reading preference file: Holdbay not mounted"));
}

TEST_F(PreferencesTest, WritesAreWholeAndPrivate)
{
    // The larger file goes first: if the second write only overwrote the start, the tail of these
    // fifty entries would remain behind the small plist.
    Dictionary big { { "Frozen", true }, { "Passwords", Array(50, Value("a long entry to make the file large")) } };
    ASSERT_TRUE(daemon->writePreferences(big, nullptr));
    Dictionary small { { "Frozen", false } };
    ASSERT_TRUE(daemon->writePreferences(small, nullptr));
    auto onDisk = readPlist(preferenceFile());
    ASSERT_TRUE(onDisk);
    // The file holds just the one key passed in; the defaults are not added on writing.
    EXPECT_TRUE(Value(*onDisk).identical(Value(small)));
    struct stat st {};
    ASSERT_EQ(::stat(preferenceFile().c_str(), &st), 0);
    // The mask drops the file type bits. The file is readable and writable by its owner alone, and
    // the folder adds the search bit its owner needs to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(preferenceFile()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PreferencesTest, UnparsableFileIs3109AndStaysUntouched)
{
    // The daemon has written nothing yet, and an output stream does not create missing folders.
    std::filesystem::create_directories(std::filesystem::path(preferenceFile()).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the read.
    std::ofstream(preferenceFile()) << "not a property list";
    ErrorObject error;
    EXPECT_FALSE(daemon->readPreferencesWithError(&error));
    EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3109));
    EXPECT_NE(error.underlying(), nullptr);
    auto bytes = readFile(preferenceFile());
    ASSERT_TRUE(bytes);
    // Compared byte for byte: a read that fails to parse must not replace the file with defaults.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "not a property list");
}

TEST_F(PreferencesTest, FailedWriteKeepsTheLastGoodState)
{
    ASSERT_TRUE(daemon->writePreferences({ { "Frozen", true } }, nullptr));
    // A folder where the file should be: the replace fails.
    std::filesystem::remove(preferenceFile());
    // The plain file had to go first, since a folder cannot be created where a file stands.
    std::filesystem::create_directories(preferenceFile() + "/x");
    ErrorObject error;
    EXPECT_FALSE(daemon->writePreferences({ { "Frozen", false } }, &error));
    EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3110));
    ASSERT_NE(error.underlying(), nullptr);
    EXPECT_EQ(error.underlying()->domain, kPOSIXErrorDomain);
    // No plist is left on disk, so this answer comes from the cache: the good write put true there
    // and the failed one did not change it.
    EXPECT_TRUE(find(read(), "Frozen")->boolValue());
}

// The file cannot even be opened: that failure has its own text, apart from a failed write.
TEST_F(PreferencesTest, OpenFailureIsLoggedAsSuch)
{
    const std::string folder = std::filesystem::path(preferenceFile()).parent_path();
    // The block sets up the obstacle, and the error is the POSIX code that opening the file must
    // then report.
    struct Case {
        const char* name;
        std::function<void()> block;
        DarwinErrno error;
    };
    // A plain file in the middle of the path gives ENOTDIR; a folder at its end gives EISDIR.
    const Case cases[] = {
        { "the Quiescor folder is a file", [&] { std::ofstream(folder) << "in the way"; }, DarwinErrno::kENOTDIR },
        { "a folder where the file should be",
            [&] {
                std::filesystem::create_directories(preferenceFile() + "/x");
            },
            DarwinErrno::kEISDIR },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a plain file as well as a tree. The first case leaves a file in place of the
        // folder, and the second could not create its folders beneath that.
        std::filesystem::remove_all(folder);
        // Otherwise a line from the first case could satisfy or break the log checks of the
        // second.
        logs.clear();
        c.block();
        ErrorObject error;
        EXPECT_FALSE(daemon->writePreferences({ { "Frozen", true } }, &error));
        EXPECT_TRUE(isError(error, kQSXPreferenceErrorDomain, 3110));
        ASSERT_NE(error.underlying(), nullptr);
        EXPECT_TRUE(isPosixError(*error.underlying(), c.error));
        EXPECT_TRUE(logs.contains("Error opening preference file: [" + std::to_string(static_cast<int>(c.error)) + ": "));
        EXPECT_FALSE(logs.contains("Error writing preference file"));
    }
}

struct MigrationCase {
    const char* name;
    Dictionary old;
    Dictionary current;
    Dictionary expected; // of the keys below
};

// Only EnablePassword, Passwords and Keepvaults are carried over, and only where the current file
// lacks them: old Passwords lose to new ones, and an old Frozen or Schedules is dropped.
TEST_F(PreferencesTest, MigrationCopiesMissingKeysAndRemovesTheOldFile)
{
    const MigrationCase cases[] = {
        { "old keys copied", { { "EnablePassword", true }, { "Passwords", Array { "p" } }, { "Keepvaults", Array {} } }, {},
            { { "EnablePassword", true }, { "Passwords", Array { "p" } }, { "Keepvaults", Array {} } } },
        { "present keys win", { { "Passwords", Array { "old" } } }, { { "Passwords", Array { "new" } } },
            { { "Passwords", Array { "new" } } } },
        { "other keys ignored", { { "Frozen", true }, { "Schedules", Array { "s" } } }, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon->setCachedPreferences(std::nullopt);
        writeFile(c.current);
        writePlist(kOldPreferenceFilePath, Value(c.old));
        daemon->movePreferenceFile();
        EXPECT_FALSE(std::filesystem::exists(hostOf(kOldPreferenceFilePath)));
        auto onDisk = readPlist(preferenceFile());
        ASSERT_TRUE(onDisk);
        for (const char* key : { "EnablePassword", "Passwords", "Keepvaults" }) {
            const Value* want = find(c.expected, key);
            const Value* got = find(*onDisk, key);
            // Presence is compared first, so a key too many fails like a missing one; the values
            // are compared only when both exist.
            EXPECT_EQ(want == nullptr, got == nullptr) << key;
            if (want && got)
                EXPECT_TRUE(got->identical(*want)) << key;
        }
        // No current file has Frozen, yet the key must be on disk, so the migrated settings are
        // written with defaults filled in. False also shows that the old file's true was not
        // taken.
        EXPECT_FALSE(find(*onDisk, "Frozen")->boolValue());
    }
    EXPECT_TRUE(logs.contains("Successfully moved the preference file from previous install"));
}

TEST_F(PreferencesTest, MigrationKeepsTheOldFileWhenTheWriteFails)
{
    writePlist(kOldPreferenceFilePath, Value(Dictionary { { "Passwords", Array { "p" } } }));
    // A folder in place of the preference file makes the write fail. The old file then holds the
    // only copy of the passwords, so it may be deleted only after a write that succeeded.
    std::filesystem::create_directories(preferenceFile() + "/x");
    daemon->movePreferenceFile();
    EXPECT_TRUE(std::filesystem::exists(hostOf(kOldPreferenceFilePath)));
}

// Entries count as the same by UUID. Kept A and B with A already present give A and B, not A
// twice; if nothing new remains, the list stays as it is and the log says so.
TEST_F(PreferencesTest, KeptKeepvaultsAreMergedByUuid)
{
    Dictionary a { { "UUID", "A" }, { "Name", "One" } };
    Dictionary b { { "UUID", "B" }, { "Name", "Two" } };
    struct Case {
        const char* name;
        // Set in every case, since the loop dereferences it without a check.
        std::optional<Value> kept;
        std::optional<Value> current;
        Value expected;
        const char* log;
    };
    const Case cases[] = {
        { "restored", Value(Array { a }), std::nullopt, Value(Array { a }), "Successfully added Keepvaults from previous install" },
        { "empty list present", Value(Array { a }), Value(Array {}), Value(Array { a }), "Successfully added Keepvaults from previous install" },
        { "merged", Value(Array { a, b }), Value(Array { a }), Value(Array { a, b }), "Successfully added Keepvaults from previous install" },
        { "already there", Value(Array { a }), Value(Array { a }), Value(Array { a }), "Ignored Keepvaults from previous install (Already have Keepvaults)" },
        { "nothing kept", Value(Array {}), std::nullopt, Value(), "No Keepvault information from previous install" },
        { "not an array", Value("x"), std::nullopt, Value(), "No Keepvault information from previous install" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        daemon->setCachedPreferences(std::nullopt);
        // Left without the key when the case has no current list, which differs from a list that
        // is present but empty.
        Dictionary current;
        if (c.current)
            current["Keepvaults"] = *c.current;
        writeFile(current);
        writePlist(kKeptKeepvaultsFilePath, Value(Dictionary { { "Keepvaults", *c.kept } }));
        daemon->reinstallOldKeepvaults();
        EXPECT_TRUE(logs.contains(c.log));
        // The kept file goes in all cases, even when its content was ignored, so it is not offered
        // again.
        EXPECT_FALSE(std::filesystem::exists(hostOf(kKeptKeepvaultsFilePath)));
        auto onDisk = readPlist(preferenceFile());
        ASSERT_TRUE(onDisk);
        const Value* got = find(*onDisk, "Keepvaults");
        // A nil value stands for the key being absent from the file.
        if (c.expected.isNil())
            EXPECT_EQ(got, nullptr);
        else
            ASSERT_TRUE(got && got->identical(c.expected)) << (got ? got->description() : "absent");
        // The preferences service must no longer return the list either, not only the file be
        // gone.
        EXPECT_TRUE(prefs::CFPreferencesCopyValue("Keepvaults", kKeptKeepvaultsDomain, prefs::kCFPreferencesAnyUser,
            prefs::kCFPreferencesCurrentHost).isNil());
    }
}

} // namespace
} // namespace qsx::quiescord::testing
