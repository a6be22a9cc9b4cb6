// Software updates in a maintenance window: the listing's parser over both output formats, and the
// operations running the softwareupdate stand-in from the machine root, whose every call is recorded.
// The stand-in's answers wait on a clock page of the test's own, so each child stays alive until the
// test has seen the status-info record it caused, and ends when the test moves that clock.
#include "apfs/daemon/tests/QuiescordFixture.h"
#include "apfs/daemon/tests/ToolScripts.h"

#include "QSXConstants.h"
#include "apfs/daemon/SoftwareUpdate.h"
#include "apfs/daemon/StatusInfo.h"
#include "platform/core/ClockPage.h"
#include "platform/core/OSVersion.h"

#include <filesystem>
#include <string_view>

namespace qsx::quiescord::testing {
namespace {

using Arguments = std::vector<std::string>;

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

// One parsed update in plain types, so that whole lists can be compared with EXPECT_EQ.
struct Update {
    std::string name;
    std::string display;
    bool restart;
    friend bool operator==(const Update&, const Update&) = default;
};

// Used by the test framework to print an update when a comparison fails. It stays in the namespace
// of Update, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Update& u)
{
    return out << "{" << u.name << " | " << u.display << " | " << (u.restart ? "restart" : "no restart") << "}";
}

// Runs the parser and turns its values into Update records. An entry with a missing or mistyped
// name or display name is reported and left out, so it also shows up as a missing item instead of
// a null access.
std::vector<Update> parse(std::string_view text)
{
    std::vector<Update> updates;
    for (const Value& v : SoftwareUpdateListOperation::parseUpdateListData(bytes(text))) {
        const Value* name = v.find(kSoftwareUpdateNameKey);
        const Value* display = v.find(kSoftwareUpdateDisplayNameKey);
        const Value* restart = v.find(kSoftwareUpdateRequiresRestartKey);
        EXPECT_TRUE(name && name->string() && display && display->string() && restart && restart->isBoolean()) << v.description();
        if (name && name->string() && display && display->string() && restart)
            updates.push_back({ *name->string(), *display->string(), restart->boolValue() });
    }
    return updates;
}

// The preamble in front of the items. None of its lines may be taken for an update, which the "no
// items" case checks with just this text and a closing sentence.
constexpr const char* kHeader = "Software Update Tool\n\nFinding available software\n"
                                "Software Update found the following new or updated software:\n";

TEST(SoftwareUpdateListParser, ReadsBothOutputFormats)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<Update> expected;
    };
    // Here the label is the name and the Title value the display name; "Action: restart" sets the
    // flag. The second label differs from its title by the build suffix, so mixing up the two
    // would be noticed.
    const std::string newer = std::string(kHeader)
        + "* Label: Command Line Tools for Xcode-12.4\n"
          "\tTitle: Command Line Tools for Xcode, Version: 12.4, Size: 440392K, Recommended: YES, \n"
          "* Label: macOS Big Sur 11.2.1-20D74\n"
          "\tTitle: macOS Big Sur 11.2.1, Version: 11.2.1, Size: 3050217K, Recommended: YES, Action: restart, \n";
    // Here the marker line gives the name, and the next line gives the display name up to the
    // comma before the size. "Safari (14.0.1), 75854K [recommended]" thus yields "Safari
    // (14.0.1)". A name may end in a dash, and both the star and the dash serve as markers.
    const std::string older = std::string(kHeader)
        + "   * Safari14.0.1MojaveAuto-14.0.1\n"
          "\tSafari (14.0.1), 75854K [recommended]\n"
          "   * macOS Mojave 10.14.6 Supplemental Update-\n"
          "\tmacOS Mojave 10.14.6 Supplemental Update ( ), 1283718K [recommended] [restart]\n"
          "   - Plain-1\n"
          "\tPlain\n";
    // The short cases fix the edges of the grammar. An item counts only with a name and a display
    // name, and an item lacking details is dropped without using up the next: of A-1, B-2, C-3 and
    // D-4 only B-2 and D-4 remain. Pairs may come in either order but end at the line end, so an
    // Action on the following line is ignored. A tag counts only after the comma; "A [restart]"
    // without one is wholly a display name. A text that isn't valid UTF-8 gives no items, even if
    // its first label is readable.
    const Case cases[] = {
        { "newer format", newer,
            { { "Command Line Tools for Xcode-12.4", "Command Line Tools for Xcode", false }, { "macOS Big Sur 11.2.1-20D74", "macOS Big Sur 11.2.1", true } } },
        { "older format, [recommended] only, [recommended] [restart], no tags", older,
            { { "Safari14.0.1MojaveAuto-14.0.1", "Safari (14.0.1)", false },
                { "macOS Mojave 10.14.6 Supplemental Update-", "macOS Mojave 10.14.6 Supplemental Update ( )", true }, { "Plain-1", "Plain", false } } },
        { "no items", std::string(kHeader) + "No new software available.\n", {} },
        { "empty text", "", {} },
        { "only blank lines", "\n\n \t\n", {} },
        { "not UTF-8", std::string("* Label: A\n\tTitle: \xff\xfe, Action: restart\n"), {} },
        { "garbage", "\x01\x02 :, [restart] * -\n*:\n-,,\n", {} },
        { "newer item without Title", "* Label: A-1\n\tVersion: 1, Action: restart, \n* Label: B-2\n\tTitle: B, Version: 2\n", { { "B-2", "B", false } } },
        { "Action other than restart", "* Label: A-1\n\tTitle: A, Action: shut down, \n", { { "A-1", "A", false } } },
        { "Action restart first, Title last without a comma", "* Label: A-1\n\tAction: restart, Title: A\n", { { "A-1", "A", true } } },
        { "a key without a value is passed over", "* Label: A-1\n\tTitle: , Title: A, Action:\n", { { "A-1", "A", false } } },
        { "a line end after a value ends the pairs", "* Label: A-1\n\tTitle: A,\n\tAction: restart\n", { { "A-1", "A", false } } },
        { "CRLF line ends", "* Label: A-1\r\n\tTitle: A, Action: restart,\r\n   * B-2\r\n\tB, 10K [restart]\r\n", { { "A-1", "A", true }, { "B-2", "B", true } } },
        { "marker without text", "* \n\tTitle: A\n- \n", {} },
        { "label without text", "* Label:\n\tTitle: A, \n", {} },
        { "marker without its space", "*Label: A-1\n\tTitle: A\n-B\n\tB, 1K\n", {} },
        { "label ends the text", "* Label: A-1", {} },
        { "older name ends the text", "   * A-1\n", {} },
        { "trailing item at the end of the text, no line end", "* Label: A-1\n\tTitle: A, Action: restart", { { "A-1", "A", true } } },
        { "older trailing item at the end of the text", "   * A-1\n\tA, 10K [recommended] [restart]", { { "A-1", "A", true } } },
        { "an item without details does not swallow the next", "* Label: A-1\n* Label: B-2\n\tTitle: B, \n   * C-3\n   * D-4\n\tD, 1K\n",
            { { "B-2", "B", false }, { "D-4", "D", false } } },
        { "tags are looked for on the display line only", "   * A-1\n\tA, 10K\n[restart]\n", { { "A-1", "A", false } } },
        { "[restart] without a comma is no tag", "   * A-1\n\tA [restart]\n", { { "A-1", "A [restart]", false } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), c.expected);
    }
}

// ---- the operations against the stand-in ---------------------------------------------------------------

constexpr double kHold = 1000; // seconds on the test's clock page that each call of the stand-in waits

// Builds the tool's output from the expected updates, so that a test states them once. A restart
// adds "Action: restart, " at the end of the detail line; without it the line ends after
// "Recommended: YES, ".
std::string newerListing(const std::vector<Update>& updates)
{
    std::string text = kHeader;
    for (const Update& u : updates)
        text += "* Label: " + u.name + "\n\tTitle: " + u.display + ", Version: 1.0, Size: 100K, Recommended: YES, "
            + (u.restart ? "Action: restart, " : "") + "\n";
    return text;
}

// Runs the operations against the scripted softwareupdate under a test root. Three sources are
// combined: the recorded calls tell what was launched, the status-info file tells which phase was
// announced, and the test's clock page decides when a held call may end. Tests that hold calls
// must move that clock or cancel the operation, as no held call ends by itself.
class SoftwareUpdateTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(machineState.ok());
        // Installed under the real tool's path within the test root. The directory for the
        // status-info file is created next, so that writing the record has a place to go.
        installStandIn(kSoftwareUpdateToolPath, QSX_SOFTWAREUPDATE_STANDIN);
        std::filesystem::create_directories(std::filesystem::path(hostOf(kQSXUpdateStatusInfoPath)).parent_path());
        clockPage = machineState.path() + "/clock";
        ASSERT_TRUE(createClockPage(clockPage));
        // Set once the page exists, and kept for the whole test because each child launched later
        // takes the path from its environment.
        clockEnv = std::make_unique<qsx::testing::ScopedEnv>("QSX_CLOCK_PAGE", clockPage);
    }

    // Waits are released first, while the clock page is still there; 100 times the hold is well
    // past any wait a test started. The result is ignored because this also runs when SetUp
    // stopped before creating the page.
    void TearDown() override
    {
        // No child may outlive the test waiting on its clock.
        (void)advanceClock(clockPage, 100 * kHold);
        clockEnv.reset();
        // The version override applies beyond this fixture, so it is removed for the tests that
        // follow.
        setOperatingSystemVersionOverride(std::nullopt);
        QuiescordFixture::TearDown();
    }

    // A new script, and the calls counted afresh.
    void setScript(Array rules) { setRulesScript(machineState.path(), "softwareupdate", std::move(rules)); }

    // A read failure is reported and gives an empty list, so callers that compare the calls fail
    // as well.
    std::vector<tools::ToolRecord> records()
    {
        auto r = tools::readToolRecords(machineState.path(), "softwareupdate");
        EXPECT_TRUE(r);
        return r ? *r : std::vector<tools::ToolRecord> {};
    }
    // One argument list per launch, in order. Comparing the whole list therefore checks number,
    // order and arguments together.
    std::vector<Arguments> calls() { return argumentsOf(records()); }

    // The status-info record as {status, name}, or "none".
    std::string statusInfo()
    {
        auto d = readPlist(hostOf(kQSXUpdateStatusInfoPath));
        if (!d)
            return "none";
        const Value* status = findIn(*d, "status");
        const Value* name = findIn(*d, "name");
        // Code and name with a space between them. A listing has an empty name and gives "1 " with
        // its trailing space; an install of Update A gives "3 Update A". A missing code reads as
        // -1 and a missing name as "?", so an incomplete record matches no expectation.
        return std::to_string(status ? status->int64Value() : -1) + " " + (name && name->string() ? *name->string() : "?");
    }
    static const Value* findIn(const Dictionary& d, const std::string& key)
    {
        auto it = d.find(key);
        return it == d.end() ? nullptr : &it->second;
    }

    // The call number `n` (from 1) of the stand-in is waiting on the clock: it has started its wait,
    // which starts the process's clock watcher thread.
    bool callWaiting(std::size_t n) { return callWaitingOnClock(records(), n); }

    // How many children the operations launched since the logs were last cleared: each logs its launch
    // right after writing its status-info record.
    std::size_t launches()
    {
        std::size_t n = 0;
        CaptureSink::Filter filter;
        filter.category = "SWUpdate";
        // Each comparison adds 0 or 1, and the three beginnings exclude one another, so a message
        // counts at most once.
        for (const auto& m : logs.messages(filter))
            n += m.starts_with("Checking for software updates") || m.starts_with("Downloading update") || m.starts_with("Installing update");
        return n;
    }

    // Lets the calls run one by one: waits until call n waits and its operation has written its
    // status-info record, notes that record, and ends the call. Stops after `count` calls. The
    // launches count from the last clear of the logs, which comes before the operation starts: its
    // first launch may well be logged before this is called.
    std::vector<std::string> stepThroughCalls(std::size_t count)
    {
        std::vector<std::string> seen;
        for (std::size_t n = 1; n <= count; ++n) {
            // Both conditions are needed. The waiting child alone doesn't prove that its record is
            // written, and the file could still show the previous phase; the launch line is logged
            // after the record, so n launches mean that record n is in place.
            if (!qsx::testing::waitUntil([&] { return callWaiting(n) && launches() == n; })) {
                ADD_FAILURE() << "call " << n << " never waited with a status-info record";
                break;
            }
            // Read before the clock moves. Once the call ends, the next operation may replace the
            // record or the last step may remove it.
            seen.push_back(statusInfo());
            // One step is exactly as long as one hold, so it ends the current call. The next call
            // begins its wait after the step and needs a step of its own.
            EXPECT_TRUE(advanceClock(clockPage, kHold));
        }
        return seen;
    }

    bool finished(const dispatch::Operation& op)
    {
        return qsx::testing::waitUntil([&] { return op.isFinished(); });
    }

    // Holds the script, the call records and the clock page. As a member it is new for each test,
    // so no calls carry over from another one.
    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    std::string clockPage;
    std::unique_ptr<qsx::testing::ScopedEnv> clockEnv;
};

// The first update needs a restart and the second doesn't. Tests can thus tell whether the restart
// request follows what was really installed: skipping A must leave it off even though B went in.
const std::vector<Update> kTwoUpdates = { { "A-1", "Update A", true }, { "B-2", "Update B", false } };

// Takes the answer by value and adds the delay, so the caller's rule is unchanged. A call answered
// this way stays alive until the test's clock has moved by the hold.
Dictionary holding(Dictionary answer)
{
    answer["delay"] = Value(kHold);
    return answer;
}

TEST_F(SoftwareUpdateTest, TwoUpdatesRunOneChildAtATimeInListingOrderByOSVersion)
{
    struct Case {
        OperatingSystemVersion os;
        std::vector<Arguments> calls;
        std::vector<std::string> phases;
    };
    // Before 11 each update is downloaded and then installed, which makes five calls with the
    // listing. On 11 there is one install call per update with --restart, even for B, which needs
    // none, so three calls in all.
    const Case cases[] = {
        { { 10, 15, 7 },
            { { "--list" }, { "--download", "A-1" }, { "--install", "A-1" }, { "--download", "B-2" }, { "--install", "B-2" } },
            { "1 ", "2 Update A", "3 Update A", "2 Update B", "3 Update B" } },
        { { 11, 0, 0 }, { { "--list" }, { "--install", "A-1", "--restart" }, { "--install", "B-2", "--restart" } }, { "1 ", "3 Update A", "3 Update B" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(formatOperatingSystemVersion(c.os));
        setOperatingSystemVersionOverride(c.os);
        logs.clear();
        // The rule without arguments matches whatever the listing rule doesn't, so it stands last.
        // All calls are held, since the test wants to see the record of each one.
        setScript({ rule({ "--list" }, holding({ { "stdout", Value(newerListing(kTwoUpdates)) } })), rule({}, holding({ { "exit", 0 } })) });
        auto op = std::make_shared<MaintenanceSoftwareUpdateOperation>();
        op->start();
        EXPECT_EQ(stepThroughCalls(c.calls.size()), c.phases);
        ASSERT_TRUE(finished(*op));
        EXPECT_EQ(calls(), c.calls);
        // B comes after A and needs no restart, so a later install must not take back the request
        // made for A.
        EXPECT_TRUE(op->restartNeeded()) << "A needs a restart and was installed";
        EXPECT_EQ(statusInfo(), "none");
        ASSERT_TRUE(op->queue());
        EXPECT_EQ(op->queue()->name(), "Software Update Queue");
        EXPECT_EQ(op->queue()->maxConcurrentOperationCount(), 1);
    }
}

// A listing longer than a pipe holds, written just before the tool exits, is read to its end before
// the end of the child is handled.
TEST_F(SoftwareUpdateTest, AListingWrittenJustBeforeExitIsReadToTheEnd)
{
    std::vector<Update> many;
    // An item takes roughly 100 bytes, so 1500 of them come to about 150000, above the 131072
    // demanded below. The tool can't hand over all of it at once and still has output waiting
    // close to its end.
    for (int i = 0; i < 1500; ++i)
        many.push_back({ "Update-" + std::to_string(i), "Update number " + std::to_string(i), i % 2 == 0 });
    ASSERT_GT(newerListing(many).size(), 2u * 65536u) << "more than a pipe holds";
    // No hold here: the tool is meant to write and exit at once, which brings the end of the
    // output and the end of the child close together.
    setScript({ rule({ "--list" }, { { "stdout", Value(newerListing(many)) } }) });
    // Repeated because the order in which the two events arrive can differ from run to run.
    for (int round = 0; round < 3; ++round) {
        auto list = std::make_shared<SoftwareUpdateListOperation>();
        list->start();
        ASSERT_TRUE(finished(*list));
        auto updates = list->updates();
        ASSERT_TRUE(updates);
        ASSERT_EQ(updates->size(), many.size());
        // The last item is the one that would be lost or cut if reading stopped early, so it is
        // compared along with the count.
        EXPECT_EQ(updates->back(), SoftwareUpdateListOperation::parseUpdateListData(bytes(newerListing(many))).back());
        EXPECT_EQ(statusInfo(), "1 ") << "the list leaves its record to the post-install step";
    }
}

TEST_F(SoftwareUpdateTest, AnEmptyOrFailedListingFinishesWithoutInstalls)
{
    struct Case {
        const char* what;
        Dictionary answer;
        const char* logged;
    };
    // The last two cases print a complete listing and then fail. Those updates must be ignored,
    // which shows that the way the tool ended decides and not the presence of output. Signal 15 is
    // SIGTERM.
    const Case cases[] = {
        { "no updates", { { "stdout", Value(std::string(kHeader) + "No new software available.\n") } }, "Software update list termination status (0)" },
        { "no output", { { "exit", 0 } }, "Software update list termination status (0)" },
        { "exit 1", { { "stdout", Value(newerListing(kTwoUpdates)) }, { "exit", 1 } }, "Software update list non-zero termination status (1)" },
        { "killed", { { "stdout", Value(newerListing(kTwoUpdates)) }, { "signal", "SIGTERM" } }, "Software update list uncaught signal (15)" },
    };
    setOperatingSystemVersionOverride(OperatingSystemVersion { 10, 15, 0 });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        setScript({ rule({ "--list" }, c.answer) });
        auto op = std::make_shared<MaintenanceSoftwareUpdateOperation>();
        op->start();
        ASSERT_TRUE(finished(*op));
        // The listing is the sole call, so neither a download nor an install was launched.
        EXPECT_EQ(calls(), (std::vector<Arguments> { { "--list" } }));
        EXPECT_FALSE(op->restartNeeded());
        EXPECT_EQ(statusInfo(), "none");
        EXPECT_TRUE(logs.contains(c.logged));
    }
}

TEST_F(SoftwareUpdateTest, CancelDuringTheListingInterruptsItAndPlansNothing)
{
    setOperatingSystemVersionOverride(OperatingSystemVersion { 11, 0, 0 });
    setScript({ rule({ "--list" }, holding({ { "stdout", Value(newerListing(kTwoUpdates)) } })) });
    auto op = std::make_shared<MaintenanceSoftwareUpdateOperation>();
    op->start();
    // Waits until the child runs and its record is written. A cancel before that could prevent the
    // launch, and the test would no longer cover a running listing.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return callWaiting(1) && statusInfo() == "1 "; }));
    op->cancel();
    // The clock hasn't been moved, so the held child can't have ended by itself: finishing here
    // means that the cancel interrupted it.
    ASSERT_TRUE(finished(*op));
    EXPECT_TRUE(op->isCancelled());
    EXPECT_FALSE(op->restartNeeded());
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(logs.contains("Software update list cancelled"));
    // A cancelled listing must not leave "checking for updates" on the login window.
    EXPECT_EQ(statusInfo(), "none");
}

// The same cancel of a running install: before 11 it is left to finish and its real result counts;
// on 11 it is interrupted. The second update is never started either way.
TEST_F(SoftwareUpdateTest, CancelDuringAnInstallInterruptsItOnlyOnMacOS11)
{
    struct Case {
        OperatingSystemVersion os;
        std::size_t callsBeforeInstall;
        bool restartNeeded;
        const char* logged;
    };
    // On 10.15 the install is the third call, after the listing and the download of A; on 11 it is
    // the second. The expected endings differ accordingly: exit 0 with the restart still asked
    // for, or signal 2, which is SIGINT, with no restart.
    const Case cases[] = {
        { { 10, 15, 0 }, 3, true, "Software update install termination status (0)" },
        { { 11, 0, 0 }, 2, false, "Software update install uncaught signal (2)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(formatOperatingSystemVersion(c.os));
        setOperatingSystemVersionOverride(c.os);
        logs.clear();
        // Only installs are held; the listing and the download answer at once, so the test reaches
        // the install without moving the clock.
        setScript({ rule({ "--list" }, { { "stdout", Value(newerListing(kTwoUpdates)) } }), rule({ "--install" }, holding({ { "exit", 0 } })),
            rule({}, { { "exit", 0 } }) });
        auto op = std::make_shared<MaintenanceSoftwareUpdateOperation>();
        op->start();
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return callWaiting(c.callsBeforeInstall) && statusInfo() == "3 Update A"; }));
        op->cancel();
        // Moved after the cancel, so on 10.15 the install is surely still running when the cancel
        // arrives, and then ends normally with exit 0.
        EXPECT_TRUE(advanceClock(clockPage, kHold));
        ASSERT_TRUE(finished(*op));
        EXPECT_EQ(op->restartNeeded(), c.restartNeeded);
        EXPECT_EQ(calls().size(), c.callsBeforeInstall) << "nothing runs after the cancel";
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_EQ(statusInfo(), "none");
    }
}

TEST_F(SoftwareUpdateTest, BeforeMacOS11AnUpdateWhoseDownloadFailedIsNotInstalled)
{
    setOperatingSystemVersionOverride(OperatingSystemVersion { 10, 15, 0 });
    // The failing rule names A-1 and comes before the general one, so the download of B-2 still
    // succeeds and the test can show that B goes on without A.
    setScript({ rule({ "--list" }, { { "stdout", Value(newerListing(kTwoUpdates)) } }), rule({ "--download", "A-1" }, { { "exit", 1 } }),
        rule({}, { { "exit", 0 } }) });
    auto op = std::make_shared<MaintenanceSoftwareUpdateOperation>();
    op->start();
    ASSERT_TRUE(finished(*op));
    EXPECT_EQ(calls(), (std::vector<Arguments> { { "--list" }, { "--download", "A-1" }, { "--download", "B-2" }, { "--install", "B-2" } }));
    EXPECT_FALSE(op->restartNeeded()) << "A needed the restart but was never installed";
    EXPECT_TRUE(logs.contains("Software update download non-zero termination status (1)"));
    EXPECT_EQ(statusInfo(), "none");

    // Without any download to depend on, an install before 11 does not run at all.
    auto install = std::make_shared<SoftwareUpdateInstallOperation>();
    install->setUpdateName("A-1");
    install->start();
    ASSERT_TRUE(finished(*install));
    EXPECT_FALSE(install->success());
    // Still the four calls from above: the lone install finished without launching a child.
    EXPECT_EQ(calls().size(), 4u);
}

// Only an install that succeeded and needs a restart asks for one; the step always clears the
// status-info record, whatever came before it.
TEST_F(SoftwareUpdateTest, PostInstallAsksForARestartOnlyForASuccessfulInstallThatNeedsOne)
{
    setOperatingSystemVersionOverride(OperatingSystemVersion { 11, 0, 0 });
    // The rule for "fails" stands before the one for installs in general, so the update's name
    // alone chooses the result.
    setScript({ rule({ "--install", "fails" }, { { "exit", 1 } }), rule({ "--install" }, { { "exit", 0 } }) });
    struct Install {
        const char* name;
        bool requiresRestart;
    };
    struct Case {
        const char* what;
        std::vector<Install> installs;
        bool restartNeeded;
    };
    const Case cases[] = {
        { "no installs", {}, false },
        { "success without restart", { { "works", false } }, false },
        { "success with restart", { { "works", true } }, true },
        { "failure with restart", { { "fails", true } }, false },
        { "a later success with restart counts", { { "fails", true }, { "works", false }, { "works", true } }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The step is built by hand and not put in a queue, so that its dependencies can be any
        // mix of finished installs, including none.
        auto post = std::make_shared<SoftwareUpdatePostInstallOperation>();
        for (const Install& i : c.installs) {
            auto install = std::make_shared<SoftwareUpdateInstallOperation>();
            install->setUpdateName(std::string(i.name));
            install->setRequiresRestart(i.requiresRestart);
            install->start();
            // The installs must be finished before the step starts, since an operation with an
            // unfinished dependency refuses to start.
            ASSERT_TRUE(finished(*install));
            EXPECT_EQ(install->success(), std::string_view(i.name) == "works");
            post->addDependency(install);
        }
        // Leaves a record on purpose; otherwise finding none afterwards would prove nothing in the
        // case without installs.
        writeStatusInfo(StatusInfoCode::Installing, "left behind");
        post->start();
        // Read straight after start without waiting: the step launches no child and has its result
        // when start returns.
        EXPECT_EQ(post->restartNeeded(), c.restartNeeded);
        EXPECT_EQ(statusInfo(), "none");
    }
}

TEST_F(SoftwareUpdateTest, StartRefusesAnOperationNotReadyOrAlreadyRunningAndACancelledOneNeverLaunches)
{
    // The calls are held so that the listing is certain to be running when it is started a second
    // time.
    setScript({ rule({}, holding({ { "exit", 0 } })) });
    auto list = std::make_shared<SoftwareUpdateListOperation>();
    auto download = std::make_shared<SoftwareUpdateDownloadOperation>();
    download->setUpdateName("A-1");
    // The listing hasn't been started yet, so this dependency is what makes the download not
    // ready.
    download->addDependency(list);
    try {
        download->start();
        ADD_FAILURE() << "started before its dependency finished";
    } catch (const dispatch::OperationError& e) {
        EXPECT_STREQ(e.what(), "Operation not ready");
    }
    list->start();
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return callWaiting(1); }));
    try {
        list->start();
        ADD_FAILURE() << "started twice";
    } catch (const dispatch::OperationError& e) {
        EXPECT_STREQ(e.what(), "Operation is already executing");
    }
    EXPECT_TRUE(advanceClock(clockPage, kHold));
    ASSERT_TRUE(finished(*list));
    // The tool exited with 0 but printed nothing. The result is then absent, not an empty list.
    EXPECT_FALSE(list->updates()) << "no output, no list";

    // The listing ran without a post-install step and left its record behind. It is removed so
    // that the later check shows whether the cancelled download wrote one of its own.
    removeStatusInfo();
    download->cancel();
    // Starting a cancelled operation is allowed and finishes it at once, without success. The
    // single record is still that of the listing.
    download->start();
    EXPECT_TRUE(download->isFinished());
    EXPECT_FALSE(download->success());
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(statusInfo(), "none");

    // A download without a name finishes at once, cleanly.
    auto unnamed = std::make_shared<SoftwareUpdateDownloadOperation>();
    unnamed->start();
    EXPECT_TRUE(unnamed->isFinished());
    EXPECT_FALSE(unnamed->isExecuting());
    EXPECT_EQ(records().size(), 1u);
}

} // namespace
} // namespace qsx::quiescord::testing
