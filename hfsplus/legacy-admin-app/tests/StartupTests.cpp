// The start-up: the driver search and its time-out, the route by the master service's properties,
// the login with its count of failures, and the menu's enabling.
#include "FakeServices.h"

#include "hfsplus/legacy-admin-app/core/Startup.h"

#include "platform/core/OSVersion.h"

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// The registry watch: the service is there at once, appears later, or never; registration may fail.
class FakeWatch final : public MasterServiceWatch {
public:
    // Set between make() and the launch, as make() creates a new watch.
    std::optional<MasterServiceProperties> presentAtStart;
    int registrationError = 0;
    std::function<void(MasterServiceProperties)> found;
    int stops = 0;

    // A registration error is reported through `error` and the callback is dropped, so the service
    // can no longer appear. A service already present is delivered before start() returns, and
    // `found` stays empty. Otherwise the callback is kept for publish().
    bool start(std::function<void(MasterServiceProperties)> callback, int* error) override
    {
        if (registrationError != 0) {
            *error = registrationError;
            return false;
        }
        if (presentAtStart) {
            callback(*presentAtStart);
            return true;
        }
        found = std::move(callback);
        return true;
    }
    void stop() override
    {
        // Counted so that a test can see the search was given up. Clearing the callback makes a
        // later publish() fail its assertion.
        ++stops;
        found = nullptr;
    }
    // The service appears.
    void publish(MasterServiceProperties properties)
    {
        ASSERT_TRUE(found) << "the watch is not armed";
        // The callback is taken out before it runs because it may call stop(), which clears
        // `found` and would destroy the function while it is running. The explicit nullptr is
        // needed since a moved-from std::function has no defined content.
        auto callback = std::move(found);
        found = nullptr;
        callback(std::move(properties));
    }
};

class RecordingWindows final : public StartupWindows {
public:
    // The window calls in order. Removed menu items are kept apart, so they do not disturb
    // comparisons of this list.
    std::vector<std::string> events;
    std::vector<MenuRemoval> removed;
    std::optional<Login> login;
    void showDriverSearch() override { events.push_back("search"); }
    void hideDriverSearch() override { events.push_back("hideSearch"); }
    void removeMenuItems(const std::vector<MenuRemoval>& removals) override
    {
        // Adds to the list, so removing the same items twice would show up as duplicates.
        removed.insert(removed.end(), removals.begin(), removals.end());
    }
    void showFirstRun() override { events.push_back("firstRun"); }
    void showLogin() override { events.push_back("login"); }
    void showMainInterface(std::optional<Login> l, bool firstRun) override
    {
        events.push_back(firstRun ? "main(firstRun)" : "main");
        login = std::move(l);
    }
    void menuStateChanged() override { }
};

// Blocks scheduled for later, run when the test says the time has come.
struct ManualTimer {
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> blocks;
    After after()
    {
        // The function handed out points back to this timer, which therefore has to outlive
        // whoever schedules with it.
        return [this](std::chrono::nanoseconds delay, std::function<void()> block) {
            blocks.emplace_back(delay, std::move(block));
        };
    }
    // Runs everything pending, whatever its delay. The list is moved out first, so a block that
    // schedules another one adds to a new list and does not disturb the loop.
    void fire()
    {
        auto pending = std::move(blocks);
        blocks.clear();
        for (auto& [delay, block] : pending)
            block();
    }
};

struct StartupFixture : ::testing::Test {
    StartupFixture() { useAppBundle(); }
    // The override is set through a free function and outlives the fixture; left in place it would
    // decide the system version for the tests that follow.
    ~StartupFixture() override { setOperatingSystemVersionOverride(std::nullopt); }

    // The watch belongs to the Startup, and `watch` is only a view of it, taken before ownership
    // moves. It is valid until the next make(), which destroys the old Startup together with its
    // watch.
    Startup& make()
    {
        auto owned = std::make_unique<FakeWatch>();
        watch = owned.get();
        startup = std::make_unique<Startup>(driver, std::move(owned), windows, prompter, system, timer.after());
        return *startup;
    }

    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    FakeWatch* watch = nullptr;
    RecordingWindows windows;
    RecordingPrompter prompter;
    RecordingSystem system;
    ManualTimer timer;
    // Declared last, so it goes before the windows, the prompter and the timer it works with.
    std::unique_ptr<Startup> startup;
};

} // namespace

TEST_F(StartupFixture, DriverPresentAtLaunchShowsNoSearchWindow)
{
    Startup& s = make();
    watch->presentAtStart = MasterServiceProperties {};
    s.applicationDidFinishLaunching();
    EXPECT_EQ(windows.events, (std::vector<std::string> { "login" }));
    // The service was found while the watch was being started, so neither a time-out nor a search
    // window was needed.
    EXPECT_TRUE(timer.blocks.empty());
    EXPECT_FALSE(s.searchingForDriver());
}

TEST_F(StartupFixture, DriverAppearingWithinTheLimitWinsOverTheTimeOut)
{
    Startup& s = make();
    s.applicationDidFinishLaunching();
    ASSERT_EQ(timer.blocks.size(), 1u);
    // Five seconds, written in nanoseconds.
    EXPECT_EQ(timer.blocks[0].first, std::chrono::nanoseconds(5'000'000'000));
    EXPECT_TRUE(s.searchingForDriver());
    watch->publish(MasterServiceProperties {});
    timer.fire(); // the 5-second block finds the search over
    EXPECT_EQ(windows.events, (std::vector<std::string> { "search", "hideSearch", "login" }));
    EXPECT_FALSE(prompter.hasOpen());
    EXPECT_EQ(system.terminations, 0);
}

TEST_F(StartupFixture, NoDriverWithinTheLimitEndsTheApplicationWithTheKeyOfTheSystem)
{
    struct Case {
        OperatingSystemVersion os;
        const char* key;
    };
    for (const Case& c :
        { Case { { 10, 13, 0 }, "DRIVERNOTFOUNDHIGHSIERRA" }, Case { { 10, 12, 6 }, "DRIVERNOTFOUND" } }) {
        SCOPED_TRACE(c.key);
        setOperatingSystemVersionOverride(c.os);
        // Clears the termination count, the alerts and the events of the row before, which ended
        // with one termination.
        system = {};
        prompter = {};
        windows = {};
        Startup& s = make();
        s.applicationDidFinishLaunching();
        // Stands for the end of the five seconds: the watch is stopped, the search ends and the
        // fatal alert appears.
        timer.fire();
        EXPECT_GE(watch->stops, 1);
        EXPECT_FALSE(s.searchingForDriver());
        ASSERT_TRUE(prompter.hasOpen());
        EXPECT_EQ(prompter.front().message, "Problem communicating with driver");
        EXPECT_EQ(prompter.front().informativeText, localized(c.key));
        EXPECT_EQ(prompter.front().style, AlertStyle::Critical);
        EXPECT_EQ(prompter.open.front().modality, Modality::Application);
        // Showing the alert does not end the application; its "Quit" button does.
        EXPECT_EQ(system.terminations, 0);
        prompter.answer("Quit");
        EXPECT_EQ(system.terminations, 1);
    }
}

TEST_F(StartupFixture, RegistrationFailureIsLoggedAndTheSearchStillTimesOut)
{
    Startup& s = make();
    watch->registrationError = static_cast<int>(0xe00002c7);
    s.applicationDidFinishLaunching();
    EXPECT_EQ(
        system.logs, (std::vector<std::string> { "Error (0xE00002C7) returned by IOServiceAddMatchingNotification" }));
    // The search window is shown although the watch could not be registered. No service can be
    // reported in this state, so the time-out is the way out.
    EXPECT_EQ(windows.events, (std::vector<std::string> { "search" }));
    timer.fire();
    ASSERT_TRUE(prompter.hasOpen());
    EXPECT_EQ(prompter.front().message, "Problem communicating with driver");
}

// The data block flag is looked at before the first-run flag: with false and true the result is
// the fatal alert, not the first run. It may be absent, but if it is published it must be the
// boolean true. The cloud and first-run flags count only as a boolean true, so Value(1) and "yes"
// are treated like an absent value.
TEST_F(StartupFixture, RouteByTheMasterServiceProperties)
{
    struct Case {
        const char* name;
        // Optional, so that a property which is not published differs from one published as false
        // or with another type.
        std::optional<Value> cloud, pbd, firstRun;
        const char* route; // "login", "firstRun" or the informative key of the fatal alert
        bool cloudManaged;
    };
    const Case cases[] = {
        { "nothing published", std::nullopt, std::nullopt, std::nullopt, "login", false },
        { "first run", std::nullopt, Value(true), Value(true), "firstRun", false },
        { "first run over", std::nullopt, Value(true), Value(false), "login", false },
        { "first run not a boolean", std::nullopt, std::nullopt, Value("yes"), "login", false },
        { "data block not loaded", std::nullopt, Value(false), Value(true), "DATAFILENOTFOUND", false },
        { "data block flag not a boolean", std::nullopt, Value(1), std::nullopt, "DATAFILENOTFOUND", false },
        { "managed remotely", Value(true), std::nullopt, std::nullopt, "login", true },
        { "cloud not a boolean", Value(1), std::nullopt, std::nullopt, "login", false },
        { "cloud false", Value(false), std::nullopt, std::nullopt, "login", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        windows = {};
        prompter = {};
        Startup& s = make();
        watch->presentAtStart = MasterServiceProperties { c.cloud, c.pbd, c.firstRun };
        s.applicationDidFinishLaunching();
        const std::string route = c.route;
        if (route == "login" || route == "firstRun") {
            // Exactly one event: with the service present at the start, the search window is never
            // shown.
            EXPECT_EQ(windows.events, (std::vector<std::string> { route }));
            EXPECT_FALSE(prompter.hasOpen());
        } else {
            EXPECT_TRUE(windows.events.empty());
            ASSERT_TRUE(prompter.hasOpen());
            EXPECT_EQ(prompter.front().informativeText, localized(route));
            EXPECT_EQ(prompter.front().buttons, (std::vector<std::string> { "Quit" }));
        }
        EXPECT_EQ(s.managedByCloud(), c.cloudManaged);
        // Compared as a whole list, so a removal made twice or without remote management fails as
        // well.
        EXPECT_EQ(windows.removed, c.cloudManaged ? cloudMenuRemovals() : std::vector<MenuRemoval> {});
    }
}

TEST_F(StartupFixture, FirstRunOpensTheSettingsWindowWithoutLoginAsAdministrator)
{
    Startup& s = make();
    watch->presentAtStart = MasterServiceProperties { std::nullopt, Value(true), Value(true) };
    s.applicationDidFinishLaunching();
    s.createFirstUser();
    // The settings window is told that this is a first run, although firstRun() is already false
    // once createFirstUser() has returned.
    EXPECT_EQ(windows.events, (std::vector<std::string> { "firstRun", "main(firstRun)" }));
    // There are no credentials to hand over yet, as the first user is only created in the settings
    // window.
    EXPECT_FALSE(windows.login.has_value());
    EXPECT_TRUE(s.isAdmin());
    EXPECT_FALSE(s.firstRun());
}

TEST_F(StartupFixture, MenuEnabling)
{
    Startup& s = make();
    // No service is present at the start, so the application stays in its search until publish()
    // below.
    s.applicationDidFinishLaunching(); // searching
    EXPECT_FALSE(s.menuEnabled(MenuAction::CheckForUpdates, true));
    EXPECT_FALSE(s.menuEnabled(MenuAction::ShowLocalHelp, true));
    // Items without a rule of their own stay enabled, even during the search and with false as the
    // second argument.
    EXPECT_TRUE(s.menuEnabled(MenuAction::Other, false));
    watch->publish(MasterServiceProperties {});
    EXPECT_TRUE(s.menuEnabled(MenuAction::CheckForUpdates, true));
    EXPECT_TRUE(s.menuEnabled(MenuAction::ShowLocalHelp, true));
    s.setCheckingForUpdates(true);
    EXPECT_FALSE(s.menuEnabled(MenuAction::CheckForUpdates, true));
    s.setCheckingForUpdates(false);
    EXPECT_FALSE(s.menuEnabled(MenuAction::ShowLogin, true));
    // Import and export: an administrator, with the settings window up and free of sheets.
    EXPECT_FALSE(s.menuEnabled(MenuAction::Export, true));
    s.loggedIn(Login { std::make_shared<Credentials>("ada", "secret"), true });
    EXPECT_TRUE(s.menuEnabled(MenuAction::Export, true));
    EXPECT_TRUE(s.menuEnabled(MenuAction::Import, true));
    // Being an administrator is not enough when the settings window is not available.
    EXPECT_FALSE(s.menuEnabled(MenuAction::Import, false));
}

namespace {

struct LoginFixture : ::testing::Test {
    LoginFixture() { useAppBundle(); }
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    RecordingPrompter prompter;
    RecordingSystem system;
    std::vector<Login> logins;
    // Declared last because it uses the fakes above and its callback adds to `logins`. The
    // callback runs only for a good login.
    LoginPresenter login { driver, prompter, system, [this](Login l) { logins.push_back(std::move(l)); } };
};

} // namespace

TEST_F(LoginFixture, FailuresAreCountedUntilAGoodLoginAndTheThirdInARowQuits)
{
    EXPECT_FALSE(login.ok("ada", "wrong"));
    EXPECT_FALSE(login.ok("ada", "wrong"));
    EXPECT_EQ(login.tryCount(), 2u);
    EXPECT_TRUE(login.ok("ada", "secret"));
    // The good login sets the count back to 0, so the wrong password that follows is the first of
    // a new series and brings the ordinary alert.
    EXPECT_EQ(login.tryCount(), 0u);
    EXPECT_FALSE(login.ok("ada", "wrong"));
    EXPECT_EQ(prompter.messages(),
        (std::vector<std::string> {
            "That password is incorrect!", "That password is incorrect!", "That password is incorrect!" }));
    for (const auto& shown : prompter.open) {
        EXPECT_EQ(shown.alert.style, AlertStyle::Warning);
        EXPECT_EQ(shown.modality, Modality::Sheet);
    }
    // One beep for each of the three failures and none for the good login.
    EXPECT_EQ(system.beeps, 3);
    // The alerts were left open on purpose and are answered together; none of them belongs to a
    // third failure in a row, so none quits.
    while (prompter.hasOpen())
        prompter.answer("OK");
    EXPECT_EQ(system.terminations, 0);

    EXPECT_FALSE(login.ok("ada", "wrong"));
    prompter.answer("OK");
    EXPECT_EQ(system.terminations, 0);
    // The count was 1 before this block and the failure above made it 2, so this is the third. It
    // is counted although the name is another one: the limit applies to the login window, not to a
    // user.
    EXPECT_FALSE(login.ok("nobody", "x"));
    ASSERT_EQ(prompter.open.size(), 1u);
    EXPECT_EQ(prompter.front().message, "Too many login attempts. Quitting.");
    EXPECT_EQ(prompter.front().style, AlertStyle::Critical);
    EXPECT_EQ(system.terminations, 0);
    prompter.answer("OK");
    EXPECT_EQ(system.terminations, 1); // when the third failure's sheet ends
}

TEST_F(LoginFixture, DecomposedInputReachesTheDriverPrecomposed)
{
    // The account is stored with the single character é, bytes C3 A9. The input below has a plain
    // e followed by the combining accent CC 81, so a comparison of bytes would not find it without
    // the conversion.
    driver->accounts["Jos\xC3\xA9"] = { "caf\xC3\xA9", false };
    EXPECT_TRUE(login.ok("Jose\xCC\x81", "cafe\xCC\x81"));
    ASSERT_EQ(driver->authentications.size(), 1u);
    EXPECT_EQ(driver->authentications[0].first, "Jos\xC3\xA9");
    // The password is converted as well as the name; otherwise the right password could be refused
    // because of how it was typed.
    EXPECT_EQ(driver->authentications[0].second, "caf\xC3\xA9");
}

// The password travels to the settings window in the Login's credentials object alone: no
// dictionary or broadcast carries it, and the object wipes it when replaced.
TEST_F(LoginFixture, GoodLoginHandsTheCredentialsOverInOneObject)
{
    EXPECT_TRUE(login.ok("ada", "secret"));
    ASSERT_EQ(logins.size(), 1u);
    ASSERT_TRUE(logins[0].credentials);
    EXPECT_EQ(logins[0].credentials->user(), "ada");
    EXPECT_EQ(logins[0].credentials->password(), "secret");
    EXPECT_TRUE(logins[0].isAdmin);
    // The presenter keeps no share of the object, so the receiver alone decides how long the
    // password stays in memory.
    EXPECT_EQ(logins[0].credentials.use_count(), 1);
    EXPECT_TRUE(login.goodLogin());
}

TEST(Credentials, WipeOverwritesTheBytesItHeld)
{
    std::string secret = "a rather long password, longer than the small-string buffer";
    // Taken before the wipe, because afterwards the string is empty and no longer tells how many
    // bytes to check.
    const char* bytes = secret.data();
    const std::size_t length = secret.size();
    wipe(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), bytes); // the same buffer, now zeroed
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(bytes[i], '\0') << i;
}

TEST_F(LoginFixture, ClosingTheLoginWindowQuitsUnlessTheLoginWasGood)
{
    login.windowShouldClose();
    EXPECT_EQ(system.terminations, 1);
    EXPECT_TRUE(login.ok("ada", "secret"));
    // The count remains 1: after a good login, closing the window no longer ends the application.
    // The recording system only counts terminations, so the same presenter can be used after the
    // first one.
    login.windowShouldClose();
    EXPECT_EQ(system.terminations, 1);
}

TEST_F(LoginFixture, ManagedByCloudIsReadFromTheMasterService)
{
    // Only the first property, the cloud flag, is published; windowDidLoad() is what reads it.
    driver->master = MasterServiceProperties { Value(true), std::nullopt, std::nullopt };
    login.windowDidLoad();
    EXPECT_TRUE(login.managedByCloud());
}
