// The Keepvault commands of the built tool against a served driver, with the hdiutil stand-in in the
// child's machine root answering by script: what each prints and returns, the hdiutil calls and their
// order, the images and folders left, and the record the driver holds afterwards.
#include "QuiescorKeepvaultMachine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace quiescor::testing {
namespace keepvault_commands {

// ---- refusals: only the command's own lines, nothing written, hdiutil never run ---------------------

struct Refusal {
    const char* label;
    QSXData data;
    std::vector<std::string> command;
    // False runs the tool as nobody, through the copy that KeepvaultMachine::run makes for other
    // users.
    bool asRoot;
    std::string output;
    int status;
};

// Cases that break several rules at once fix which check comes first. "create frozen" is both
// frozen and not root and must print the frozen refusal; "remove missing" is frozen, not root and
// without an argument, and must print the example.
TEST_F(QuiescorKeepvault, RefusalsInTheirOrder)
{
    // Only the flag is cleared and the size of 1000 MB stays, so the refusals for a missing global
    // Keepvault rest on the flag and not on the size.
    QSXData noGlobal = keepvaultData();
    noGlobal.hasGlbKeepvault = 0;
    // The size limits are tried at their edges: 120001 is one past the largest size, and the
    // number of 23 digits is past what 64 bits hold, so it must come out as too large and not wrap
    // to a small one. No image is placed, so the least size is 1 and text that is no number falls
    // below it.
    const Refusal cases[] = {
        // createKeepvault: frozen before root.
        { "create frozen", frozen(keepvaultData()), { "createKeepvault" }, false, kFrozenRefusal, 1 },
        { "create not root", keepvaultData(), { "createKeepvault" }, false,
            "Insufficient privileges to run this command - run as root user.\n", 13 },
        // removeKeepvault: the argument first, then frozen, then root after an empty line.
        { "remove missing", frozen(keepvaultData()), { "removeKeepvault" }, false, kRemoveExample, 22 },
        { "remove frozen", frozen(keepvaultData()), { "removeKeepvault", "global" }, false, kFrozenRefusal, 1 },
        { "remove not root", keepvaultData(), { "removeKeepvault", "global" }, false, "\n" + kNotRoot, 13 },
        { "remove global without one", noGlobal, { "removeKeepvault", "global" }, true,
            "COMMAND FAILED (Global Keepvault does not exist)\n", 1 },
        { "remove unknown", keepvaultData(), { "removeKeepvault", "carol" }, true,
            "COMMAND FAILED (Keepvault \"carol\" does not exist)\n", 1 },
        { "remove is exact", keepvaultData(), { "removeKeepvault", "Alice" }, true,
            "COMMAND FAILED (Keepvault \"Alice\" does not exist)\n", 1 },
        // removeAllKeepvault: root without an empty line; no folder is nothing to remove.
        { "remove all frozen", frozen(keepvaultData()), { "removeAllKeepvault" }, false, kFrozenRefusal, 1 },
        { "remove all not root", keepvaultData(), { "removeAllKeepvault" }, false, kNotRoot, 13 },
        { "remove all without folder", keepvaultData(), { "removeAllKeepvault" }, true,
            "COMMAND FAILED (No Keepvault to remove)\n", 2 },
        // resizeKeepvault: frozen, root, then the arguments.
        { "resize frozen", frozen(keepvaultData()), { "resizeKeepvault" }, false, kFrozenRefusal, 1 },
        { "resize not root", keepvaultData(), { "resizeKeepvault" }, false, kNotRoot, 13 },
        { "resize no name", keepvaultData(), { "resizeKeepvault" }, true, kResizeExample, 22 },
        { "resize no size", keepvaultData(), { "resizeKeepvault", "global" }, true, kResizeExample, 22 },
        { "resize global without one", noGlobal, { "resizeKeepvault", "global", "500" }, true,
            "COMMAND FAILED (Global Keepvault does not exist)\n", 1 },
        { "resize unknown", keepvaultData(), { "resizeKeepvault", "carol", "500" }, true,
            "COMMAND FAILED (Keepvault \"carol\" does not exist)\n", 1 },
        // The largest size, checked before the least.
        { "resize 120001", keepvaultData(), { "resizeKeepvault", "global", "120001" }, true, kTooLarge, 22 },
        { "resize digits past any size", keepvaultData(), { "resizeKeepvault", "alice", "99999999999999999999999" },
            true, kTooLarge, 22 },
        // Anything but decimal digits is no size: below the least size of every Keepvault.
        { "resize 0", keepvaultData(), { "resizeKeepvault", "global", "0" }, true, globalBelow(1), 22 },
        { "resize word", keepvaultData(), { "resizeKeepvault", "global", "big" }, true, globalBelow(1), 22 },
        { "resize negative", keepvaultData(), { "resizeKeepvault", "alice", "-500" }, true, userBelow(1, "alice"), 22 },
        { "resize trailing letters", keepvaultData(), { "resizeKeepvault", "alice", "500MB" }, true,
            userBelow(1, "alice"), 22 },
        { "resize leading space", keepvaultData(), { "resizeKeepvault", "alice", " 500" }, true, userBelow(1, "alice"),
            22 },
        // tagUserKeepvaults is refused whoever asks, frozen or not.
        { "tag", frozen(keepvaultData()), { "tagUserKeepvaults" }, false,
            "The tagUserKeepvaults command is not supported in this version of Quiescor\n", 22 },
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(c.data);
        machine.prepare();
        // Read back after prepare() and not taken from c.data, so both sides of the comparison
        // come from the driver.
        const QSXData before = machine.stored();
        const Outcome run = machine.run(c.command, c.asRoot);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        // keepvaultData() sets the marker that a whole-record write clears, so even a write of
        // unchanged values shows up here as a difference.
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        EXPECT_EQ(machine.calls(), Calls {});
        // The mapping still names this case's root, which goes away with the machine at the end of
        // the pass; the next prepare() sets its own.
        qsx::PathMapper::reset();
    }
}

// Checks which commands a management policy stops by itself and which go on to their usual checks.
TEST_F(QuiescorKeepvault, UnderAManagementConsole)
{
    // The enforced record is frozen as well. createKeepvault must name the enforcement although
    // the computer is frozen, so that check comes first, while the remove and resize commands get
    // as far as the frozen refusal.
    QSXData enforced = frozen(keepvaultData());
    enforced.policyInUse = 1;
    enforced.policyEnforced = 1;
    // In use but not enforced, and thawed, so neither the frozen check nor enforcement can be what
    // refuses createKeepvault here.
    QSXData inUse = keepvaultData();
    inUse.policyInUse = 1;
    const Refusal cases[] = {
        { "create enforced", enforced, { "createKeepvault" }, true,
            "COMMAND FAILED (settings are enforced by Fleet Console)\n", 1 },
        { "create in use", inUse, { "createKeepvault" }, true,
            "This command is not supported in this version of Quiescor Mac.\n", 1 },
        // The others still run under enforcement (and here meet the frozen computer).
        { "remove enforced", enforced, { "removeKeepvault", "global" }, true, kFrozenRefusal, 1 },
        { "remove all enforced", enforced, { "removeAllKeepvault" }, true, kFrozenRefusal, 1 },
        { "resize enforced", enforced, { "resizeKeepvault", "global", "500" }, true, kFrozenRefusal, 1 },
        { "tag enforced", enforced, { "tagUserKeepvaults" }, true,
            "The tagUserKeepvaults command is not supported in this version of Quiescor\n", 22 },
        { "map enforced", enforced, { "mapAllUsers", "admin", "Tiger" }, true, "Computer is frozen\n" + kFailed, 1 },
    };
    // Every case runs as root, so privileges play no part in the answers.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        KeepvaultMachine machine(c.data);
        machine.prepare();
        const QSXData before = machine.stored();
        const Outcome run = machine.run(c.command, c.asRoot);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

// ---- createKeepvault --------------------------------------------------------------------------------

std::vector<std::string> createCall(const std::string& kib, const std::string& mode, const std::string& uid,
    const std::string& gid, const std::string& name, const std::string& image)
{
    // The size is given in KiB, rounded down from megabytes of 1,000,000 bytes: 100 MB are
    // 97656.25 KiB and become "97656k", and 10 MB are 9765.625 KiB and become "9765k". The order
    // of the words matters, since the recorded arguments are compared one by one.
    return { "create", "-quiet", "-size", kib, "-mode", mode, "-fs", "HFS+", "-ov", "-uid", uid, "-gid", gid,
        "-volName", name, image };
}

// The record still has a global Keepvault and two users' ones, but with both flags off the command
// must not even report that they exist.
TEST_F(QuiescorKeepvault, CreateWithBothFlagsOffOnlyClearsThem)
{
    QSXData data = keepvaultData();
    data.createKVOnFirstRun = 0;
    data.createUserKVOnFirstRun = 0;
    KeepvaultMachine machine(data);
    machine.prepare();
    // Starts from what the driver serves before the run; the fields that a write is expected to
    // change are adjusted below before comparing.
    QSXData expected = machine.stored();
    const Outcome run = machine.run({ "createKeepvault" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(), Calls {});
    // Written (the marker is gone), and nothing else of the command's changed: the volume table is the
    // driver's own, which it fills in at a write.
    QSXData after = machine.stored();
    // The marker was 1, so 0 proves that a write took place even though both flags were already
    // off.
    EXPECT_EQ(after.tagUserKeepvaultWithIcon, 0);
    expected.tagUserKeepvaultWithIcon = 0;
    expected.invalidVolumes = after.invalidVolumes;
    // Copied from the result so that the comparison leaves the volume table out.
    std::memcpy(expected.volume, after.volume, sizeof expected.volume);
    EXPECT_TRUE(sameRecord(after, expected));
}

// Follows one run through both halves of the command, with a user for each outcome: alice gets a
// Keepvault, bob already has one, carol's image fails and dave has no usable home.
TEST_F(QuiescorKeepvault, CreatesTheGlobalKeepvaultAndOneForEachUserWithoutOne)
{
    QSXData data = keepvaultData();
    data.hasGlbKeepvault = 0;
    // The global size differs from the user size of 10 MB, so the expected calls show which field
    // each image took its size from.
    data.globalKVSize = 100;
    data.createKVOnFirstRun = 1;
    data.createUserKVOnFirstRun = 1;
    data.sizeOfUserKV = 10;
    // Frees slots 0 and 3 and moves bob to slot 1, so the first free slot lies before a used one
    // and the search cannot simply append after the last.
    setSlot(data, 0, "", 0);
    setSlot(data, 1, "bob", 800); // bob has one; slot 0 and 2 are free
    setSlot(data, 3, "", 0);
    KeepvaultMachine machine(data);
    machine.prepare();
    // Set before the users are added, so that it applies to their passwords.
    Directory::setHashIterationsForTesting(1);
    // The users are added after prepare(), because by then the mapping leads to the machine's
    // root, where the tool will look for them.
    const auto alice = Directory::addUser("alice", "Alice Liddell", "pw", false);
    const auto bob = Directory::addUser("bob", "Bob", "pw", true);
    const auto carol = Directory::addUser("carol", "Carol", "pw", false);
    const auto dave = Directory::addUser("dave", "Dave", "pw", false);
    // The ids are dereferenced in the script and the expected calls below, so a failed addUser has
    // to stop the test here.
    ASSERT_TRUE(alice && bob && carol && dave);
    // A user without a home gets none.
    ASSERT_TRUE(Directory::setAttribute(qsx::directory::RecordType::Users, "dave", qsx::directory::kNFSHomeDirectory,
        qsx::Array { qsx::Value(std::string("/dev/null")) }));
    // carol's image cannot be made: her slot goes to the next candidate (none is left).
    machine.script({ exitsWith(
        { "create", "-quiet", "-size", "9765k", "-mode", "700", "-fs", "HFS+", "-ov", "-uid", std::to_string(*carol) },
        1) });

    // The message about bob comes before the global Keepvault is started, so the users are sorted
    // out before any image is made. Dave is not mentioned at all, and carol's failure leaves the
    // command successful with status 0.
    const Outcome run = machine.run({ "createKeepvault" });
    EXPECT_EQ(run.output,
        "Keepvault \"bob\" already exists\n"
        "Creating Global Keepvault\n"
        "Creating Keepvault \"alice\"\n"
        "Creating Keepvault \"carol\"\n"
        "Failed to create user Keepvault \"carol\"\n"
            + kSucceeded);
    EXPECT_EQ(run.status, 0);
    // The users' images belong to the user and the staff group with mode 700, while the global one
    // belongs to user 0 and group 80 with mode 1777.
    const std::string staff = std::to_string(qsx::directory::kStaffGroupId);
    // Each image is mounted right after it is made and before the next one is started. Carol's
    // create is the last call, because a failed image is not mounted.
    EXPECT_EQ(machine.calls(),
        (Calls {
            createCall("97656k", "1777", "0", "80", "KEEPVAULT", kGlobalImage),
            mountCall("off", kGlobalImage),
            createCall("9765k", "700", std::to_string(*alice), staff, "alice", kFolder + "/alice.dmg"),
            mountCall("on", kFolder + "/alice.dmg"),
            createCall("9765k", "700", std::to_string(*carol), staff, "carol", kFolder + "/carol.dmg"),
        }));
    const QSXData after = machine.stored();
    EXPECT_EQ(after.hasGlbKeepvault, 1);
    // Both flags are cleared although carol's Keepvault failed, so the first-run request is spent.
    EXPECT_EQ(after.createKVOnFirstRun, 0);
    EXPECT_EQ(after.createUserKVOnFirstRun, 0);
    // Alice takes slot 0, the lowest free one, and bob keeps slot 1.
    EXPECT_EQ(text(after.userKeepvault[0].name, 32), "alice");
    EXPECT_EQ(after.userKeepvault[0].sizeInMB, 10u);
    EXPECT_EQ(text(after.userKeepvault[1].name, 32), "bob");
    // Carol's failure must leave the slot she would have had empty, with neither her name nor a
    // size.
    EXPECT_EQ(text(after.userKeepvault[2].name, 32), "");
    EXPECT_EQ(after.userKeepvault[2].sizeInMB, 0u);
}

// Covers how the global Keepvault can turn out. A failed create or mount is reported but the
// command still succeeds; only a lack of room ends it with an error.
TEST_F(QuiescorKeepvault, CreateOutcomesOfTheGlobalKeepvault)
{
    struct Case {
        const char* label;
        std::uint8_t hasGlobal;
        std::uint32_t size;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        std::uint8_t hasGlobalAfter;
        // Counts the hdiutil runs, which tells how far the command got: a failed create gives 1,
        // and a failed mount gives 2 because the create came before it.
        std::size_t calls;
    };
    // The size of the last case still fits the 32-bit field, whose largest value is 4294967295, so
    // it reaches the tool as a huge size and not as a wrapped small one.
    const Case cases[] = {
        { "already there", 1, 100, {}, "Global Keepvault already exists\n" + kSucceeded, 0, 1, 0 },
        { "hdiutil fails", 0, 100, { exitsWith({ "create" }, 1) },
            "Creating Global Keepvault\nFailed to create Global Keepvault\n" + kSucceeded, 0, 0, 1 },
        { "mount fails", 0, 100, { exitsWith({ "mount" }, 1) },
            "Creating Global Keepvault\nFailed to create Global Keepvault\n" + kSucceeded, 0, 0, 2 },
        // More megabytes than any boot volume has: nothing is made and nothing written.
        { "no room", 0, 4000000000u, {}, "Insufficient disk space on startup volume\n", 28, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        data.hasGlbKeepvault = c.hasGlobal;
        data.globalKVSize = c.size;
        // Without this flag the command would not try the global Keepvault at all.
        data.createKVOnFirstRun = 1;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.script(c.rules);
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "createKeepvault" });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(machine.calls().size(), c.calls);
        const QSXData after = machine.stored();
        EXPECT_EQ(after.hasGlbKeepvault, c.hasGlobalAfter);
        // Status 0 goes with a written record, in which the flag is cleared even when the image
        // could not be made. The case without room must leave the record as it was, with the flag
        // still set.
        if (c.status == 0)
            EXPECT_EQ(after.createKVOnFirstRun, 0);
        else
            EXPECT_TRUE(sameRecord(after, before));
        qsx::PathMapper::reset();
    }
}

// ---- removeKeepvault --------------------------------------------------------------------------------

TEST_F(QuiescorKeepvault, RemoveUnmountsBeforeTheImageGoes)
{
    struct Case {
        const char* label;
        std::string argument;
        // The image that must go or stay, as a Mac path; it is placed before each run.
        std::string image;
        std::string volume;
        bool mounted;
        std::vector<qsx::Value> rules;
        std::string output;
        int status;
        bool imageStays;
        std::function<void(const QSXData&)> check; // of the record written (none when the record stays)
    };
    // Removing the global Keepvault also resets its size and the first-run flag, so that it is not
    // made again, and must leave the users' slots alone.
    const auto globalCleared = [](const QSXData& d) {
        EXPECT_EQ(d.hasGlbKeepvault, 0);
        EXPECT_EQ(d.globalKVSize, 0u);
        EXPECT_EQ(d.createKVOnFirstRun, 0);
        EXPECT_EQ(text(d.userKeepvault[1].name, 32), "alice");
    };
    // Clears slot 1 in place: bob stays in slot 3, so the slots are not moved together, and the
    // global Keepvault stays.
    const auto aliceCleared = [](const QSXData& d) {
        EXPECT_EQ(d.userKeepvault[1].name[0], 0);
        EXPECT_EQ(d.userKeepvault[1].sizeInMB, 0u);
        EXPECT_EQ(text(d.userKeepvault[3].name, 32), "bob");
        EXPECT_EQ(d.hasGlbKeepvault, 1);
    };
    // In "user by the first word" the whole text "alice now" is a single argument, and the part
    // before the space names the Keepvault. The busy cases let hdiutil exit with 16, while the
    // command itself returns 1.
    const Case cases[] = {
        { "global mounted", "global", kGlobalImage, "/Volumes/KEEPVAULT", true, {}, kSucceeded, 0, false,
            globalCleared },
        { "global not mounted", "global", kGlobalImage, "/Volumes/KEEPVAULT", false, {}, kSucceeded, 0, false,
            globalCleared },
        { "user by the first word", "alice now", kFolder + "/alice.dmg", "/Volumes/alice", true, {}, kSucceeded, 0,
            false, aliceCleared },
        // A volume that does not let go keeps its image, and the Keepvault stays recorded.
        { "global busy", "global", kGlobalImage, "/Volumes/KEEPVAULT", true, { exitsWith({ "unmount" }, 16) },
            "Unable to unmount /Volumes/KEEPVAULT: its Keepvault image was kept.\n" + kFailed, 1, true, nullptr },
        { "user busy", "alice", kFolder + "/alice.dmg", "/Volumes/alice", true, { exitsWith({ "unmount" }, 16) },
            "Unable to unmount /Volumes/alice: its Keepvault image was kept.\n" + kFailed, 1, true, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QSXData data = keepvaultData();
        // Set so that globalCleared can see the flag go from 1 to 0.
        data.createKVOnFirstRun = 1;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(c.image);
        if (c.mounted)
            machine.folder(c.volume);
        machine.script(c.rules);
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeKeepvault", c.argument });
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        // An unmounted Keepvault must cause no hdiutil call. A mounted one causes exactly one,
        // also when it is refused, so there is no second try.
        EXPECT_EQ(machine.calls(), c.mounted ? Calls { unmountCall(c.volume) } : Calls {});
        EXPECT_EQ(machine.exists(c.image), c.imageStays);
        // A case without a check expects the record untouched, marker included.
        if (c.check)
            c.check(machine.stored());
        else
            EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

TEST_F(QuiescorKeepvault, RemoveOfAnImageAlreadyGoneStillClearsTheSlot)
{
    // Neither an image nor a volume folder is placed for bob, so there is nothing to unmount or
    // delete, and the command only has the record to put right.
    KeepvaultMachine machine(keepvaultData());
    machine.prepare();
    const Outcome run = machine.run({ "removeKeepvault", "bob" });
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(machine.calls(), Calls {});
    // Bob is in slot 3, as keepvaultData() sets it.
    EXPECT_EQ(machine.stored().userKeepvault[3].name[0], 0);
    EXPECT_EQ(machine.stored().userKeepvault[3].sizeInMB, 0u);
}

// A slot's name is a path only when it is a Keepvault's: one that climbs out of the Keepvault folder
// names no image, and nothing outside is touched.
TEST_F(QuiescorKeepvault, RemoveNeverFollowsASlotNameOutOfTheFolder)
{
    QSXData data = keepvaultData();
    // The name is in the record, so the command finds the Keepvault and gets past the check for
    // unknown names; what is tested is the step from the name to a path.
    setSlot(data, 5, "../Scripts/x", 10);
    KeepvaultMachine machine(data);
    machine.prepare();
    // This is what the slot's name spells when it is joined to the Keepvault folder and given the
    // ending ".dmg".
    const std::string outside = "/Library/Application Support/Tessaril/Quiescor/Scripts/x.dmg";
    machine.place(outside);
    const Outcome run = machine.run({ "removeKeepvault", "../Scripts/x" });
    // The name leads to no image, and that is treated like an image already gone: the command
    // succeeds and the slot is cleared.
    EXPECT_EQ(run.output, kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(machine.exists(outside));
    EXPECT_EQ(machine.calls(), Calls {});
    EXPECT_EQ(machine.stored().userKeepvault[5].name[0], 0);
}

// ---- removeAllKeepvault -----------------------------------------------------------------------------

TEST_F(QuiescorKeepvault, RemoveAllWalksTheFolderWithoutLeavingIt)
{
    // Runs the same folder twice, since the first-run flag decides only which sizes the record
    // keeps at the end.
    for (const std::uint8_t createOnFirstRun : { 0, 1 }) {
        SCOPED_TRACE(createOnFirstRun);
        QSXData data = keepvaultData();
        data.createKVOnFirstRun = createOnFirstRun;
        KeepvaultMachine machine(data);
        machine.prepare();
        machine.place(kGlobalImage);
        machine.place(kFolder + "/alice.dmg");
        // An image in a subfolder. It has no folder in /Volumes, so it adds no unmount call but
        // must go with the rest.
        machine.place(kFolder + "/old/carol.dmg");
        machine.place(kFolder + "/notes.txt");
        machine.folder("/Volumes/KEEPVAULT");
        machine.folder("/Volumes/alice");
        // Belongs to the linked image below. The volume is named after the link, so it is
        // unmounted even though the image itself lies outside.
        machine.folder("/Volumes/elsewhere");
        // A link to a folder outside, and one to an image outside: the links go, never what they name.
        machine.place("/Users/Shared/elsewhere.dmg");
        machine.place("/Users/Shared/deep/frank.dmg");
        // If the walk went through this link, frank.dmg would be treated as a Keepvault image. The
        // check that it still exists comes after the run.
        fs::create_directory_symlink(machine.host("/Users/Shared/deep"), machine.host(kFolder + "/deep"));
        fs::create_symlink("/Users/Shared/elsewhere.dmg", machine.host(kFolder + "/elsewhere.dmg"));

        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, kSucceeded);
        EXPECT_EQ(run.status, 0);
        Calls calls = machine.calls();
        // The order in which a folder is walked is not fixed, so the calls are sorted before
        // comparing. The expected list is in byte order, where the capitals of KEEPVAULT come
        // before the small letters.
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls,
            (Calls {
                unmountCall("/Volumes/KEEPVAULT"), unmountCall("/Volumes/alice"), unmountCall("/Volumes/elsewhere") }));
        // The text file and the subfolder go too, not just the images.
        EXPECT_FALSE(machine.exists(kFolder));
        EXPECT_TRUE(machine.exists("/Users/Shared/elsewhere.dmg"));
        EXPECT_TRUE(machine.exists("/Users/Shared/deep/frank.dmg"));

        const QSXData after = machine.stored();
        EXPECT_EQ(after.hasGlbKeepvault, 0);
        // The log space is dropped together with the Keepvaults.
        EXPECT_EQ(after.hasLogSpace, 0);
        // Goes over the whole table, since alice and bob sit in slots 1 and 3 with free ones
        // between them.
        for (const UsrKvSpc& slot : after.userKeepvault) {
            EXPECT_EQ(slot.name[0], 0);
            EXPECT_EQ(slot.sizeInMB, 0u);
        }
        // The sizes the first run would use stay while it is still to come.
        EXPECT_EQ(after.globalKVSize, createOnFirstRun ? 1000u : 0u);
        EXPECT_EQ(after.logSpaceSize, createOnFirstRun ? 50u : 0u);
        EXPECT_EQ(after.sizeOfUserKV, createOnFirstRun ? 500u : 0u);
        qsx::PathMapper::reset();
    }
}

// Three runs that end in failure, each in a block of its own so that its machine is gone before
// the next one is built.
TEST_F(QuiescorKeepvault, RemoveAllOutcomes)
{
    {
        SCOPED_TRACE("a folder without images is removed, and there was nothing to remove");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        // Makes the Keepvault folder exist without holding an image, unlike the refusal case where
        // there is no folder at all. The answer is the same, but here the folder is deleted.
        machine.place(kFolder + "/notes.txt");
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, "COMMAND FAILED (No Keepvault to remove)\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_FALSE(machine.exists(kFolder));
        // Deleting the empty-handed folder does not count as removing a Keepvault, so the recorded
        // Keepvaults stay and nothing is written.
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
    {
        SCOPED_TRACE("a Keepvault folder that is a link is none: nothing it leads to is removed");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place("/Users/Shared/images/keepvault.dmg");
        // prepare() makes the parent folder but not kFolder itself, so the name is free for the
        // link.
        fs::create_directory_symlink("/Users/Shared/images", machine.host(kFolder));
        const Outcome run = machine.run({ "removeAllKeepvault" });
        EXPECT_EQ(run.output, "COMMAND FAILED (No Keepvault to remove)\n");
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(machine.exists("/Users/Shared/images/keepvault.dmg"));
        EXPECT_EQ(machine.calls(), Calls {});
        qsx::PathMapper::reset();
    }
    {
        SCOPED_TRACE("a busy volume keeps its image and the folder; the others go");
        KeepvaultMachine machine(keepvaultData());
        machine.prepare();
        machine.place(kGlobalImage);
        machine.place(kFolder + "/alice.dmg");
        machine.folder("/Volumes/KEEPVAULT");
        machine.folder("/Volumes/alice");
        // The rule holds the full call for alice's volume. The call for /Volumes/KEEPVAULT does
        // not match it and gets the default exit of 0, so only one volume is busy.
        machine.script({ exitsWith(unmountCall("/Volumes/alice"), 16) });
        const QSXData before = machine.stored();
        const Outcome run = machine.run({ "removeAllKeepvault" });
        // Only the busy volume is named; nothing is printed for the image that was removed.
        EXPECT_EQ(run.output, "Unable to unmount /Volumes/alice: its Keepvault image was kept.\n" + kFailed);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(machine.exists(kFolder + "/alice.dmg"));
        EXPECT_FALSE(machine.exists(kGlobalImage));
        // One kept image is enough to hold back the write: the record still lists the global
        // Keepvault although its image is gone. A later removeKeepvault can clear such an entry,
        // as it accepts an image that no longer exists.
        EXPECT_TRUE(sameRecord(machine.stored(), before));
        qsx::PathMapper::reset();
    }
}

} // namespace keepvault_commands
} // namespace quiescor::testing
