// The uninstall on a simulated computer: the thawed check that refuses before anything changes, and on a
// thawed computer the child processes in their order (the stand-ins' records), the files, the
// login-window mechanism, the rights and the Keepvaults afterwards.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/Rights.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/tools/common/ToolStandIn.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qsx::quiescord::testing {
namespace {

using Call = std::vector<std::string>;

// Paths as the simulated computer sees them; hostOf() turns each into the real place on disk.
// installProduct() creates the files from this list and remainingFiles() checks against it, so a
// path added here is both installed and expected to go.
constexpr const char* kInstalledFiles[] = {
    "/Library/LaunchDaemons/com.tessaril.quiescord.plist",
    "/Library/LaunchAgents/com.tessaril.quiescoragent.plist",
    "/Applications/Tessaril/Quiescor Mac.app",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescord.app",
    "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app",
    "/usr/local/bin/quiescor",
    "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle",
};
// The rights that must be gone after an uninstall. The console login right is not among them,
// since it belongs to the system and only loses its mechanism.
constexpr const char* kProductRights[] = {
    "com.tessaril.apfs.quiescor.login",
    "com.tessaril.apfs.quiescor.password",
    "com.tessaril.apfs.quiescor.thaw",
    "com.tessaril.apfs.quiescor.keepvaults",
    "com.tessaril.apfs.quiescor.scheduling",
    "com.tessaril.apfs.quiescor.uninstall",
    "com.tessaril.apfs.quiescor.advanced",
};
// Must stay the same text as the last entry of kInstalledFiles, because a test compares it with
// what remainingFiles() returns.
constexpr const char* kPluginBundle = "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle";

class UninstallTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        // A failed ASSERT in the base SetUp() leaves only that function, so this one has to stop
        // by itself before it uses a half-built fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(machineState.ok());
        // The built stand-ins take the places of the machine's tools; their scripts only record the calls.
        for (auto [path, built, name] : { std::tuple { "/usr/sbin/pkgutil", QSX_PKGUTIL_STANDIN, "pkgutil" },
                 std::tuple { "/usr/bin/profiles", QSX_PROFILES_STANDIN, "profiles" },
                 std::tuple { "/usr/sbin/diskutil", QSX_DISKUTIL_STANDIN, "diskutil" } }) {
            installStandIn(path, built);
            // Each tool succeeds unless a test replaces its script later; the script is found by
            // tool name, not by path.
            ASSERT_TRUE(tools::setToolScript(machineState.path(), name, Value(Dictionary { { "exit", 0 } })));
        }
        auto w = disks->world();
        ASSERT_TRUE(w);
        // The test volumes are created in the first container, the one volume() passes on.
        container = w->containers.at(0).bsdName;
        mountHoldbay();
        startHoldbayd();
        // An empty optional is an answer without an error, so by default holdbayd reports that the
        // Holdbay was removed.
        holdbayd->reply<holdbay::UninstallMethod>(std::optional<ErrorObject>());
        makeDaemon().setHoldbayURL(holdbayUrl());
        writePreferences(Dictionary { { kPreferenceFrozenKey, false } });
        installProduct();
    }

    // The product as an installer leaves it: files and bundles, the rights, the mechanism.
    void installProduct()
    {
        for (const char* path : kInstalledFiles) {
            const std::string p = path;
            const bool bundle = p.ends_with(".app") || p.ends_with(".bundle");
            // A bundle is a folder, so it gets a file deep inside:
            // "/Applications/Tessaril/Quiescor Mac.app" becomes ".../Quiescor
            // Mac.app/Contents/Info.plist". Its removal therefore has to take a whole tree, while
            // a plain path such as "/usr/local/bin/quiescor" is one file.
            const std::string file = bundle ? p + "/Contents/Info.plist" : p;
            std::filesystem::create_directories(std::filesystem::path(hostOf(file)).parent_path());
            // The stream is a temporary, so the file is written and closed by the end of the
            // statement.
            std::ofstream(hostOf(file)) << "installed";
        }
        AuthorizationRef ref = nullptr;
        ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
        setupRights(ref);
        // This right is set by hand, after setupRights(), so that every name in kProductRights is
        // defined before the uninstall.
        ASSERT_EQ(AuthorizationRightSet(ref, "com.tessaril.apfs.quiescor.login", Value(Dictionary { { "class", "user" }, { "group", "admin" } })),
            errAuthorizationSuccess);
        AuthorizationFree(ref, kAuthorizationFlagDefaults);
        ASSERT_TRUE(insertMaintenanceMechanism());
    }

    void writePreferences(const Dictionary& preferences)
    {
        ErrorObject error;
        bool written = false;
        // The write runs on the preferences queue, and sync returns only after it is done, so a
        // test can start the uninstall right afterwards.
        QuiescorDaemon::prefsQueue().sync([&] { written = daemon->writePreferences(preferences, &error); });
        ASSERT_TRUE(written) << errorDescription(error);
    }

    // A new browsable volume mounted at /Volumes/<name>; its UUID.
    std::string volume(const std::string& name)
    {
        std::filesystem::create_directories(hostOf("/Volumes"));
        auto bsd = disks->addVolume(disk::NewVolume { container, name, {}, {}, std::nullopt, false });
        EXPECT_TRUE(bsd);
        // ASSERT cannot be used in a function that returns a value. The failure is recorded above,
        // and an empty UUID ends the helper.
        if (!bsd)
            return {};
        EXPECT_TRUE(disks->mountVolume(*bsd, "/Volumes/" + name, {}));
        return disks->world()->volumeByBSDName(*bsd)->uuid;
    }

    // Runs the uninstall as the service does, inside a barrier of the concurrent queue.
    bool uninstall(bool keep, ErrorObject* error)
    {
        bool done = false;
        // The barrier keeps other blocks of the concurrent queue out while the uninstall runs.
        // Being synchronous, it also lets the block write to the caller's error and to done.
        QuiescorDaemon::concurrentQueue().barrierSync([&] { done = daemon->uninstallKeepKeepvaults(keep, error); });
        return done;
    }

    // Every stand-in call, in the order the calls were made.
    std::vector<Call> transcript()
    {
        // The calls of all three tools are merged into one sequence, so a test can check the order
        // between different tools and not just within one.
        auto calls = tools::readToolCallsInOrder(machineState.path(), { "pkgutil", "profiles", "diskutil" });
        EXPECT_TRUE(calls);
        // An unreadable record also gives an empty list, but the expectation above has failed by
        // then, so a test that expects no calls cannot pass by accident.
        return calls ? *calls : std::vector<Call> {};
    }

    std::vector<std::string> remainingFiles()
    {
        // Filled in the order of kInstalledFiles, so a result can be compared directly with an
        // expected list.
        std::vector<std::string> left;
        for (const char* path : kInstalledFiles)
            if (std::filesystem::exists(hostOf(path)))
                left.push_back(path);
        return left;
    }
    std::vector<std::string> remainingRights()
    {
        std::vector<std::string> left;
        for (const char* name : kProductRights) {
            Value definition;
            if (AuthorizationRightGet(name, &definition) == errAuthorizationSuccess)
                left.push_back(name);
        }
        return left;
    }
    bool mechanismInstalled()
    {
        Value definition;
        if (AuthorizationRightGet(kConsoleLoginRightName, &definition) != errAuthorizationSuccess)
            return false;
        const Value* mechanisms = definition.find("mechanisms");
        // A rule of another class, such as "user", has no list of mechanisms. That counts as not
        // installed and must not be dereferenced.
        if (!mechanisms || !mechanisms->array())
            return false;
        return std::any_of(mechanisms->array()->begin(), mechanisms->array()->end(),
            [](const Value& v) { return v.string() && *v.string() == kMaintenanceMechanism; });
    }
    // How often holdbayd was asked to remove the Holdbay.
    std::size_t holdbayUninstalls()
    {
        const auto calls = holdbayd->calls();
        // Only the uninstall requests are counted, because calls() also holds the URL request of a
        // daemon that went through its start-up.
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
            [](const FakeXpcService::Call& call) { return call.selector == holdbay::UninstallMethod::selector; }));
    }
    std::size_t logged(const std::string& text)
    {
        // Counts messages of the uninstall's own category, so the same words logged elsewhere do
        // not add to the number.
        CaptureSink::Filter filter;
        filter.category = "Uninstall";
        filter.text = text;
        return logs.messages(filter).size();
    }

    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    std::string container;
};

// The full argument list, tool name first, as the transcript holds it. Comparing whole lists also
// catches a missing or extra argument.
Call forget(const char* package) { return { "pkgutil", "--forget", package, "--volume", "/" }; }
Call profile(const char* identifier) { return { "profiles", "remove", "-identifier", identifier }; }

TEST_F(UninstallTest, RefusesBeforeChangingAnythingUnlessEveryVolumeIsThawedNow)
{
    struct Case {
        const char* name;
        // Gets the UUID of the ordinary volume of that turn and brings it into the state that must
        // block the uninstall.
        std::function<void(UninstallTest&, const std::string& uuid)> arrange;
        std::string domain;
        std::int64_t code;
    };
    const Case cases[] = {
        { "frozen", [](UninstallTest& t, const std::string& uuid) { ASSERT_TRUE(t.disks->snapshotCreate(uuid, kQSXFrozenSnapshotName)); },
            kQSXFreezeThawErrorDomain, 1000 },
        { "thawed at the next restart",
            [](UninstallTest& t, const std::string& uuid) { ASSERT_TRUE(t.disks->snapshotCreate(uuid, kQSXThawedSnapshotName)); },
            kQSXFreezeThawErrorDomain, 1001 },
        // A volume whose state is unknown may be frozen: it refuses as well.
        { "snapshots unreadable",
            [](UninstallTest& t, const std::string& uuid) {
                // The fault is tied to one UUID, so just this volume fails to list its snapshots.
                // The refusal must carry the error of that failure, not one about freezing.
                ASSERT_TRUE(t.disks->setFault(disk::kFaultSnapshotList, static_cast<int>(DarwinErrno::kEIO), uuid));
            },
            kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kEIO) },
        { "volume values unreadable",
            [](UninstallTest& t, const std::string& uuid) {
                ASSERT_TRUE(t.disks->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEIO), uuid));
            },
            kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::FileReadUnknown) },
    };
    // Volumes of earlier turns stay mounted, so every turn needs new names. The number moves on
    // only after its second use: Vault0 and Work0, then Vault1 and Work1.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vault = volume("Vault" + std::to_string(n));
        const std::string work = volume("Work" + std::to_string(n++));
        // Only the first volume is listed as a Keepvault. The state is put on the other one, which
        // the thawed check has to cover.
        writePreferences(Dictionary { { kPreferenceFrozenKey, false },
            { kPreferenceKeepvaultsKey, Array { Dictionary { { kKeepvaultUUIDKey, vault }, { kKeepvaultNameKey, "Vault" } } } } });
        c.arrange(*this, work);
        // Keeping the Keepvaults must not get round the check, so both choices are tried against
        // the same state.
        for (bool keep : { false, true }) {
            ErrorObject error;
            EXPECT_FALSE(uninstall(keep, &error));
            EXPECT_EQ(error.domain, c.domain);
            EXPECT_EQ(error.code, c.code);
        }
        EXPECT_TRUE(transcript().empty());
        EXPECT_EQ(remainingFiles().size(), std::size(kInstalledFiles));
        EXPECT_EQ(remainingRights().size(), std::size(kProductRights));
        EXPECT_TRUE(mechanismInstalled());
        EXPECT_EQ(holdbayUninstalls(), 0u);
        EXPECT_TRUE(std::filesystem::exists(preferenceFile()));
        EXPECT_FALSE(std::filesystem::exists(hostOf(kKeptKeepvaultsFilePath)));
        // One message for each of the two attempts above.
        EXPECT_EQ(logged("All volumes must be thawed to uninstall"), 2u);
        EXPECT_EQ(logged("Uninstall complete"), 0u);
        // The state is undone before the next turn. A volume left frozen could otherwise answer
        // with 1000 where the next case expects 1001. Deleting a snapshot that was not made may
        // fail, and that result is dropped.
        ASSERT_TRUE(disks->clearFaults());
        (void)disks->snapshotDelete(work, kQSXFrozenSnapshotName);
        (void)disks->snapshotDelete(work, kQSXThawedSnapshotName);
        logs.clear();
    }
}

TEST_F(UninstallTest, ThawedComputerRemovesEverythingInOrder)
{
    const std::string vault = volume("Vault");
    // The second Keepvault has a UUID that no volume here carries, so the uninstall has to pass
    // over it: the expected calls below hold one deletion, for Vault alone.
    writePreferences(Dictionary { { kPreferenceFrozenKey, false },
        { kPreferenceKeepvaultsKey,
            Array { Dictionary { { kKeepvaultUUIDKey, vault }, { kKeepvaultNameKey, "Vault" } },
                Dictionary { { kKeepvaultUUIDKey, "0E0E0E0E-0000-4000-8000-000000000000" }, { kKeepvaultNameKey, "Away" } } } } });
    ErrorObject error;
    ASSERT_TRUE(uninstall(false, &error)) << errorDescription(error);

    // The whole sequence is compared, so a reordered step fails as well as a lost one. The
    // Keepvault is deleted before the package receipts go, and the security plugin's receipt comes
    // last, as it depends on the mechanism having been removed.
    const std::vector<Call> expected {
        { "diskutil", "apfs", "deleteVolume", "/Volumes/Vault" },
        forget("com.tessaril.pkg.qsx"),
        forget("com.tessaril.pkg.qsxdaemon"),
        forget("com.tessaril.pkg.qsxagent"),
        profile("com.tessaril.SWUpdatesDisableNotifications"),
        profile("com.tessaril.SWUpdatesRequireAdmin"),
        profile("com.tessaril.SWUpdatesRequireAdmin.HighSierra"),
        forget("com.tessaril.pkg.qsxsecurityplugin"),
    };
    EXPECT_EQ(transcript(), expected);
    ASSERT_TRUE(holdbayd->waitForCalls(1));
    EXPECT_EQ(holdbayUninstalls(), 1u);
    EXPECT_TRUE(remainingFiles().empty());
    EXPECT_TRUE(remainingRights().empty());
    EXPECT_FALSE(mechanismInstalled());
    // holdbayd is scripted and leaves the volume: the daemon removes the preference file itself.
    EXPECT_FALSE(std::filesystem::exists(preferenceFile()));
    EXPECT_FALSE(std::filesystem::exists(hostOf(kKeptKeepvaultsFilePath)));
    EXPECT_EQ(logged("Keepvault Vault has been deleted"), 1u);
    EXPECT_EQ(logged("Uninstall complete"), 1u);
}

TEST_F(UninstallTest, KeepKeepvaultsStoresTheListWhereTheNextInstallationReadsIt)
{
    const std::string vault = volume("Vault");
    // "Away" is not attached, yet it has to stay in the stored list, or the next installation
    // would not know it as a Keepvault.
    const Array kept { Dictionary { { kKeepvaultUUIDKey, vault }, { kKeepvaultNameKey, "Vault" } },
        Dictionary { { kKeepvaultUUIDKey, "0E0E0E0E-0000-4000-8000-000000000000" }, { kKeepvaultNameKey, "Away" } } };
    writePreferences(Dictionary { { kPreferenceFrozenKey, false }, { kPreferenceKeepvaultsKey, kept } });
    ErrorObject error;
    ASSERT_TRUE(uninstall(true, &error)) << errorDescription(error);

    // With the Keepvaults kept, diskutil must not run at all.
    for (const Call& call : transcript())
        EXPECT_NE(call.front(), "diskutil");
    EXPECT_TRUE(disk::isVolume("/Volumes/Vault").valueOr(false));
    auto stored = readPlist(hostOf(kKeptKeepvaultsFilePath));
    ASSERT_TRUE(stored);
    const Value* list = find(*stored, kPreferenceKeepvaultsKey);
    ASSERT_TRUE(list);
    // The stored list must equal the preference value exactly, entry order included.
    EXPECT_TRUE(list->identical(Value(kept)));
}

TEST_F(UninstallTest, ManagementAgentKeepsTheHoldbayAndAFailedMechanismRemovalKeepsThePlugin)
{
    std::filesystem::create_directories(hostOf("/Library/PrivilegedHelperTools"));
    // A plain file at this path is enough to count as the agent being present, and the Holdbay
    // must then be left alone.
    std::ofstream(hostOf("/Library/PrivilegedHelperTools/com.tessaril.tetherd")) << "agent";
    // A console right that is no mechanism rule cannot have the mechanism taken out.
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), errAuthorizationSuccess);
    // This replaces the rule that installProduct() had extended, so the uninstall finds no
    // mechanism list to edit and its removal step fails.
    ASSERT_EQ(AuthorizationRightSet(ref, kConsoleLoginRightName, Value(Dictionary { { "class", "user" }, { "group", "admin" } })),
        errAuthorizationSuccess);
    AuthorizationFree(ref, kAuthorizationFlagDefaults);

    ErrorObject error;
    // A failed mechanism removal does not make the uninstall itself fail; it only holds back the
    // steps that depend on it.
    ASSERT_TRUE(uninstall(false, &error)) << errorDescription(error);

    EXPECT_EQ(holdbayUninstalls(), 0u);
    EXPECT_EQ(logged("Uninstalling Holdbay"), 0u);
    EXPECT_FALSE(std::filesystem::exists(preferenceFile()));
    // The plugin bundle must stay while the login rule could still name its mechanism. Its receipt
    // stays with it, so the package is not forgotten while its files are there.
    EXPECT_EQ(remainingFiles(), std::vector<std::string> { kPluginBundle });
    for (const Call& call : transcript())
        EXPECT_NE(call, forget("com.tessaril.pkg.qsxsecurityplugin"));
    EXPECT_EQ(logged("Unable to remove security plugin mechanism"), 1u);
    EXPECT_TRUE(remainingRights().empty());
}

TEST_F(UninstallTest, FailingToolsAreLoggedAndTheUninstallGoesOn)
{
    ASSERT_TRUE(tools::setToolScript(machineState.path(), "pkgutil", Value(Dictionary { { "exit", 1 } })));
    // Ending by a signal is a different outcome from a non-zero exit code, and it is logged with
    // other words.
    ASSERT_TRUE(tools::setToolScript(machineState.path(), "profiles", Value(Dictionary { { "signal", "SIGINT" } })));
    const std::string vault = volume("Vault");
    ASSERT_TRUE(tools::setToolScript(machineState.path(), "diskutil", Value(Dictionary { { "exit", 1 } })));
    writePreferences(Dictionary { { kPreferenceFrozenKey, false },
        { kPreferenceKeepvaultsKey, Array { Dictionary { { kKeepvaultUUIDKey, vault }, { kKeepvaultNameKey, "Vault" } } } } });

    ErrorObject error;
    ASSERT_TRUE(uninstall(false, &error)) << errorDescription(error);
    EXPECT_EQ(logged("Delete Keepvault Vault task failed"), 1u);
    EXPECT_EQ(logged("pkgutil --forget com.tessaril.pkg.qsxagent failed (error = 1)"), 1u);
    // profiles runs three times. Two of the failures share this message, and the High Sierra
    // profile has its own text, which this filter does not match.
    EXPECT_EQ(logged("Remove Configuration Profile task failed: Task exited with uncaught signal"), 2u);
    EXPECT_EQ(logged("Remove High Sierra Configuration Profile task failed: Task exited with uncaught signal"), 1u);
    EXPECT_TRUE(remainingFiles().empty());
    EXPECT_TRUE(remainingRights().empty());
    EXPECT_EQ(logged("Uninstall complete"), 1u);
}

TEST_F(UninstallTest, AHungToolIsStoppedAfterItsTimeOut)
{
    QuiescorDaemon::setUninstallToolTimeoutForTesting(std::chrono::seconds(1));
    // The stand-in waits an hour of the machine clock, which only this time-out ends.
    ASSERT_TRUE(tools::setToolScript(machineState.path(), "profiles", Value(Dictionary { { "delay", 3600 } })));
    ErrorObject error;
    const bool done = uninstall(false, &error);
    // The time-out is static and outlives the test, so it is put back before the ASSERT below,
    // which may leave the function. Otherwise later tests in the process would run with one
    // second.
    QuiescorDaemon::setUninstallToolTimeoutForTesting(std::chrono::seconds(600));
    ASSERT_TRUE(done) << errorDescription(error);
    // The script applies to each of the three profiles calls, so each one hangs, is stopped after
    // a second, and the next one starts.
    EXPECT_EQ(logged("/usr/bin/profiles did not end within 1 s and is stopped"), 3u);
    EXPECT_TRUE(remainingFiles().empty());
    EXPECT_EQ(logged("Uninstall complete"), 1u);
}

TEST_F(UninstallTest, ASlowHoldbayDeletionIsWaitedFor)
{
    // holdbayd answers after two minutes, as when diskutil takes long over a full Holdbay.
    holdbayd->setLatency(std::chrono::minutes(2));
    // -1 means still running, 0 failed, 1 succeeded. It is atomic because the queue's thread sets
    // it while the test reads it.
    std::atomic<int> result { -1 };
    // Asynchronous, unlike uninstall(), because this thread has to stay free to move the clock
    // that holdbayd's answer depends on.
    QuiescorDaemon::concurrentQueue().barrierAsync([&] {
        ErrorObject error;
        result = daemon->uninstallKeepKeepvaults(false, &error) ? 1 : 0;
    });
    // The clock may move only after the request has reached holdbayd; time that passes earlier
    // would not count towards the answer.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return holdbayUninstalls() == 1; }));
    // 90 of the 120 seconds: the answer is not due yet, so the uninstall must still be waiting and
    // result must still be -1.
    clock.advance(90);
    ASSERT_TRUE(dispatch::testing::settleTimers());
    EXPECT_EQ(result, -1);
    // Two minutes from when holdbayd set its answer's timer, which may come a little after the request.
    for (int i = 0; i < 8 && result < 0; ++i) {
        clock.advance(30);
        ASSERT_TRUE(dispatch::testing::settleTimers());
        (void)qsx::testing::waitUntil([&] { return result >= 0; }, std::chrono::seconds(2));
    }
    EXPECT_EQ(result, 1);
    // A wait that gave up early would have logged this error.
    EXPECT_EQ(logged("Error uninstalling Holdbay"), 0u);
    EXPECT_EQ(logged("Uninstall complete"), 1u);
}

// ---- the two requests ---------------------------------------------------------------------------------

class UninstallServiceTest : public UninstallTest {
protected:
    void startDaemon()
    {
        // The daemon that SetUp() made never ran its start-up. It is dropped before another one is
        // made, and preferences have to be written after this, through the new daemon.
        daemon.reset();
        ASSERT_EQ(makeDaemon().startUp(), 0);
        ASSERT_TRUE(drainUntilStarted());
        // The tests call the handler directly with a reply block, without a client connection.
        handler = daemon->handler();
        ASSERT_TRUE(handler);
    }
    std::shared_ptr<DaemonConnectionHandler> handler;
};

TEST_F(UninstallServiceTest, StoredChoiceDecidesAndTheUninstallHoldsTheBarrier)
{
    startDaemon();
    const std::string vault = volume("Vault");
    writePreferences(Dictionary { { kPreferenceFrozenKey, false }, { kPreferenceUninstallKeepKeepvaultsKey, true },
        { kPreferenceKeepvaultsKey, Array { Dictionary { { kKeepvaultUUIDKey, vault }, { kKeepvaultNameKey, "Vault" } } } } });
    // holdbayd answers only when the clock moves on: the uninstall is held inside its barrier meanwhile.
    holdbayd->setLatency(std::chrono::seconds(1));
    ReplyBox box;
    // -1 marks a block that has not run. Otherwise the value is the number of replies that had
    // been sent when the block ran.
    std::atomic<int> replyCountAtFreezeWork { -1 };
    std::atomic<int> replyCountAtPrefsWork { -1 };
    handler->uninstallWithStoredChoice(box.reply());
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return holdbayUninstalls() == 1; }));
    // Both blocks are queued while the uninstall is held by the slow answer. Had one run beside
    // it, it would have recorded 0; a 1 shows that it had to wait until the reply was out.
    QuiescorDaemon::freezeQueue().async([&] { replyCountAtFreezeWork = box.count(); });
    QuiescorDaemon::prefsQueue().async([&] { replyCountAtPrefsWork = box.count(); });
    clock.advance(1);
    // The three events have no fixed moment of arrival, so the drain goes on until the reply and
    // both blocks are seen.
    ASSERT_TRUE(drainUntil([&] { return box.count() == 1 && replyCountAtFreezeWork >= 0 && replyCountAtPrefsWork >= 0; }));
    EXPECT_FALSE(box.error());
    EXPECT_EQ(replyCountAtFreezeWork, 1);
    EXPECT_EQ(replyCountAtPrefsWork, 1);
    // The request carried no choice of its own. The stored list and the absence of diskutil calls
    // show that the preference was used.
    EXPECT_TRUE(std::filesystem::exists(hostOf(kKeptKeepvaultsFilePath)));
    for (const Call& call : transcript())
        EXPECT_NE(call.front(), "diskutil");
}

TEST_F(UninstallServiceTest, RefusalIsRepliedByBothRequests)
{
    startDaemon();
    const std::string work = volume("Work");
    ASSERT_TRUE(disks->snapshotCreate(work, kQSXFrozenSnapshotName));
    // One box per request, so that each reply can be counted and judged separately.
    ReplyBox keep, stored;
    handler->uninstallKeepKeepvaults(true, keep.reply());
    handler->uninstallWithStoredChoice(stored.reply());
    ASSERT_TRUE(drainUntil([&] { return keep.count() == 1 && stored.count() == 1; }));
    // The direct request and the one with the stored choice must pass on the same refusal, with
    // the domain and code of a frozen volume.
    for (const ReplyBox* box : { &keep, &stored }) {
        ASSERT_TRUE(box->error());
        EXPECT_EQ(box->error()->domain, kQSXFreezeThawErrorDomain);
        EXPECT_EQ(box->error()->code, 1000);
    }
    // Neither refused request may have run a tool or removed a file.
    EXPECT_TRUE(transcript().empty());
    EXPECT_EQ(remainingFiles().size(), std::size(kInstalledFiles));
}

} // namespace
} // namespace qsx::quiescord::testing
