// The agent's run followed headless: the driver found early or late, the status item it gives, the
// countdown and the notice as the clock moves, and what a set clock does to them.
#include "hfsplus/legacy-agent/core/AgentController.h"

#include "platform/core/Calendar.h"
#include "platform/core/Clock.h"
#include "platform/core/VirtualClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::agent;

namespace {

// Tuesday 2027-01-05 02:00:00 UTC.
const Date kStart = Date::fromUnix(1'799'114'400);

// An in-memory driver. A service set before the watch call is handed back at once; otherwise the
// callback is kept until publishMaster or publishDataBlock runs it.
struct FakeDriver final : AgentDriver {
    std::optional<DriverService> master;
    std::optional<DriverService> dataBlock;
    Found masterWatch, dataBlockWatch;
    bool coreStorage = false;
    QSXSchedule schedule {};
    QSXMaintenance maintenance {};
    // Shows whether the controller read the schedule at all (0 while there is no data block) and
    // whether it read it again after a set clock (2).
    int scheduleReads = 0;

    std::optional<DriverService> watchMaster(Found found) override
    {
        // A service that is already there is the return value and the callback is dropped, so the
        // caller learns of it one way or the other, not both.
        if (master)
            return master;
        masterWatch = std::move(found);
        return std::nullopt;
    }
    std::optional<DriverService> watchDataBlock(Found found) override
    {
        if (dataBlock)
            return dataBlock;
        dataBlockWatch = std::move(found);
        return std::nullopt;
    }
    bool rootIsCoreStorage() override { return coreStorage; }
    std::optional<QSXSchedule> readSchedule() override
    {
        ++scheduleReads;
        return schedule;
    }
    std::optional<QSXMaintenance> readMaintenance() override { return maintenance; }

    void publishMaster(const DriverService& s)
    {
        master = s;
        // The stored callback is emptied before it runs, so it fires at most once, and a watch
        // registered from inside it is not overwritten afterwards.
        if (auto w = std::exchange(masterWatch, nullptr))
            w(s);
    }
    void publishDataBlock(const DriverService& s)
    {
        dataBlock = s;
        if (auto w = std::exchange(dataBlockWatch, nullptr))
            w(s);
    }
};

// Keeps every call as one line of text in call order, so a test can compare a whole run of screen
// effects, including what must not appear.
struct FakeScreen final : AgentScreen {
    std::vector<std::string> log;
    void showStatusItem(StatusImage image, const std::optional<std::string>& line) override
    {
        // Without a state line nothing follows the image name: "item QSXErrorTemplate.pdf" against
        // "item QSXErrorTemplate.pdf Frozen".
        log.push_back(std::string("item ") + statusImageName(image) + (line ? " " + *line : ""));
    }
    void removeStatusItem() override { log.push_back("no item"); }
    void noteVolumesChanged() override { log.push_back("volumes"); }
    void showCountdown(const std::string& text) override { log.push_back("countdown " + text); }
    void dismissCountdown() override { log.push_back("dismiss"); }
    void showNotice(const std::string& title, const std::string& text, double timeout) override
    {
        // Cut to whole seconds, so a timeout of 30.0 reads "30" in the expected text.
        log.push_back("notice " + title + " / " + text + " / " + std::to_string(static_cast<int>(timeout)));
    }
    // Empties the log as it returns it, so each expectation sees only what came since the last
    // take.
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

// Timers over the virtual clock: due ones fire, in order, when the test moves the clock.
struct FakeTimers final : AgentTimers {
    VirtualClock& clock;
    struct Timer {
        Date due;
        // 0 marks a one-shot timer, which is erased before it fires; a positive value repeats.
        double interval;
        std::function<void()> fire;
    };
    std::map<Id, Timer> timers;
    Id next = 1;

    explicit FakeTimers(VirtualClock& c) : clock(c) { }
    Date now() override { return clock.now(); }
    Id schedule(Date first, double interval, std::function<void()> fire) override
    {
        timers[next] = Timer { first, interval, std::move(fire) };
        return next++;
    }
    Id after(double seconds, std::function<void()> fire) override
    {
        return schedule(clock.now().addingSeconds(seconds), 0, std::move(fire));
    }
    void cancel(Id id) override { timers.erase(id); }

    // Fires what is due at the current clock time, earliest first. The search starts afresh after
    // each callback, because a callback may schedule or cancel timers and so invalidate an
    // iterator kept across it.
    void runDue()
    {
        for (;;) {
            auto due = timers.end();
            // The strict comparison leaves timers with the same due time in id order, which is the
            // order they were scheduled in.
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.due <= clock.now() && (due == timers.end() || it->second.due < due->second.due))
                    due = it;
            if (due == timers.end())
                return;
            const Id id = due->first;
            // A copy, because the entry may be erased below or cancelled by the callback itself,
            // which would destroy the function while it runs.
            auto fire = due->second.fire;
            // The due time moves past the clock before the callback runs, or the loop would pick
            // the same timer again without end. Due at 10 s with interval 5 and the clock at 22 s,
            // it fires once and is next due at 25 s.
            if (due->second.interval > 0) {
                // Missed fires are coalesced into one, as a repeating timer does.
                while (due->second.due <= clock.now())
                    due->second.due = due->second.due.addingSeconds(due->second.interval);
            } else {
                timers.erase(id);
            }
            fire();
        }
    }
    void advance(double seconds)
    {
        // In countdown steps, so that every tick the real timer would give is seen.
        while (seconds > 0) {
            // The last step is whatever remains: advance(9) moves 5 s and then 4 s. A timer due
            // inside a step fires at the end of that step.
            const double step = seconds < 5 ? seconds : 5;
            clock.advance(step);
            seconds -= step;
            runDue();
        }
    }
};

DriverService service(bool frozen, bool dataBlock = true, bool showIcon = true)
{
    DriverService s;
    s.status = qsx::Dictionary { { "Frozen", frozen }, { "Show Icon", showIcon } };
    s.hasDataBlock = dataBlock;
    s.frozen = frozen;
    return s;
}

// The time zone and the current clock are process-wide, so each test sets them and puts them back
// afterwards.
class AgentControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With UTC, kStart reads 2:00 on the wall, so a 3:00 schedule starts exactly 3600 s later
        // wherever the tests run.
        Calendar::setSystemTimeZone("UTC");
        setCurrentClock(&clock);
    }
    void TearDown() override
    {
        setCurrentClock(nullptr);
        Calendar::setSystemTimeZone("");
    }
    // One schedule item every Tuesday at hh:mm for an hour, warning `warning` minutes before.
    void addSchedule(int hour, int minute, std::uint16_t warning, const char* message = "")
    {
        // Takes the next free slot and raises the count in one step, so calls add items in order.
        QSXScheduleItem& i = driver.schedule.schedules[driver.schedule.numberOfSchedules++];
        i.active = 1;
        // The one bit for Tuesday, the weekday of kStart; with another day the windows would lie
        // outside the hours these tests play through.
        i.dayOfWeek = 0x04;
        i.startHour = static_cast<std::uint8_t>(hour);
        i.startMinute = static_cast<std::uint8_t>(minute);
        // Not wrapped at midnight, so the hour must be at most 22; the tests use 3 and 5.
        i.endHour = static_cast<std::uint8_t>(hour + 1);
        i.endMinute = static_cast<std::uint8_t>(minute);
        i.warningMinutes = warning;
        i.uuid[0] = 1;
        // Copies at most one byte less than the field holds; the schedule starts zeroed, so even a
        // cut message keeps its terminating null.
        std::strncpy(i.message, message, sizeof(i.message) - 1);
    }

    // Declared before the timers, which hold a reference to it and must not outlive it.
    VirtualClock clock { kStart };
    FakeDriver driver;
    FakeScreen screen;
    FakeTimers timers { clock };
};

} // namespace

TEST_F(AgentControllerTest, StatusItemPerStateAtLogin)
{
    struct Case {
        const char* name;
        DriverService master;
        bool coreStorage;
        std::vector<std::string> shown;
    };
    // The volumes note comes in the frozen cases only. The CoreStorage case asks for a hidden icon
    // and still gets the item, since the error image has to be seen.
    const std::vector<Case> cases = {
        { "frozen", service(true), false, { "item QSXFrozenTemplate.pdf Frozen", "volumes" } },
        { "thawed", service(false), false, { "item QSXThawedTemplate.pdf Thawed" } },
        { "icon hidden", service(true, true, false), false, { "no item", "volumes" } },
        { "CoreStorage", service(false, true, false), true, { "item QSXErrorTemplate.pdf Thawed" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Driver and screen are new for each case. The timers are shared, but the clock does not
        // move here, so nothing left by an earlier case fires.
        FakeDriver d;
        d.master = c.master;
        // Both services are there before start, so the status item must appear without waiting for
        // a callback or a timer.
        d.dataBlock = c.master;
        d.coreStorage = c.coreStorage;
        FakeScreen s;
        AgentController controller(d, s, timers);
        controller.start();
        EXPECT_EQ(s.log, c.shown);
    }
}

TEST_F(AgentControllerTest, ErrorImageAfterTenSecondsWithoutMasterThenItsStateWhenPublished)
{
    AgentController controller(driver, screen, timers);
    controller.start();
    timers.advance(9);
    EXPECT_TRUE(screen.take().empty());
    // Reaches exactly 10 s. The error image has no state line, because without a master there is
    // no state to name.
    timers.advance(1);
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "item QSXErrorTemplate.pdf" }));
    driver.publishMaster(service(false));
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "item QSXThawedTemplate.pdf Thawed" }));

    // Published before the ten seconds are up: the error image never comes.
    FakeDriver early;
    FakeScreen s;
    // The first controller still uses the same timers, but it draws on the other screen, so this
    // log holds the second one's effects alone.
    AgentController second(early, s, timers);
    second.start();
    early.publishMaster(service(true));
    timers.advance(20);
    EXPECT_EQ(s.log, (std::vector<std::string> { "item QSXFrozenTemplate.pdf Frozen", "volumes" }));
}

TEST_F(AgentControllerTest, MasterFoundBeforeItsDataBlockFollowsWhenTheBlockIsPublished)
{
    // The master is registered before it has loaded its data block: the error image, and once the
    // block is published the real state and the warnings, in the same session.
    addSchedule(3, 0, 10);
    driver.master = service(true, false);
    AgentController controller(driver, screen, timers);
    controller.start();
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "item QSXErrorTemplate.pdf Frozen", "volumes" }));
    // Without a data block the schedule must not be read, even though the master already reports
    // frozen.
    EXPECT_EQ(driver.scheduleReads, 0);

    driver.publishDataBlock(service(true));
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "item QSXFrozenTemplate.pdf Frozen", "volumes" }));
    // The start is 3:00 and the warning 10 minutes, so the countdown opens at 2:50, 50 minutes
    // after kStart.
    timers.advance(50 * 60);
    EXPECT_EQ(screen.take().front(), "countdown The computer will go into maintenance mode in 10 minute(s).");
}

TEST_F(AgentControllerTest, CountdownThenNoticeThenZero)
{
    addSchedule(3, 0, 5, "Save your work: %d min left (%d)");
    driver.master = service(true);
    driver.dataBlock = driver.master;
    AgentController controller(driver, screen, timers);
    controller.start();
    screen.take();

    // Stops at 2:54:55, one countdown step before the window opens at 2:55.
    timers.advance(55 * 60 - 5);
    EXPECT_TRUE(screen.take().empty());
    timers.advance(5);
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "countdown Save your work: 5 min left (5)" }));
    // 2 min 45 s left shows 3; the notice comes at 2 minutes.
    timers.advance(2 * 60 + 15);
    EXPECT_EQ(screen.take().back(), "countdown Save your work: 3 min left (3)");
    const std::string notice
        = "notice Quiescor Maintenance Mode / The computer will go into maintenance mode in 2 minutes. / 30";
    // Now 2:57:55, with 125 s left: 5 s too early for the notice.
    timers.advance(40);
    auto seen = screen.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), notice), 0);
    timers.advance(5);
    seen = screen.take();
    // Counted rather than compared by position, because the notice and a countdown tick both fall
    // due at 2:58:00 and their order is not under test.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), notice), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "countdown Save your work: 2 min left (2)"), 1);
    timers.advance(2 * 60);
    EXPECT_EQ(screen.take().back(), "countdown Save your work: 0 min left (0)");
    timers.advance(60);
    EXPECT_TRUE(screen.take().empty()) << "the countdown stops at the start";
}

TEST_F(AgentControllerTest, ThawedComputerGetsNoWarning)
{
    addSchedule(3, 0, 30);
    driver.master = service(false);
    driver.dataBlock = driver.master;
    AgentController controller(driver, screen, timers);
    controller.start();
    screen.take();
    // Runs from 2:00 to 4:00, past both the 2:30 warning and the 3:00 start, so a warning armed by
    // mistake would show up.
    timers.advance(2 * 3600);
    EXPECT_TRUE(screen.take().empty());
}

TEST_F(AgentControllerTest, SetClockRearmsTheWarningsForTheNewTime)
{
    addSchedule(3, 0, 10);
    addSchedule(5, 0, 10, "Later %d");
    driver.master = service(true);
    driver.dataBlock = driver.master;
    AgentController controller(driver, screen, timers);
    controller.start();
    timers.advance(55 * 60);
    EXPECT_EQ(screen.take().back(), "countdown The computer will go into maintenance mode in 5 minute(s).");

    // Someone sets the clock past the 3:00 window: its countdown goes, the 5:00 one comes.
    clock.setWall(Date::fromUnix(kStart.unixSeconds() + 2 * 3600));
    controller.clockWasChanged();
    // At 4:00 the old 3:00 timers would be long overdue. Running the due ones without moving the
    // clock shows that they were cancelled: only the dismissal is logged.
    timers.runDue();
    EXPECT_EQ(screen.take(), (std::vector<std::string> { "dismiss" }));
    timers.advance(50 * 60);
    EXPECT_EQ(screen.take().front(), "countdown Later 10");
    const std::string notice
        = "notice Quiescor Maintenance Mode / The computer will go into maintenance mode in 2 minutes. / 30";
    // From 4:50 to 4:57:55, just short of the notice for the 5:00 start.
    timers.advance(8 * 60 - 5);
    auto seen = screen.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), notice), 0);
    timers.advance(5);
    seen = screen.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), notice), 1);
    // One read at the start and one for the set clock; the ticks in between read nothing.
    EXPECT_EQ(driver.scheduleReads, 2);
}
