// The Volumes page against a scripted quiescord and a disk world of its own: which volumes are listed,
// how the list follows mounts, unmounts and renames while the page is open, the rows with the group
// row, the errors that stay silent, and the switch's freeze and thaw.
#include "VolumeFixture.h"

#include "apfs/admin-app/core/StatusPresenter.h"
#include "apfs/admin-app/core/VolumesPresenter.h"
#include "platform/core/VirtualClock.h"

#include <chrono>

namespace qsx::app {
namespace {

using namespace daemonproto;
using testing::VolumeFixture;
using testing::volumeAnswer;

// The rows as names, the group row as "--".
std::vector<std::string> rowsOf(const VolumesPresenter& presenter)
{
    std::vector<std::string> rows;
    for (std::size_t r = 0; r < presenter.numberOfRows(); ++r) {
        if (presenter.isGroupRow(r))
            rows.push_back("--");
        else if (auto v = presenter.volumeAtRow(r))
            rows.push_back(v->name());
        else
            rows.push_back("?");
    }
    return rows;
}

std::string joined(const std::vector<std::string>& rows)
{
    std::string s;
    for (const auto& r : rows)
        s += (s.empty() ? "" : ", ") + r;
    return s;
}

// A switch that records what the page did to it; animations end at once, as their completion would.
class RecordingSwitch final : public VolumeSwitch {
public:
    explicit RecordingSwitch(std::int64_t state) : m_state(state) { }
    std::int64_t state() const override { return m_state; }
    void setState(std::int64_t state) override { m_state = state; }
    void animateToState(std::int64_t state, std::function<void()> completion) override
    {
        animations.push_back(state);
        if (completion)
            completion();
    }
    void setEnabled(bool enabled) override { this->enabled = enabled; }

    std::vector<std::int64_t> animations;
    std::optional<bool> enabled;

private:
    std::int64_t m_state;
};

class VolumesPresenterTest : public VolumeFixture {
protected:
    std::shared_ptr<VolumesPresenter> load()
    {
        auto presenter = VolumesPresenter::create(context);
        presenter->setReloadDataHandler([this] { ++reloads; });
        presenter->viewDidLoad();
        return presenter;
    }
    // Runs the main queue until the rows are `expected` and every supported volume has had its state
    // (quiescord's answers come through a socket: an idle process may still have one on its way).
    ::testing::AssertionResult showsRows(const VolumesPresenter& presenter, const std::vector<std::string>& expected)
    {
        auto settled = [&] {
            for (const auto& v : presenter.supportedVolumes())
                if (v->badgeIcon().empty())
                    return false;
            return rowsOf(presenter) == expected;
        };
        const bool shown = runUntil(settled) && drain() && settled();
        if (shown)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "rows: " << joined(rowsOf(presenter)) << "; expected: " << joined(expected);
    }

    int reloads = 0;
};

TEST_F(VolumesPresenterTest, ListsTheSystemVolumeAndVolumesWithoutRolesOnly)
{
    // A hidden volume and a Keepvault (known from the list read before the disks are followed).
    auto hidden = addVolume("Hidden");
    ASSERT_TRUE(host->unmountVolume(hidden, false));
    ASSERT_TRUE(host->mountVolume(hidden, std::string("/Volumes/Hidden"), { "nobrowse" }));
    auto vault = addVolume("Vault");
    quiescord->reply<GetKeepvaultsMethod>(OptArray(Array { Value(Dictionary { { "UUID", uuidOf(vault) } }) }), Err());

    auto presenter = load();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    EXPECT_EQ(presenter->keepvaults().size(), 1u);
    // Nothing was even asked about the volumes that are not listed.
    for (const char* path : { "/System/Volumes/Data", "/System/Volumes/Preboot", "/Volumes/Hidden", "/Volumes/Vault" })
        EXPECT_EQ(questionsFor(path), 0u) << path;
    // The support question, then the state.
    EXPECT_GE(questionsFor("/"), 2u);
    auto system = presenter->volumeAtRow(0);
    EXPECT_EQ(system->localizedFormat(), "APFS");
    EXPECT_TRUE(system->readonly());
    EXPECT_TRUE(system->supportsSnapshots());
    EXPECT_TRUE(system->frozen());
    EXPECT_FALSE(system->thawed());
    EXPECT_EQ(system->badgeIcon(), kVolumeFrozenImage);
    EXPECT_EQ(VolumesPresenter::switchState(*system), 1);
    EXPECT_TRUE(prompter.prompts().empty());
}

TEST_F(VolumesPresenterTest, FollowsMountsUnmountsAndRenamesWhileOpen)
{
    auto presenter = load();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));

    auto added = addVolume("Archive");
    ASSERT_TRUE(showsRows(*presenter, { "Archive", "Macintosh HD", "Scratch" }));
    auto archive = presenter->volumeAtRow(0);

    // Renamed in place, and then moved to another mount point: still one row, the same volume.
    ASSERT_TRUE(host->renameVolume(added, "Backups"));
    ASSERT_TRUE(showsRows(*presenter, { "Backups", "Macintosh HD", "Scratch" }));
    EXPECT_EQ(presenter->volumeAtRow(0), archive);
    ASSERT_TRUE(host->unmountVolume(added, false));
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    ASSERT_TRUE(host->mountVolume(added, std::string("/Volumes/Elsewhere"), { "ro" }));
    ASSERT_TRUE(showsRows(*presenter, { "Backups", "Macintosh HD", "Scratch" }));
    auto moved = presenter->volumeAtRow(0);
    EXPECT_EQ(disk::pathOfFileUrl(moved->url()), "/Volumes/Elsewhere");
    EXPECT_TRUE(moved->readonly());

    // Gone for good: unmounted and deleted.
    ASSERT_TRUE(host->unmountVolume(added, false));
    ASSERT_TRUE(host->deleteVolume(added));
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    EXPECT_TRUE(prompter.prompts().empty());
}

TEST_F(VolumesPresenterTest, UnsupportedVolumesFollowAGroupRow)
{
    auto presenter = load();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    for (std::size_t r = 0; r < 2; ++r)
        EXPECT_FALSE(presenter->isGroupRow(r));
    EXPECT_EQ(presenter->volumeAtRow(2), nullptr);

    // quiescord's answer while the unsupported volumes mount (a mount may be reported twice, and both
    // questions must get the same answer).
    answerVolumes(volumeAnswer(false, false, false));
    const auto old = addVolume("Old", false);
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch", "--", "Old" }));
    addVolume("Ancient", false);
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch", "--", "Ancient", "Old" }));
    answerVolumes(volumeAnswer(true, true, false));
    EXPECT_FALSE(presenter->shouldSelectRow(2));
    EXPECT_TRUE(presenter->shouldSelectRow(3));
    EXPECT_EQ(presenter->volumeAtRow(2), nullptr);
    EXPECT_EQ(presenter->volumeAtRow(5), nullptr);
    for (const auto& call : quiescord->calls())
        if (call.selector == VolumeValuesForKeysMethod::selector && disk::pathOfFileUrl(*call.args[0].url()) == "/Volumes/Old")
            EXPECT_EQ(call.args[1], Value(Array { Value(kQSXSupportsSnapshotsKey) })) << "an unsupported volume's state is never asked";

    // Sorting turns both lists, the group row stays between them.
    presenter->setSortAscending(false);
    EXPECT_EQ(rowsOf(*presenter), (std::vector<std::string> { "Scratch", "Macintosh HD", "--", "Old", "Ancient" }));

    // A supported answer for a volume already listed as unsupported does not move it.
    ASSERT_TRUE(host->renameVolume(old, "Older"));
    ASSERT_TRUE(showsRows(*presenter, { "Scratch", "Macintosh HD", "--", "Older", "Ancient" }));
    ASSERT_TRUE(host->unmountVolume(old, false));
    ASSERT_TRUE(showsRows(*presenter, { "Scratch", "Macintosh HD", "--", "Ancient" }));
}

TEST_F(VolumesPresenterTest, KeepvaultMountedBeforeTheListArrivedGoesAtTheNextAppearance)
{
    quiescord->reply<GetKeepvaultsMethod>(OptArray(), Err());
    const auto vault = addVolume("Vault");
    auto presenter = load();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch", "Vault" }));

    quiescord->reply<GetKeepvaultsMethod>(OptArray(Array { Value(Dictionary { { "UUID", uuidOf(vault) } }) }), Err());
    const int before = reloads;
    presenter->viewWillAppear();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    EXPECT_GT(reloads, before);
    // Mounted again later, it stays out.
    ASSERT_TRUE(host->unmountVolume(vault, false));
    ASSERT_TRUE(host->mountVolume(vault, std::nullopt, {}));
    EXPECT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
}

// Failures of the page's requests: what is logged, and what is shown. Without the Holdbay (3111) and
// for a volume this account may not read (Cocoa 257) nothing is shown.
TEST_F(VolumesPresenterTest, FailuresAreLoggedAndShownExceptTheSilentOnes)
{
    const ErrorObject holdbay { kQSXPreferenceErrorDomain, 3111, {} };
    const ErrorObject other { kQSXPreferenceErrorDomain, 3101, {} };
    struct Case {
        const char* name;
        std::function<void()> script;
        std::vector<std::string> rows;
        const char* log;
        bool shown;
    };
    const Case cases[] = {
        { "Keepvaults, Holdbay missing", [&] { quiescord->reply<GetKeepvaultsMethod>(OptArray(), Err(holdbay)); },
            { "Macintosh HD", "Scratch" }, "Error getting Keepvaults: (3111)", false },
        { "Keepvaults, other error", [&] { quiescord->reply<GetKeepvaultsMethod>(OptArray(), Err(other)); },
            { "Macintosh HD", "Scratch" }, "Error getting Keepvaults: (3101)", true },
        { "support, Holdbay missing", [&] { quiescord->reply<VolumeValuesForKeysMethod>(OptDictionary(), Err(holdbay)); },
            {}, "Error checking if volume supported: (3111)", false },
        { "resources, no permission",
            [&] { ASSERT_TRUE(host->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEPERM))); },
            {}, "Error getting volume information:", false },
        { "resources, I/O error",
            [&] { ASSERT_TRUE(host->setFault(disk::kFaultVolumeResources, static_cast<int>(DarwinErrno::kEIO), uuidOf(scratch))); },
            { "Macintosh HD" }, "Error getting volume information:", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(host->clearFaults());
        quiescord->reply<GetKeepvaultsMethod>(OptArray(Array {}), Err());
        answerVolumes(volumeAnswer(true, true, false));
        prompter.clear();
        logs.clear();
        c.script();
        auto presenter = load();
        ASSERT_TRUE(runUntil([&] { return logged(LogLevel::Error, c.log); })) << c.log;
        EXPECT_TRUE(showsRows(*presenter, c.rows));
        EXPECT_EQ(prompter.errors().size(), c.shown ? 1u : 0u);
    }

    // The daemon unreachable for the Keepvault list: the error is shown, no disk is followed.
    ASSERT_TRUE(host->clearFaults());
    prompter.clear();
    quiescord->dieOnRequest<GetKeepvaultsMethod>();
    const std::size_t asked = questionsFor("/");
    auto presenter = load();
    ASSERT_TRUE(runUntil([&] { return prompter.errors().size() == 1; }));
    EXPECT_TRUE(drain());
    EXPECT_EQ(presenter->numberOfRows(), 0u);
    EXPECT_EQ(questionsFor("/"), asked);
}

// Without a DiskArbitration session there is nothing to follow: the page stays empty, asks nothing and
// says nothing.
TEST_F(VolumesPresenterTest, NoDiskSessionLeavesTheListEmptyAndQuiet)
{
    ASSERT_TRUE(host->setFault(disk::kFaultSessionCreate, static_cast<int>(DarwinErrno::kEIO)));
    auto presenter = load();
    EXPECT_TRUE(drain());
    EXPECT_EQ(presenter->numberOfRows(), 0u);
    EXPECT_TRUE(quiescord->calls().empty());
    EXPECT_TRUE(prompter.prompts().empty());
}

// The volume leaves while quiescord is still answering whether it supports snapshots: the late answer
// must not bring its row back.
TEST_F(VolumesPresenterTest, VolumeUnmountedWhileItsSupportQuestionIsOutStaysGone)
{
    VirtualClock clock;
    setCurrentClock(&clock);
    {
        auto presenter = load();
        ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));

        quiescord->setLatency(std::chrono::seconds(10));
        const std::size_t sent = quiescord->calls().size();
        const auto late = addVolume("Late");
        ASSERT_TRUE(runUntil([&] { return quiescord->calls().size() > sent; }));
        ASSERT_TRUE(host->unmountVolume(late, false));
        ASSERT_TRUE(drain());
        clock.advance(10);
        ASSERT_TRUE(drain());
        EXPECT_GE(questionsFor("/Volumes/Late"), 1u);
        EXPECT_EQ(rowsOf(*presenter), (std::vector<std::string> { "Macintosh HD", "Scratch" }));

        // Mounted again, it is listed as any new volume is.
        quiescord->setLatency(std::chrono::seconds(0));
        ASSERT_TRUE(host->mountVolume(late, std::nullopt, {}));
        EXPECT_TRUE(showsRows(*presenter, { "Late", "Macintosh HD", "Scratch" }));
    }
    EXPECT_TRUE(drain());
    setCurrentClock(nullptr);
}

// The switch's request and what becomes of the switch: freeze and thaw, with the logged-in product
// password or with the thaw right; thaw's POSIX 2 and freeze's POSIX 17 (already in the state asked
// for) count as success; a cancelled authorization shows nothing and puts the switch back.
TEST_F(VolumesPresenterTest, SwitchFreezesAndThawsAndReturnsToTheDaemonsState)
{
    const ErrorObject cancelled { kOSStatusErrorDomain, -60006, {} };
    struct Case {
        const char* name;
        bool freezing;
        bool password;
        std::optional<ErrorObject> reply; // of the freeze or thaw
        bool cancel;                      // the authorization dialog is cancelled
        Dictionary stateAfter;            // the daemon's state after the request
        std::string selector;             // sent; empty: nothing
        std::int64_t finalState;
        bool shown;
    };
    const Dictionary frozen = volumeAnswer(true, true, false);
    const Dictionary thawing = volumeAnswer(true, true, true); // thaws at its next mount
    const Case cases[] = {
        { "thaw, password", false, true, std::nullopt, false, thawing, std::string(ThawVolumePasswordMethod::selector), 0, false },
        { "thaw, right", false, false, std::nullopt, false, thawing, std::string(ThawVolumeAuthorizationMethod::selector), 0, false },
        { "thaw, already thawed", false, true, posixError(DarwinErrno::kENOENT), false, thawing,
            std::string(ThawVolumePasswordMethod::selector), 0, false },
        { "thaw, refused", false, true, ErrorObject { kQSXPreferenceErrorDomain, 3108, {} }, false, frozen,
            std::string(ThawVolumePasswordMethod::selector), 1, true },
        { "thaw, cancelled", false, false, std::nullopt, true, frozen, "", 1, false },
        { "freeze, right", true, false, std::nullopt, false, frozen, std::string(FreezeVolumeAuthorizationMethod::selector), 1, false },
        { "freeze, already frozen", true, true, posixError(DarwinErrno::kEEXIST), false, frozen,
            std::string(FreezeVolumePasswordMethod::selector), 1, false },
        { "freeze, cancelled", true, false, std::nullopt, true, thawing, "", 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSLoggedInPassword::currentPassword().resetForTesting();
        if (c.password)
            QSLoggedInPassword::currentPassword().set("s3cret", "Lab");
        context.authorization = std::make_shared<SFAuthorization>(); // no right kept from the case before
        if (c.cancel)
            agent->script(authorization::AgentAnswer::cancel());
        prompter.clear();
        // Before: the opposite of what is asked.
        answerVolumes(c.freezing ? thawing : frozen);
        auto presenter = load();
        ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
        auto volume = presenter->volumeAtRow(1);
        ASSERT_EQ(VolumesPresenter::switchState(*volume), c.freezing ? 0 : 1);

        quiescord->reply<FreezeVolumePasswordMethod>(Err(c.reply));
        quiescord->reply<FreezeVolumeAuthorizationMethod>(Err(c.reply));
        quiescord->reply<ThawVolumePasswordMethod>(Err(c.reply));
        quiescord->reply<ThawVolumeAuthorizationMethod>(Err(c.reply));
        answerVolumes(c.stateAfter);
        const std::size_t sent = quiescord->calls().size();
        auto control = std::make_shared<RecordingSwitch>(c.freezing ? 1 : 0); // the person moved it
        presenter->changeVolumeState(volume, control);
        EXPECT_TRUE(presenter->changing(*volume));
        // The request (none when the dialog was cancelled), then a fresh look at the volume's state
        // after every answer, and the switch where that state says.
        auto changeAt = [&]() -> std::optional<std::size_t> {
            const auto calls = quiescord->calls();
            for (std::size_t i = sent; i < calls.size(); ++i)
                if (calls[i].selector != VolumeValuesForKeysMethod::selector)
                    return i;
            return std::nullopt;
        };
        auto reloadedAfter = [&](std::size_t i) {
            const auto calls = quiescord->calls();
            for (std::size_t j = i + 1; j < calls.size(); ++j)
                if (calls[j].selector == VolumeValuesForKeysMethod::selector && disk::pathOfFileUrl(*calls[j].args[0].url()) == "/Volumes/Scratch")
                    return true;
            return false;
        };
        ASSERT_TRUE(runUntil([&] {
            auto i = changeAt();
            const bool requested = c.selector.empty() || (i && reloadedAfter(*i));
            return requested && VolumesPresenter::switchState(*volume) == c.finalState && control->state() == c.finalState
                && (c.freezing || control->enabled.has_value());
        })) << control->state();
        EXPECT_TRUE(drain());

        const auto calls = quiescord->calls();
        if (c.selector.empty()) {
            EXPECT_FALSE(changeAt());
        } else {
            const auto& call = calls[*changeAt()];
            EXPECT_EQ(call.selector, c.selector);
            ASSERT_EQ(call.args.size(), 2u);
            EXPECT_EQ(disk::pathOfFileUrl(*call.args[0].url()), "/Volumes/Scratch");
            if (c.password)
                EXPECT_EQ(*call.args[1].string(), "s3cret");
            else
                EXPECT_EQ(call.args[1].data()->size(), 32u);
        }
        if (!c.password) {
            ASSERT_GT(agent->requestCount(), 0u);
            EXPECT_EQ(agent->requests().back().right, kThawRight);
            EXPECT_EQ(agent->requests().back().prompt,
                c.freezing ? "__APPNAME__ is trying to freeze a volume." : "__APPNAME__ is trying to thaw a volume.");
        }
        EXPECT_EQ(prompter.errors().size(), c.shown ? 1u : 0u);
        EXPECT_EQ(VolumesPresenter::switchState(*volume), c.finalState);
        EXPECT_TRUE(runUntil([&] { return !presenter->changing(*volume); }));
        if (!c.freezing)
            EXPECT_EQ(control->enabled, std::optional<bool>(true));
    }
}

// A page whose window does not allow local changes keeps every switch disabled, also after a thaw.
TEST_F(VolumesPresenterTest, ThawNeverEnablesTheSwitchAgainstTheWindow)
{
    context.allowLocalChanges = false;
    QSLoggedInPassword::currentPassword().set("s3cret", "Lab");
    auto presenter = load();
    ASSERT_TRUE(showsRows(*presenter, { "Macintosh HD", "Scratch" }));
    EXPECT_FALSE(presenter->switchEnabled());
    for (const std::optional<ErrorObject>& reply : { std::optional<ErrorObject>(), std::optional<ErrorObject>(posixError(DarwinErrno::kEIO)) }) {
        quiescord->reply<ThawVolumePasswordMethod>(Err(reply));
        auto control = std::make_shared<RecordingSwitch>(0);
        presenter->changeVolumeState(presenter->volumeAtRow(1), control);
        ASSERT_TRUE(runUntil([&] { return control->enabled.has_value(); }));
        EXPECT_FALSE(*control->enabled);
        EXPECT_TRUE(drain());
    }
}

} // namespace
} // namespace qsx::app
