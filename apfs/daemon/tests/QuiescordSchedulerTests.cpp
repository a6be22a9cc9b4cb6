// The maintenance scheduler on the virtual clock: which window comes next, its wake event and warning,
// and the start of a window, which thaws and restarts or, on any failure, leaves the computer frozen
// with the next window planned.
#include "apfs/daemon/tests/QuiescordFixture.h"

#include "QSXConstants.h"
#include "platform/core/Calendar.h"
#include "platform/services/notify/Notify.h"
#include "platform/tools/common/ToolStandIn.h"
#include "platform/xpc/XpcTransaction.h"

#include <atomic>
#include <string>
#include <vector>

namespace qsx::quiescord::testing {
namespace {

using Arguments = std::vector<std::string>;

constexpr const char* kWarningChanged = "com.tessaril.apfs.quiescor.warningchanged";
constexpr const char* kStatusChanged = "com.tessaril.apfs.quiescor.statuschanged";
constexpr const char* kOwner = "com.tessaril.quiescord";
// Stands for another program that owns wake events. The daemon's planning and clearing must leave
// its events alone.
constexpr const char* kOther = "com.example.backup";
// The name of the one snapshot each test volume must carry once the computer is frozen again.
const std::string kFrozen = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
constexpr double kWeek = 7 * 86400.0;

// Days are bits of one mask, so kMonday | kWednesday (0x0A) names two days. Bit 0 names no day: a
// schedule with days 0x01 has no next start, just like one with 0.
constexpr int kMonday = 0x02;
constexpr int kTuesday = 0x04;
constexpr int kWednesday = 0x08;
constexpr int kSunday = 0x80;

// Dereferences the result unchecked, so the arguments must name a real date and time.
Date utc(int year, int month, int day, int hour, int minute) { return *Calendar("UTC").date(year, month, day, hour, minute, 0); }

// Monday 2 March 2026, 10:00 UTC.
const Date kNow = utc(2026, 3, 2, 10, 0);

// Start and end are minutes after local midnight: 720 is 12:00, 750 is 12:30. The UUID is built
// from the name, so schedules in one list need different names. Entries of extra are assigned last
// and replace the defaults, which is how a test passes kScheduleActiveKey as false.
Dictionary schedule(const std::string& name, int days, int start, int end, Dictionary extra = {})
{
    Dictionary s { { kScheduleNameKey, name }, { kScheduleUUIDKey, "UUID-" + name }, { kScheduleDayOfWeekKey, days },
        { kScheduleStartTimeKey, start }, { kScheduleEndTimeKey, end }, { kScheduleActiveKey, true } };
    for (auto& [key, value] : extra)
        s[key] = std::move(value);
    return s;
}

// Formats a date through Value, giving the same text that the scheduler's "scheduled for" messages
// are expected to contain.
std::string text(Date d) { return Value(d).description(); }

// Runs a daemon on the virtual clock with Holdbay mounted. A test stores schedules through plan(),
// which also makes the daemon choose a window, and then compares the daemon's plan, the power
// host's wake events, the captured logs and the count of warning posts.
class SchedulerTest : public QuiescordFixture {
protected:
    void SetUp() override
    {
        QuiescordFixture::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be checked
        // here before its objects are used.
        if (HasFatalFailure())
            return;
        // With UTC as the system zone, a schedule's local minutes match the utc() dates the tests
        // expect. Zone and clock are set before the daemon is made, so it does not start out from
        // another time.
        Calendar::setSystemTimeZone("UTC");
        clock.setWall(kNow);
        ASSERT_TRUE(machineState.ok());
        mountHoldbay();
        makeDaemon().setHoldbayURL(holdbayUrl());
        // Adding a subscriber only registers the handler; the subscribe call that follows names
        // the notification. The returned id is kept for TearDown.
        warningPosts = notifications->addSubscriber([this](const std::string& name) {
            if (name == kWarningChanged)
                ++warningPostCount;
        });
        notifications->subscribe(warningPosts, kWarningChanged);
    }

    void TearDown() override
    {
        // The handler captures this, so it is removed before the fixture is taken apart. The time
        // zone is set through a static call and would otherwise carry over into later tests.
        notifications->removeSubscriber(warningPosts);
        QuiescordFixture::TearDown();
        Calendar::setSystemTimeZone({});
    }

    // Stores the preferences and plans, as the schedule service does, on the preferences queue.
    void plan(const Dictionary& preferences)
    {
        bool written = false;
        // The block runs synchronously, so the locals it captures by reference are still alive and
        // written is set when sync returns. The assertion stays outside because a fatal assertion
        // inside the lambda would only leave the lambda.
        QuiescorDaemon::prefsQueue().sync([&] {
            ErrorObject error;
            written = daemon->writePreferences(preferences, &error);
            daemon->scheduleMaintenancePeriod();
        });
        ASSERT_TRUE(written);
    }
    // Stores just these two keys, so any other preference from an earlier plan is gone afterwards.
    // Passing frozen as false is how a test plans on a thawed computer.
    void plan(const Array& schedules, bool frozen = true)
    {
        plan(Dictionary { { kPreferenceFrozenKey, frozen }, { kPreferenceSchedulesKey, schedules } });
    }

    // Time and owner are compared, not the type of the event. The stream operator makes a failed
    // comparison readable.
    struct Event {
        Date time;
        std::string owner;
        friend bool operator==(const Event&, const Event&) = default;
        friend std::ostream& operator<<(std::ostream& os, const Event& e) { return os << "{" << text(e.time) << " " << e.owner << "}"; }
    };
    // Returns the events of every owner in the order the power host lists them, and the tests
    // compare that order too. A failed copy is reported and then treated as an empty list. Each
    // entry must hold a time and an owner name, as both are dereferenced unchecked.
    std::vector<Event> wakeEvents()
    {
        std::vector<Event> out;
        auto list = powerHost->copyScheduledPowerEvents(power::PowerHost::localCaller());
        EXPECT_TRUE(list);
        for (const auto& v : list.value_or(Array {}))
            out.push_back({ *v.find(power::kIOPMPowerEventTimeKey)->date(), *v.find(power::kIOPMPowerEventAppNameKey)->string() });
        return out;
    }

    // What the scheduler said above debug level, in order.
    std::vector<std::string> maintenanceLogs()
    {
        CaptureSink::Filter filter;
        filter.category = "Maintenance";
        std::vector<std::string> out;
        // Debug records are left out so that a step can be compared with the exact list of
        // messages it should cause.
        for (const auto& r : logs.records(filter))
            if (r.level != LogLevel::Debug)
                out.push_back(r.message);
        return out;
    }
    // Matches on the text alone, whatever the category or level, and so also finds messages that
    // maintenanceLogs() leaves out.
    std::size_t count(const std::string& message)
    {
        CaptureSink::Filter filter;
        filter.text = message;
        return logs.messages(filter).size();
    }

    // Gives nullopt both when nothing is planned and when the planned schedule has no UUID string.
    // The pointer from find() points into s, so the string is copied out before s goes away.
    std::optional<std::string> plannedUUID()
    {
        auto s = daemon->maintenanceSchedule();
        const Value* uuid = s ? find(*s, kScheduleUUIDKey) : nullptr;
        return uuid && uuid->string() ? std::optional<std::string>(*uuid->string()) : std::nullopt;
    }

    qsx::testing::RunDirectory machineState { "QSX_MACHINE_STATE" };
    std::uint64_t warningPosts = 0;
    // Only ever grows during a test, so the tests compare the difference across one plan rather
    // than the total.
    std::atomic<int> warningPostCount { 0 };
};

// ---- the choice of the next window -----------------------------------------------------------------

TEST_F(SchedulerTest, TheEarliestNextStartOfAnActiveValidScheduleIsChosen)
{
    struct Case {
        const char* name;
        Array schedules;
        // Without a value the case expects no plan at all, and start is not looked at.
        std::optional<std::string> chosen; // its UUID
        Date start;
    };
    // Every case is planned from Monday 10:00. In the first, A's next start is Tuesday 10:00 and
    // B's is Monday 12:00, so B wins although it is listed second. For "a start right now", A at
    // minute 600 equals the present moment and moves to 9 March, so B on Sunday 8 March comes
    // first. Minute 1440 would be midnight of the next day and gives no start, leaving Wednesday's
    // schedule.
    const Case cases[] = {
        { "earliest start, whatever the order", { schedule("A", kTuesday, 600, 660), schedule("B", kMonday, 720, 780) }, "UUID-B",
            utc(2026, 3, 2, 12, 0) },
        { "equal starts keep the schedule listed first",
            { schedule("A", kMonday | kWednesday, 720, 780), schedule("B", kMonday, 720, 800) }, "UUID-A", utc(2026, 3, 2, 12, 0) },
        { "equal starts, the other order", { schedule("B", kMonday, 720, 800), schedule("A", kMonday | kWednesday, 720, 780) },
            "UUID-B", utc(2026, 3, 2, 12, 0) },
        { "an inactive schedule is skipped",
            { schedule("A", kMonday, 720, 780, { { kScheduleActiveKey, false } }), schedule("B", kTuesday, 600, 660) }, "UUID-B",
            utc(2026, 3, 3, 10, 0) },
        { "a schedule without the activity flag is active", { schedule("A", kWednesday, 600, 660), [] {
              // The helper always writes the activity flag, so it is erased here to get a schedule
              // that truly lacks it rather than one holding false.
              auto s = schedule("B", kTuesday, 600, 660);
              s.erase(kScheduleActiveKey);
              return s;
          }() },
            "UUID-B", utc(2026, 3, 3, 10, 0) },
        { "no day named: no next start",
            { schedule("A", 0x01, 720, 780), schedule("B", 0, 720, 780), schedule("C", kWednesday, 600, 660) }, "UUID-C",
            utc(2026, 3, 4, 10, 0) },
        { "a start time past the day has no next start",
            { schedule("A", kMonday, 1440, 60), schedule("B", kWednesday, 600, 660) }, "UUID-B", utc(2026, 3, 4, 10, 0) },
        { "a start right now comes next week", { schedule("A", kMonday, 600, 660), schedule("B", kSunday, 600, 660) }, "UUID-B",
            utc(2026, 3, 8, 10, 0) },
        { "an entry that is no dictionary is skipped", { Value("A"), Value(12), schedule("B", kTuesday, 600, 660) }, "UUID-B",
            utc(2026, 3, 3, 10, 0) },
        { "none active", { schedule("A", kMonday, 720, 780, { { kScheduleActiveKey, false } }) }, std::nullopt, {} },
        { "no schedules", {}, std::nullopt, {} },
    };
    // All cases share one daemon, so each plan also has to replace what the case before it left
    // behind. The logs are cleared because the empty cases count a message exactly.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        plan(c.schedules);
        EXPECT_EQ(plannedUUID(), c.chosen);
        if (c.chosen) {
            EXPECT_EQ(daemon->maintenanceStart(), c.start);
            EXPECT_TRUE(daemon->maintenanceStartTimer());
            // Exactly one event is expected, so the wake event of the previous case must have been
            // withdrawn when this one was set.
            EXPECT_EQ(wakeEvents(), (std::vector<Event> { { c.start, kOwner } }));
        } else {
            EXPECT_FALSE(daemon->maintenanceStart());
            EXPECT_FALSE(daemon->maintenanceStartTimer());
            // The case "none active" follows one that had planned Tuesday 10:00, so this also
            // shows that timer and wake event are taken back when no window remains.
            EXPECT_TRUE(wakeEvents().empty());
            EXPECT_EQ(count("No active maintenance schedules"), 1u);
        }
    }
}

TEST_F(SchedulerTest, AStartAcrossTheChangeToSummerTimeIsTheLocalTimeOfThatDay)
{
    // Clocks in Berlin go from 02:00 to 03:00 on Sunday 29 March 2026; it is Saturday noon there.
    Calendar::setSystemTimeZone("Europe/Berlin");
    clock.setWall(utc(2026, 3, 28, 11, 0));
    struct Case {
        const char* name;
        int startTime;
        Date start;
    };
    // Berlin is one hour ahead of UTC before the change and two after it. Minute 90 is 01:30
    // local, 00:30 UTC. Minute 150 would be 02:30, which does not exist that day, so the start is
    // 03:00 local, 01:00 UTC. Minute 240 is 04:00 local, 02:00 UTC; counting 240 elapsed minutes
    // from local midnight would give 03:00 UTC instead.
    const Case cases[] = {
        { "before the change", 90, utc(2026, 3, 29, 0, 30) },
        { "in the skipped hour: the next existing time", 150, utc(2026, 3, 29, 1, 0) },
        { "after the change", 240, utc(2026, 3, 29, 2, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plan(Array { schedule("Night", kSunday, c.startTime, c.startTime + 60) });
        EXPECT_EQ(daemon->maintenanceStart(), c.start);
        EXPECT_EQ(wakeEvents(), (std::vector<Event> { { c.start, kOwner } }));
    }
}

// ---- re-planning -----------------------------------------------------------------------------------

TEST_F(SchedulerTest, ReplanningReportsOnlyWhatChanged)
{
    // A asks for a warning and B does not, so the number of warning posts shows when A is chosen,
    // moved or dropped.
    const Dictionary a = schedule("A", kMonday, 720, 780, { { kScheduleWarnUserKey, true } });
    Dictionary aLater = a;
    aLater[kScheduleStartTimeKey] = 750;
    const Dictionary b = schedule("B", kMonday, 690, 700);
    const Dictionary inactive = schedule("B", kMonday, 690, 700, { { kScheduleActiveKey, false } });
    const Date noon = utc(2026, 3, 2, 12, 0);
    const Date later = utc(2026, 3, 2, 12, 30);
    const Date earlier = utc(2026, 3, 2, 11, 30);
    // Scheduled before the first plan, and for the same moment as A's first start. It must survive
    // every step, and it is listed ahead of the daemon's event while the two times are equal.
    ASSERT_TRUE(powerHost->schedulePowerEvent(power::PowerHost::localCaller(), noon, kOther, power::kIOPMAutoWake) == power::kIOReturnSuccess);

    // Each step describes only the change from the step before it, so the steps cannot be
    // reordered or run alone.
    struct Step {
        const char* name;
        Array schedules;
        std::vector<std::string> logs;
        std::vector<Event> wake;
        int warningPosts;
    };
    // Moving A from 12:00 to 12:30 logs only the new time, because the schedule keeps its UUID.
    // When B at 11:30 takes over, A is reported as unscheduled first. An unchanged plan logs
    // nothing above debug level, but "No active maintenance schedules" is repeated on every plan
    // that finds none.
    const Step steps[] = {
        { "first plan", { a }, { "Maintenance schedule \"A\" scheduled for " + text(noon) }, { { noon, kOther }, { noon, kOwner } }, 1 },
        { "nothing changed", { a }, {}, { { noon, kOther }, { noon, kOwner } }, 0 },
        { "the same schedule later", { aLater }, { "Maintenance schedule \"A\" scheduled for " + text(later) },
            { { noon, kOther }, { later, kOwner } }, 1 },
        { "another schedule earlier", { aLater, b },
            { "Maintenance schedule \"A\" unscheduled", "Maintenance schedule \"B\" scheduled for " + text(earlier) },
            { { earlier, kOwner }, { noon, kOther } }, 1 },
        { "nothing active", { schedule("A", kMonday, 750, 780, { { kScheduleActiveKey, false } }), inactive },
            { "Maintenance schedule \"B\" unscheduled", "No active maintenance schedules" }, { { noon, kOther } }, 0 },
        { "still nothing active", { inactive }, { "No active maintenance schedules" }, { { noon, kOther } }, 0 },
    };
    std::shared_ptr<dispatch::TimerSource> timer;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        logs.clear();
        const int postsBefore = warningPostCount;
        // Held across the plan so the timer of the previous step can be compared with the present
        // one. The comparison is skipped on the first step, which has no earlier timer, and
        // whenever no window is left.
        const auto timerBefore = daemon->maintenanceStartTimer();
        plan(s.schedules);
        EXPECT_EQ(maintenanceLogs(), s.logs);
        EXPECT_EQ(wakeEvents(), s.wake);
        EXPECT_EQ(warningPostCount - postsBefore, s.warningPosts);
        if (timerBefore && daemon->maintenanceStart())
            EXPECT_EQ(daemon->maintenanceStartTimer(), timerBefore) << "the armed timer is re-armed, not replaced";
        if (std::string(s.name) == "nothing changed") {
            // Re-armed for the same moment, the wake event left alone.
            CaptureSink::Filter armed;
            // The filter sets no level, since re-arming for an unchanged start must not show up in
            // maintenanceLogs().
            armed.text = "Setting maintenance start timer for ";
            EXPECT_EQ(logs.messages(armed).size(), 1u);
            CaptureSink::Filter wake;
            wake.text = "IOPMAutoWake";
            EXPECT_TRUE(logs.messages(wake).empty());
        }
    }
    EXPECT_FALSE(daemon->maintenanceWarning());
}

// The warning is a value the daemon keeps beside the plan, and a post is due only when that value
// changes. The steps switch the schedule's warning keys and the frozen state one after another on
// the same daemon.
TEST_F(SchedulerTest, TheWarningFollowsTheChosenSchedule)
{
    const Date start = utc(2026, 3, 2, 12, 0);
    // The start at minute 720 less the 15 warning minutes is minute 705, which is 11:45.
    const Date warnAt = utc(2026, 3, 2, 11, 45);
    // An argument without a value leaves its key out, so a missing kScheduleWarnUserKey is tested
    // apart from one set to false. The warning minutes are always present, which shows that they
    // alone do not ask for a warning.
    auto warned = [](std::optional<bool> warnUser, std::optional<std::string> message) {
        Dictionary extra { { kScheduleWarningMinutesKey, 15 } };
        if (warnUser)
            extra[kScheduleWarnUserKey] = *warnUser;
        if (message)
            extra[kScheduleWarningMessageKey] = *message;
        return schedule("W", kMonday, 720, 780, std::move(extra));
    };
    const Dictionary full { { kWarningDateKey, warnAt }, { kWarningMaintenanceDateKey, start }, { kWarningMessageKey, "Save your work" } };
    // Without a message the key is absent from the warning, not present with an empty text.
    const Dictionary bare { { kWarningDateKey, warnAt }, { kWarningMaintenanceDateKey, start } };
    struct Step {
        const char* name;
        Dictionary schedule;
        bool frozen;
        std::optional<Dictionary> warning;
        int posts;
    };
    // Posts follow changes of the whole warning: dropping just the message counts as one, while
    // altering the message of a warning that is switched off does not. In the last step the
    // schedule is the same and only the frozen flag differs, yet the warning goes.
    const Step steps[] = {
        { "no warning asked", warned(std::nullopt, "Save your work"), true, std::nullopt, 0 },
        { "warning with a message", warned(true, "Save your work"), true, full, 1 },
        { "the same again", warned(true, "Save your work"), true, full, 0 },
        { "without a message: two keys", warned(true, std::nullopt), true, bare, 1 },
        { "switched off", warned(false, std::nullopt), true, std::nullopt, 1 },
        { "still off", warned(false, "Save your work"), true, std::nullopt, 0 },
        { "on again", warned(true, "Save your work"), true, full, 1 },
        { "the computer thawed", warned(true, "Save your work"), false, std::nullopt, 1 },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        logs.clear();
        const int before = warningPostCount;
        plan(Array { s.schedule }, s.frozen);
        EXPECT_EQ(daemon->maintenanceWarning(), s.warning);
        EXPECT_EQ(warningPostCount - before, s.posts);
        EXPECT_EQ(count("Maintenance warning changed"), static_cast<std::size_t>(s.posts));
    }
}

TEST_F(SchedulerTest, AThawedComputerHasNoWindowAndNoWakeEventOfTheDaemon)
{
    const Date start = utc(2026, 3, 2, 12, 0);
    plan(Array { schedule("A", kMonday, 720, 780, { { kScheduleWarnUserKey, true } }) });
    ASSERT_EQ(plannedUUID(), "UUID-A");
    // A window in progress armed its end; another program has its own wake.
    const Date end = utc(2026, 3, 2, 13, 0);
    // This wake is at 13:00, not at the planned start of 12:00, so removing only the planned
    // start's event would leave it behind.
    QuiescorDaemon::prefsQueue().sync([&] { daemon->scheduleAutoWake(end); });
    // Has the same time as the daemon's start event but another owner, so the daemon's events must
    // be cleared by owner and not by time.
    ASSERT_EQ(powerHost->schedulePowerEvent(power::PowerHost::localCaller(), start, kOther, power::kIOPMAutoWake), power::kIOReturnSuccess);

    logs.clear();
    const int before = warningPostCount;
    plan(Array { schedule("A", kMonday, 720, 780, { { kScheduleWarnUserKey, true } }) }, false);
    EXPECT_FALSE(daemon->maintenanceSchedule());
    EXPECT_FALSE(daemon->maintenanceStart());
    EXPECT_FALSE(daemon->maintenanceStartTimer());
    EXPECT_FALSE(daemon->maintenanceWarning());
    EXPECT_EQ(warningPostCount - before, 1);
    // A thawed computer reports only the dropped schedule; "No active maintenance schedules" is
    // not logged, as the schedule itself is still active.
    EXPECT_EQ(maintenanceLogs(), std::vector<std::string> { "Maintenance schedule \"A\" unscheduled" });
    EXPECT_EQ(wakeEvents(), (std::vector<Event> { { start, kOther } }));

    // Nothing fires at the old start.
    clock.setWall(start.addingSeconds(60));
    ASSERT_TRUE(drain());
    EXPECT_FALSE(logs.contains("Thawing for maintenance schedule"));
    EXPECT_FALSE(logs.contains("Error entering maintenance schedule"));
}

// ---- the start of a window -------------------------------------------------------------------------

class SchedulerStartTest : public SchedulerTest {
protected:
    // Adds two mounted volumes to the first container for the freeze and thaw to work on. Their
    // order in volumes is that of the list below: index 0 is the one with the Data role, index 1
    // is Work, which the thaw failure case picks for its fault.
    void SetUp() override
    {
        SchedulerTest::SetUp();
        if (HasFatalFailure())
            return;
        auto w = disks->world();
        ASSERT_TRUE(w);
        const std::string container = w->containers.at(0).bsdName;
        for (auto [name, roles, mountPoint] : { std::tuple { "Macintosh HD - Data", std::vector<std::string> { "Data" }, "/System/Volumes/Data" },
                 std::tuple { "Work", std::vector<std::string> {}, "/Volumes/Work" } }) {
            auto bsd = disks->addVolume(disk::NewVolume { container, name, roles, {}, std::nullopt, false });
            ASSERT_TRUE(bsd);
            // The folder above the mount point has to exist on the host before the volume can be
            // mounted there.
            std::filesystem::create_directories(std::filesystem::path(hostOf(mountPoint)).parent_path());
            ASSERT_TRUE(disks->mountVolume(*bsd, mountPoint, roles.empty() ? std::vector<std::string> {} : std::vector<std::string> { "nobrowse" }));
            volumes.push_back(*bsd);
        }
        statusPosts = notifications->addSubscriber([this](const std::string& name) {
            // std::exchange empties the member before the callback runs, so a further status post,
            // even one caused by the callback itself, does not run it again.
            if (name == kStatusChanged && onStatusChanged)
                std::exchange(onStatusChanged, nullptr)();
        });
        notifications->subscribe(statusPosts, kStatusChanged);
    }

    void TearDown() override
    {
        notifications->removeSubscriber(statusPosts);
        SchedulerTest::TearDown();
    }

    void installShutdownStandIn()
    {
        installStandIn(kShutdownToolPath, QSX_SHUTDOWN_STANDIN);
        ASSERT_TRUE(tools::setToolScript(machineState.path(), "shutdown", Value(Dictionary { { "exit", 0 } })));
    }
    std::vector<Arguments> shutdownCalls()
    {
        auto records = tools::readToolRecords(machineState.path(), "shutdown");
        // Reading must succeed even when no call has been made: tests delete the records file and
        // then expect an empty list.
        EXPECT_TRUE(records);
        std::vector<Arguments> calls;
        for (const auto& r : records.valueOr(std::vector<tools::ToolRecord> {}))
            calls.push_back(r.arguments);
        return calls;
    }

    // Freezes the computer with these schedules stored; the freeze plans the first window.
    void freezeWith(const Array& schedules)
    {
        writePlist(std::string(kHoldbayMountPoint) + "/Quiescor/com.tessaril.quiescord.plist",
            Value(Dictionary { { kPreferenceFrozenKey, false }, { kPreferenceSchedulesKey, schedules } }));
        // The file was written behind the daemon's back, so cached preferences must be dropped or
        // the freeze would work from the old ones. Holdbay has to be mounted when this is called.
        daemon->setCachedPreferences(std::nullopt);
        ReplyBox box;
        daemon->freezeWithReply(box.reply());
        // Waits for the reply and not just for an idle queue, so the freeze has ended and box is
        // no longer needed when this returns.
        ASSERT_TRUE(drainUntil([&] { return box.count() > 0; }));
        ASSERT_FALSE(box.error());
    }
    Dictionary preferencesOnDisk()
    {
        // Reads the file rather than asking the daemon, so the tests see what was really stored
        // and not a cached copy.
        auto d = readPlist(preferenceFile());
        EXPECT_TRUE(d);
        return d.value_or(Dictionary {});
    }
    // Returns a copy of the first schedule with this UUID. Entries that are no dictionaries or
    // lack a UUID string are passed over, and nullopt means none matched.
    std::optional<Dictionary> storedSchedule(const Dictionary& preferences, const std::string& uuid)
    {
        const Value* list = find(preferences, kPreferenceSchedulesKey);
        if (list && list->array())
            for (const auto& s : *list->array())
                if (const Value* u = s.find(kScheduleUUIDKey); u && u->string() && *u->string() == uuid && s.dictionary())
                    return *s.dictionary();
        return std::nullopt;
    }
    std::vector<std::string> snapshotNames(const std::string& bsd)
    {
        std::vector<std::string> names;
        auto list = disks->snapshotList(disks->world()->volumeByBSDName(bsd)->uuid);
        for (const auto& s : list.valueOr(std::vector<disk::SnapshotRecord> {}))
            names.push_back(s.name);
        return names;
    }

    std::vector<std::string> volumes;
    std::uint64_t statusPosts = 0;
    std::function<void()> onStatusChanged; // run once, at the next status post
};

// Minute 720 on the Monday of kNow, two hours after it.
const Date kStart = utc(2026, 3, 2, 12, 0);

// A once-only window on Mondays at noon, with every option.
Dictionary onceOnly()
{
    // The shutdown option is given as false on purpose: the window's record must carry that false,
    // whereas an option the schedule lacks must not appear there.
    return schedule("Tidy", kMonday, 720, 780,
        { { kScheduleOnceOnlyKey, true }, { kScheduleLockOutUserKey, true }, { kScheduleScriptNameKey, "tidy.sh" },
            { kScheduleInstallUpdatesKey, true }, { kScheduleShutdownAfterKey, false } });
}

TEST_F(SchedulerStartTest, AStartThawsRecordsTheWindowDeactivatesAOnceOnlyScheduleAndRestarts)
{
    installShutdownStandIn();
    struct Case {
        const char* name;
        Dictionary schedule;
        Dictionary period;
        bool activeAfter;
        bool lockOutUser;
    };
    // The first window runs from minute 720 to 780, 3600 seconds. It leaves the clock at its own
    // start, and a start that is right now counts for next week, so the second case begins at
    // kStart plus kWeek, 9 March 12:00. Its end at minute 750 is 1800 seconds later.
    const Case cases[] = {
        { "once-only with every option", onceOnly(),
            { { kMaintenanceStartKey, kStart }, { kMaintenanceEndKey, kStart.addingSeconds(3600) }, { kMaintenanceNameKey, "Tidy" },
                { kMaintenanceScriptNameKey, "tidy.sh" }, { kMaintenanceInstallUpdatesKey, true }, { kMaintenanceShutdownAfterKey, false } },
            false, true },
        // What the schedule lacks stays out of the record.
        { "recurring without options", schedule("Plain", kMonday, 720, 750),
            { { kMaintenanceStartKey, kStart.addingSeconds(kWeek) }, { kMaintenanceEndKey, kStart.addingSeconds(kWeek + 1800) },
                { kMaintenanceNameKey, "Plain" } },
            true, false },
    };
    // Taken before the first freeze and compared after each case, so a transaction left open by a
    // freeze or by the start of a window is noticed.
    const std::int64_t transactions = xpcTransactionCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Left in place, the previous case's call would end the wait for the restart before this
        // window had started.
        std::filesystem::remove(tools::toolRecordsPath(machineState.path(), "shutdown"));
        // Serves as a control: starting one window must write the other schedule back exactly as
        // it was.
        const Dictionary other = schedule("Other", kWednesday, 600, 660, { { kScheduleActiveKey, false } });
        freezeWith(Array { c.schedule, other });
        ASSERT_EQ(plannedUUID(), *find(c.schedule, kScheduleUUIDKey)->string());
        const Date start = *daemon->maintenanceStart();
        logs.clear();

        // The start timer follows the wall clock: a second early nothing happens.
        clock.setWall(start.addingSeconds(-1));
        ASSERT_TRUE(drain());
        EXPECT_FALSE(logs.contains("Thawing for maintenance schedule"));
        EXPECT_TRUE(daemon->maintenanceStartTimer());

        clock.setWall(start);
        // The restart is the last step of a start, so by the time its call is recorded the
        // preferences have been written and the logs are complete.
        ASSERT_TRUE(drainUntil([&] { return shutdownCalls().size() >= 1; }));
        const std::string name = *find(c.schedule, kScheduleNameKey)->string();
        // The plan was cleared before the thaw: the thaw's unscheduling has nothing to report.
        EXPECT_EQ(maintenanceLogs(),
            (std::vector<std::string> { "Thawing for maintenance schedule \"" + name + "\"", "Restarting for maintenance schedule \"" + name + "\"" }));
        EXPECT_EQ(shutdownCalls(), (std::vector<Arguments> { { "-r", "now" } }));

        const Dictionary onDisk = preferencesOnDisk();
        EXPECT_FALSE(find(onDisk, kPreferenceFrozenKey)->boolValue());
        // The flag is dereferenced in both cases, so it must be stored as false, not left out,
        // when the schedule does not ask for a lockout.
        EXPECT_EQ(find(onDisk, kPreferenceLockOutUserKey)->boolValue(), c.lockOutUser);
        ASSERT_TRUE(find(onDisk, kPreferenceMaintenanceKey));
        EXPECT_EQ(*find(onDisk, kPreferenceMaintenanceKey), Value(c.period));
        ASSERT_TRUE(storedSchedule(onDisk, "UUID-" + name));
        EXPECT_EQ(find(*storedSchedule(onDisk, "UUID-" + name), kScheduleActiveKey)->boolValue(), c.activeAfter);
        EXPECT_EQ(*storedSchedule(onDisk, "UUID-Other"), other);

        EXPECT_FALSE(daemon->maintenanceSchedule());
        EXPECT_FALSE(daemon->maintenanceStart());
        EXPECT_FALSE(daemon->maintenanceStartTimer());
        EXPECT_TRUE(wakeEvents().empty());
        EXPECT_EQ(xpcTransactionCount(), transactions);
    }
}

// Asleep through a window's start, told by the power manager: a wake up to 120 s after the start still
// starts the window at once; a later one plans the next window, with its wake event, and the missed one
// never starts.
TEST_F(SchedulerStartTest, AWindowMissedAsleepStartsOnlyWhenTheWakeComesSoonAfter)
{
    installShutdownStandIn();
    // Called once before the loop, as the daemon learns of the injected sleeps and wakes through
    // this registration. The next line requires the connection to exist.
    daemon->setupSystemPowerNotification();
    ASSERT_NE(daemon->powerRootDomain(), 0u);
    struct Case {
        double wakeAfterStart; // seconds
        bool started;
    };
    // The values sit around the limit: 120 seconds still starts the window, 121 does not.
    for (const Case c : { Case { 90, true }, Case { 120, true }, Case { 121, false } }) {
        SCOPED_TRACE(c.wakeAfterStart);
        std::filesystem::remove(tools::toolRecordsPath(machineState.path(), "shutdown"));
        // The previous round left the clock after Monday noon, from where the plan would fall on
        // the following Monday instead of kStart.
        clock.setWall(kNow);
        freezeWith(Array { schedule("Weekly", kMonday, 720, 780) });
        ASSERT_EQ(daemon->maintenanceStart(), kStart);
        ASSERT_EQ(wakeEvents(), (std::vector<Event> { { kStart, kOwner } }));
        logs.clear();

        std::atomic<bool> slept { false };
        powerHost->injectSleep(power::PowerHost::localCaller(), power::SleepRequest { .idle = false, .timeout = std::chrono::hours(1) },
            [&](power::SleepOutcome) { slept = true; });
        // Waits until the sleep has gone through. The drain after it lets work still queued by the
        // daemon finish before the timer is checked.
        ASSERT_TRUE(executor.runUntil([&] { return slept.load(); }));
        ASSERT_TRUE(drain());
        // Going to sleep takes the start timer away, which is why moving the clock past the start
        // below fires nothing until the wake.
        EXPECT_FALSE(daemon->maintenanceStartTimer());
        // Asleep through the start: nothing fires.
        clock.setWall(kStart.addingSeconds(c.wakeAfterStart));
        ASSERT_TRUE(drain());
        EXPECT_FALSE(logs.contains("Thawing for maintenance schedule"));

        ASSERT_TRUE(powerHost->injectWake(power::PowerHost::localCaller()));
        ASSERT_TRUE(executor.runUntil([&] { return logs.contains("System did wake"); }));
        if (c.started) {
            ASSERT_TRUE(drainUntil([&] { return shutdownCalls().size() >= 1; }));
            EXPECT_TRUE(logs.contains("Thawing for maintenance schedule \"Weekly\""));
            EXPECT_FALSE(daemon->maintenanceStart());
            EXPECT_TRUE(wakeEvents().empty());
        } else {
            ASSERT_TRUE(drain());
            EXPECT_FALSE(logs.contains("Thawing for maintenance schedule"));
            EXPECT_TRUE(shutdownCalls().empty());
            // The wake comes at 12:02:01 on Monday, so the next noon on a Monday is 9 March, a
            // full week after the missed start.
            EXPECT_EQ(daemon->maintenanceStart(), kStart.addingSeconds(kWeek));
            EXPECT_TRUE(daemon->maintenanceStartTimer());
            EXPECT_EQ(wakeEvents(), (std::vector<Event> { { kStart.addingSeconds(kWeek), kOwner } }));
        }
    }
}

// Each case breaks a different step of the start: reaching Holdbay, the thaw, recording the
// window, or the restart. The checks after it are the same for all four, because the daemon has to
// undo whatever was already done and freeze again.
TEST_F(SchedulerStartTest, AFailedStartLeavesTheComputerFrozenWithTheNextWindowPlanned)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;  // before the start
        std::string error;              // after "Error entering maintenance schedule \"Tidy\": "
        bool thawed;                    // the thaw was tried
        bool restartStandIn;
    };
    // The local has the same name as the method, so the call needs this->. The lambdas copy the
    // path because they run later, on the daemon's queues.
    const std::string preferenceFile = this->preferenceFile();
    const Case cases[] = {
        { "Holdbay not mounted", [this] { unmountHoldbay(); }, "Holdbay not mounted", false, true },
        { "thaw failed",
            [this] { ASSERT_TRUE(disks->setFault(disk::kFaultSnapshotRename, static_cast<int>(DarwinErrno::kEIO), disks->world()->volumeByBSDName(volumes[1])->uuid, 1)); },
            "Thaw failed", true, true },
        // The preference file becomes a folder just before the window is recorded, and a file again
        // before the freeze that follows.
        { "preferences write failed",
            [this, path = preferenceFile] {
                // Only armed here. It runs at the first status post after the clock has reached
                // the start, so the file is intact while the freeze in freezeWith uses it.
                onStatusChanged = [path] {
                    QuiescorDaemon::prefsQueue().async([path] {
                        std::filesystem::remove(path);
                        // A folder at this path can neither be opened for writing as a file nor
                        // replaced by renaming a file over it.
                        std::filesystem::create_directories(path + "/blocker");
                        // Behind the record step, which is already queued; ahead of the freeze it asks for.
                        QuiescorDaemon::concurrentQueue().barrierAsync([path] { std::filesystem::remove_all(path); });
                    });
                };
            },
            "Preferences write failed", true, true },
        { "restart failed", [] { }, "Restart failed", true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(hostOf(kShutdownToolPath));
        std::filesystem::remove(tools::toolRecordsPath(machineState.path(), "shutdown"));
        if (c.restartStandIn)
            installShutdownStandIn();
        // Comes before arrange, since this freeze has to succeed before the start can be made to
        // fail.
        freezeWith(Array { onceOnly() });
        ASSERT_EQ(daemon->maintenanceStart(), kStart);
        const std::int64_t transactions = xpcTransactionCount();
        logs.clear();

        c.arrange();
        // advance() takes a length of time, here the 7200 seconds from 10:00 to 12:00.
        clock.advance(kStart.seconds - clock.now().seconds);
        ASSERT_TRUE(drain());
        // Only the Holdbay case stops before the thaw, so this flag also tells that the volume
        // must be mounted again. The stored preferences are read next, and the next case writes to
        // it.
        if (!c.thawed)
            mountHoldbay();

        CaptureSink::Filter errors;
        errors.category = "Maintenance";
        errors.level = LogLevel::Error;
        // Exactly one error is allowed: later steps must not run and add their own, and the freeze
        // that follows must not fail.
        EXPECT_EQ(logs.messages(errors), std::vector<std::string> { "Error entering maintenance schedule \"Tidy\": " + c.error });
        EXPECT_EQ(logs.contains("Thawing for maintenance schedule \"Tidy\""), c.thawed);
        EXPECT_EQ(count("Restart task failed to launch"), c.restartStandIn ? 0u : 1u);
        // After a failed thaw or write the tool is installed but must not have been called; in the
        // restart case there is no tool that could record a call.
        EXPECT_TRUE(shutdownCalls().empty());

        // Frozen on disk and on every volume, the once-only schedule still active and planned again.
        const Dictionary onDisk = preferencesOnDisk();
        EXPECT_TRUE(find(onDisk, kPreferenceFrozenKey)->boolValue());
        EXPECT_FALSE(find(onDisk, kPreferenceMaintenanceKey));
        ASSERT_TRUE(storedSchedule(onDisk, "UUID-Tidy"));
        // A once-only schedule is deactivated when its window starts. After a failure it must be
        // active again, or it would never get its window.
        EXPECT_TRUE(find(*storedSchedule(onDisk, "UUID-Tidy"), kScheduleActiveKey)->boolValue());
        // One volume may already have been thawed when another failed, so both are checked. Each
        // must have exactly one snapshot, under the frozen name.
        for (const auto& v : volumes)
            EXPECT_EQ(snapshotNames(v), std::vector<std::string> { kFrozen }) << v;
        EXPECT_EQ(plannedUUID(), "UUID-Tidy");
        // The clock stands exactly at the failed start, and such a start counts for the next week.
        // The window is therefore not tried again at once.
        EXPECT_EQ(daemon->maintenanceStart(), kStart.addingSeconds(kWeek));
        EXPECT_TRUE(daemon->maintenanceStartTimer());
        EXPECT_EQ(wakeEvents(), (std::vector<Event> { { kStart.addingSeconds(kWeek), kOwner } }));
        EXPECT_EQ(xpcTransactionCount(), transactions);
        // The fault was set on the shared disk host and must not reach the next case's freeze.
        ASSERT_TRUE(disks->clearFaults());
        // The next case starts from the same Monday.
        clock.setWall(kNow);
    }
}

} // namespace
} // namespace qsx::quiescord::testing
