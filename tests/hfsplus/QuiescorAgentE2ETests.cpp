// QuiescorAgent started by launchd at a login on an installed HFS+ machine: the status item it shows
// for the state the driver booted in (in the session's menu bar), and, on a frozen machine, the
// maintenance countdown and the notice (by the session's notice center) as the machine clock is moved
// towards a schedule's start, and again after the clock is set (told by the menu bar's clock).
#include "platform/core/ClockPage.h"
#include "platform/core/LogStore.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
// The menu below the state line.
constexpr const char* kMenuItems = " | - | Open QSXControl… | About QuiescorAgent | - | Restart…";

class QuiescorAgentE2E : public InstalledHfsMachineTest {
protected:
    QuiescorAgentE2E() : InstalledHfsMachineTest("QuiescorAgentE2E") { }

    std::string logFile() const { return layout.run() + "/log"; }
    std::uint64_t logEnd() const { return logStoreEnd(logFile()).valueOr(0); }
    // The record of `subsystem` holding `text`, written after `from`; empty when none came.
    std::string waitForRecord(const std::string& subsystem, const std::string& text, std::uint64_t from) const
    {
        auto record = waitForLogRecord(
            logFile(),
            [&](const LogRecord& r) { return r.subsystem == subsystem && r.message.find(text) != std::string::npos; },
            kDeadline, from);
        return record ? record->message : std::string();
    }
    std::string waitForAgent(const std::string& text, std::uint64_t from) const
    {
        return waitForRecord("com.tessaril.QuiescorAgent", text, from);
    }

    Date machineNow() const
    {
        auto clock = MachineClock::open(layout.run() + "/clock");
        EXPECT_TRUE(clock.ok());
        return clock ? (*clock)->now() : Date {};
    }
    void advanceTo(double unixSeconds) const
    {
        const double seconds = unixSeconds + 2 - machineNow().unixSeconds();
        if (seconds > 0)
            ASSERT_EQ(machineCommand({ "clock", "advance", std::to_string(seconds) }).status, 0);
    }

    HostRun quiescor(const std::string& password, const std::vector<std::string>& args) const
    {
        std::string line = password.empty() ? "" : "QSXPSWD=" + shellQuoted(password) + " ";
        line += shellQuoted(kQuiescor);
        for (const auto& a : args)
            line += " " + shellQuoted(a);
        return shell("root", line);
    }

    void logIn(const std::string& user) const
    {
        ASSERT_EQ(machineCommand({ "user", "add", user, "--password", "pw" }).status, 0);
        const HostRun login = machineCommand({ "login", user });
        ASSERT_EQ(login.status, 0) << login.out;
    }
};

std::string hhmm(std::time_t t)
{
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", utc.tm_hour, utc.tm_min);
    return text;
}

} // namespace

TEST_F(QuiescorAgentE2E, ThawedMachineShowsTheThawedItem)
{
    ASSERT_NO_FATAL_FAILURE(writeBootState(2, 0));
    ASSERT_NO_FATAL_FAILURE(boot());
    const auto from = logEnd();
    ASSERT_NO_FATAL_FAILURE(logIn("bob"));
    const std::string shown = waitForAgent("status item", from);
    EXPECT_EQ(shown, std::string("status item QSXThawedTemplate.pdf menu: Thawed") + kMenuItems);
    // The menu bar shows it, the state line as an entry that does nothing.
    EXPECT_NE(waitForRecord("com.qsx.platform.menubar",
                  std::string(" shows QSXThawedTemplate.pdf menu: (Thawed)") + kMenuItems, from),
        "");
}

TEST_F(QuiescorAgentE2E, FrozenMachineWarnsBeforeTheWindowAndAgainAfterTheClockIsSet)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    // The first product user, added by root.
    const HostRun added = shell("root",
        std::string("QSXPSWD=x QSXNEWPSWD='Adm1n pw' ") + shellQuoted(kQuiescor) + " -u whoever -p addUser admin");
    ASSERT_EQ(added.status, 0) << added.out;

    // A window an hour from now, every day, warning ten minutes before with a message of its own.
    const std::time_t now = static_cast<std::time_t>(machineNow().unixSeconds());
    const std::time_t start = (now / 60 + 60) * 60;
    const HostRun schedule = quiescor("Adm1n pw",
        { "-u", "admin", "-p", "addSchedule", "Nightly", "-a", "on", "-d",
            "monday,tuesday,wednesday,thursday,friday,saturday,sunday", "-b", hhmm(start), "-e", hhmm(start + 1800),
            "-w", "10", "-m", "Save your work: %d minute(s) left (%d)." });
    ASSERT_EQ(schedule.status, 0) << schedule.out;

    auto from = logEnd();
    ASSERT_NO_FATAL_FAILURE(logIn("bob"));
    const std::string shown = waitForAgent("status item", from);
    EXPECT_EQ(shown, std::string("status item QSXFrozenTemplate.pdf menu: Frozen") + kMenuItems);

    from = logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(static_cast<double>(start - 600)));
    EXPECT_NE(waitForAgent("countdown: Save your work: 10 minute(s) left (10).", from), "");
    from = logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(static_cast<double>(start - 120)));
    EXPECT_NE(waitForAgent(
                  "notice: Quiescor Maintenance Mode: The computer will go into maintenance mode in 2 minutes.", from),
        "");
    EXPECT_NE(waitForRecord("com.qsx.platform.usernotice",
                  ": Quiescor Maintenance Mode: The computer will go into maintenance mode in 2 minutes. (level note, "
                  "time-out 30 s, button OK)",
                  from),
        "");

    // Set back by half an hour: the countdown goes and comes again at the warning time.
    from = logEnd();
    ASSERT_EQ(machineCommand({ "clock", "set", std::to_string(start - 1800) }).status, 0);
    EXPECT_NE(
        waitForRecord("com.qsx.platform.menubar", "clock set: posted com.apple.MenuBarClock.ClockNotification", from),
        "");
    EXPECT_NE(waitForAgent("countdown dismissed", from), "");
    from = logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(static_cast<double>(start - 600)));
    EXPECT_NE(waitForAgent("countdown: Save your work: 10 minute(s) left (10).", from), "");
}

// The shortcut on keyboards of the machine: one plugged in before the login and one after are both
// watched; only the three left modifiers with F6 start QSXControl, every time; an unplugged keyboard
// is let go.
TEST_F(QuiescorAgentE2E, KeyboardShortcutStartsQSXControlUntilTheKeyboardIsUnplugged)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "app", "register", "/Applications/Tessaril/QSXControl.app", "com.tessaril.QSXControl",
                                 "QSXControl" })
                  .status,
        0);
    const HostRun first = machineCommand({ "keyboard", "attach" });
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string early = first.out.substr(0, first.out.find('\n'));

    auto from = logEnd();
    ASSERT_NO_FATAL_FAILURE(logIn("bob"));
    ASSERT_NE(waitForAgent("keyboard " + early + " watched", from), "");
    const HostRun second = machineCommand({ "keyboard", "attach" });
    ASSERT_EQ(second.status, 0) << second.out;
    const std::string late = second.out.substr(0, second.out.find('\n'));
    ASSERT_NE(waitForAgent("keyboard " + late + " watched", from), "");

    auto launches = [&](std::uint64_t since) {
        auto records = readLogRecords(logFile());
        int count = 0;
        if (records)
            for (const auto& r : *records)
                count += r.subsystem == "com.qsx.platform.workspace"
                    && r.message == "launch /Applications/Tessaril/QSXControl.app";
        (void)since;
        return count;
    };
    const int before = launches(0);
    struct Report {
        const std::string* keyboard;
        const char* bytes;
        bool launches;
    };
    const Report reports[] = {
        { &early, "00003f0000000000", false }, // F6 alone
        { &early, "07003f0000000000", true }, // the three left modifiers joined it
        { &early, "10003f0000000000", false }, // right Control instead of left
        { &early, "0f003f0000000000", false }, // Command as well
        { &late, "0107003f0000000000", true }, // behind a report id, on the other keyboard
        { &late, "07003f0000000000", true }, // again: launched again
    };
    int expected = before;
    for (const auto& r : reports) {
        SCOPED_TRACE(r.bytes);
        ASSERT_EQ(machineCommand({ "keyboard", "report", *r.keyboard, r.bytes }).status, 0);
        expected += r.launches;
        // A marker report on a keyboard of its own orders the check after the agent handled this one.
        from = logEnd();
        const HostRun marker = machineCommand({ "keyboard", "attach" });
        ASSERT_EQ(marker.status, 0);
        const std::string id = marker.out.substr(0, marker.out.find('\n'));
        ASSERT_NE(waitForAgent("keyboard " + id + " watched", from), "");
        ASSERT_EQ(machineCommand({ "keyboard", "detach", id }).status, 0);
        ASSERT_NE(waitForAgent("keyboard " + id + " let go", from), "");
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return launches(0) == expected; }, kDeadline))
            << launches(0) << " launches";
    }

    from = logEnd();
    ASSERT_EQ(machineCommand({ "keyboard", "detach", early }).status, 0);
    EXPECT_NE(waitForAgent("keyboard " + early + " let go", from), "");
    EXPECT_NE(machineCommand({ "keyboard", "report", early, "07003f0000000000" }).status, 0)
        << "a detached keyboard takes no reports";
}
