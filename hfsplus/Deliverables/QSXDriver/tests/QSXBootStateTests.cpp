// What a start makes of the stored data block: which state it runs in, what it publishes and what it
// stores for the next start. Each row starts from a sound record and changes what the case is about.
#include "QSXBootState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace {

// A fixed clock makes each window an exact offset from now. The value leaves ample room below the
// 32-bit limit, so the largest offset used here, 90000 seconds, cannot wrap the unsigned times.
constexpr std::uint32_t kNow = 1'800'000'000;

// The base most rows change: frozen (bootHow 0), a count of 1, one user in use and no maintenance
// window. The user's slot itself stays zero, and tests that look at it fill it in.
QSXData soundRecord()
{
    // Value-initialised, so any field not set below starts at zero, including the window's start
    // and end, which is how a missing window is stored.
    QSXData d {};
    d.version = kQSXDataVersion;
    d.bootHow = 0;
    d.howManyTimes = 1;
    d.numberOfUsers = 1;
    return d;
}

// A window of two hours on Tuesday 02:30-04:30, placed relative to now.
void setWindow(QSXData& d, std::int64_t startFromNow, std::int64_t endFromNow)
{
    // The sum is made in 64 bits because the offset is signed 64-bit, so a negative offset gives
    // an earlier time before the narrowing: -7200 gives 1799992800.
    d.maintenance.start = static_cast<std::uint32_t>(kNow + startFromNow);
    d.maintenance.end = static_cast<std::uint32_t>(kNow + endFromNow);
    // The day and clock fields stay the same whatever the offsets are. Rows can therefore move the
    // window past, around or ahead of now while matchingItem still equals it.
    d.maintenance.dayOfWeek = 0x04;
    d.maintenance.startHour = 2;
    d.maintenance.startMinute = 30;
    d.maintenance.endHour = 4;
    d.maintenance.endMinute = 30;
}
// Begun 600 seconds ago with 6600 left, 7200 in all, which agrees with the two hours between the
// clock fields.
void openWindow(QSXData& d) { setWindow(d, -600, 6600); }

// A schedule item equal to the window of setWindow.
QSXScheduleItem matchingItem()
{
    // onceOnly and inMaintenance stay 0, so the plain item is a repeating schedule that no window
    // has marked. Rows set these flags themselves where they matter.
    QSXScheduleItem item {};
    item.dayOfWeek = 0x04;
    item.startHour = 2;
    item.startMinute = 30;
    item.endHour = 4;
    item.endMinute = 30;
    // Not part of the equality with the window, but an item must be active to be matched. The row
    // that sets it to 0 sees the item passed over.
    item.active = 1;
    return item;
}

// One start of the master as its set-up runs the rules, and the record it then writes back.
struct Start {
    // The record after the corrections, which governs this start. It differs from `stored` only
    // when bootHow is 1, because only then is the written copy counted down.
    QSXData running;
    QSXSchedule schedules;
    // Derived from `running`, not from `stored`, so it describes the present start and not the
    // next one.
    QSXStatusValues status;
    QSXData stored;
};

// The record comes in by value and the schedules are copied, so the caller's originals remain as
// the reference for what was given. An empty optional stands for a schedule block that could not
// be read.
Start runStart(QSXData stored, const std::optional<QSXSchedule>& schedules)
{
    // Zeroed first, so without schedules the block in the result is all zero rather than
    // indeterminate.
    Start s {};
    s.running = stored;
    if (schedules)
        s.schedules = *schedules;
    // The order matters. The window step can turn frozen into thawed (bootHow 0 to 2) or back
    // again, so it runs on settled boot fields, and the status and the countdown are taken only
    // once all three steps are done.
    qsxCorrectBootFields(&s.running);
    // A null pointer tells the rules that no schedules are available, in which case an open window
    // on a frozen record is cleared. Otherwise the block is edited in place: flags are set or
    // reset and the count is clamped.
    qsxHandleMaintenance(&s.running, schedules ? &s.schedules : nullptr, kNow);
    qsxCorrectRemainingFields(&s.running);
    // Taken before the countdown, so the last thawed start still publishes thawed although the
    // record it stores already says frozen.
    s.status = qsxStatusFor(s.running, kNow);
    // qsxCountedDown returns a changed copy and leaves `running` alone. With bootHow 1 and a count
    // of 3, this start keeps 3 while the file receives 2.
    s.stored = s.running.bootHow == 1 ? qsxCountedDown(s.running) : s.running;
    return s;
}

// A readable block with no schedules in it, which is not the same as an unreadable one: here the
// rules get a pointer and a count of 0.
QSXSchedule emptySchedules()
{
    QSXSchedule s {};
    s.version = kQSXDataVersion;
    return s;
}

// One row: what to change in the base records, and what the start must then publish and store. The
// expectations shared by all rows are fields, and anything particular to a row goes into `more`.
struct BootCase {
    const char* name;
    std::function<void(QSXData&, QSXSchedule&)> given;
    // False passes an empty optional to runStart, so whatever `given` put into the schedules is
    // ignored.
    bool withSchedules;
    // Expected: this start frozen, "In Maintenance", and the bootHow / howManyTimes stored afterwards;
    // the window kept (true) or cleared.
    bool frozen;
    // Needs a thawed start, so no row expects this together with `frozen`.
    bool inMaintenance;
    // These are the values after the countdown. A row with bootHow 1 and a count of 1 runs thawed
    // but expects 0 and 1 here.
    std::uint32_t storedBootHow;
    std::uint16_t storedHowManyTimes;
    // False also requires inMaintenanceMode to be 0 in the stored record, since the mode must not
    // outlive its window.
    bool windowKept;
    // May be empty (nullptr in a row), in which case only the shared expectations are checked.
    std::function<void(const Start&)> more;
};

TEST(QSXBootState, StartsSettleTheStoredRecord)
{
    const auto none = [](QSXData&, QSXSchedule&) { };
    // After the change, a row lists withSchedules, frozen, inMaintenance, storedBootHow,
    // storedHowManyTimes, windowKept and more. "thawed for 3" reads true, false, false, 1, 2,
    // false: schedules readable, runs thawed, no maintenance, stores bootHow 1 with 2 starts left,
    // and has no window.
    const std::vector<BootCase> cases = {
        { "frozen without a window", none, true, true, false, 0, 1, false, nullptr },
        { "bootHow 7 counts as frozen and is stored as 0", [](QSXData& d, QSXSchedule&) { d.bootHow = 7; }, true,
            true, false, 0, 1, false, nullptr },
        { "howManyTimes 0 becomes 1",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.howManyTimes = 0; }, true, false, false, 2, 1, false, nullptr },
        { "howManyTimes 150 becomes 1",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.howManyTimes = 150; }, true, false, false, 2, 1, false, nullptr },
        { "thawed for 3 runs thawed and stores 2",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 1; d.howManyTimes = 3; }, true, false, false, 1, 2, false, nullptr },
        { "thawed for 1 runs thawed and stores frozen",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 1; d.howManyTimes = 1; }, true, false, false, 0, 1, false, nullptr },
        { "thawed for N inside an open window drops the window",
            [](QSXData& d, QSXSchedule& s) { d.bootHow = 1; d.howManyTimes = 2; openWindow(d); s.numberOfSchedules = 1;
                // The equal, active schedule is there on purpose: it shows that the window is
                // dropped because of bootHow 1 and not for want of a match. The count still goes
                // down from 2 to 1.
                s.schedules[0] = matchingItem(); },
            true, false, false, 1, 1, false, nullptr },
        { "frozen, open window matching two schedules: only the first is in maintenance",
            [](QSXData& d, QSXSchedule& s) {
                // bootHow stays 0 from the base record. The match changes it to 2, and that is
                // stored, so another start within the same window arrives already thawed with the
                // mode set.
                openWindow(d);
                // Entering maintenance must keep this flag, whereas clearing a window resets it,
                // as the row with unreadable schedules shows.
                d.scriptHasRun = 1;
                s.numberOfSchedules = 3;
                s.schedules[0] = matchingItem();
                s.schedules[0].active = 0; // equal but inactive: passed over
                s.schedules[1] = matchingItem();
                s.schedules[2] = matchingItem();
                s.schedules[2].inMaintenance = 1; // stale flag from an earlier window
            },
            true, false, true, 2, 1, true,
            [](const Start& s) {
                // This mode together with bootHow 2 is what later tells a thaw made by a window
                // from one that was asked for. Only the former falls back to frozen when the
                // window ends.
                EXPECT_EQ(s.running.inMaintenanceMode, 1);
                EXPECT_EQ(s.running.scriptHasRun, 1);
                // Just one item may carry the flag, because the end of the window uses it to find
                // the schedule that ran. The first active equal item, index 1, gets it, and the
                // stale flag on index 2 is removed.
                EXPECT_EQ(s.schedules.schedules[0].inMaintenance, 0);
                EXPECT_EQ(s.schedules.schedules[1].inMaintenance, 1);
                EXPECT_EQ(s.schedules.schedules[2].inMaintenance, 0);
            } },
        { "frozen, open window without an equal schedule is cleared",
            [](QSXData& d, QSXSchedule& s) { openWindow(d); s.numberOfSchedules = 1; s.schedules[0] = matchingItem();
                // An end of 04:31 against the window's 04:30: one minute's difference is enough to
                // make the schedule unequal, so nothing backs the window.
                s.schedules[0].endMinute = 31; },
            true, true, false, 0, 1, false, nullptr },
        { "frozen, open window, schedules unreadable: cleared",
            [](QSXData& d, QSXSchedule&) { openWindow(d); d.scriptHasRun = 1; }, false, true, false, 0, 1, false,
            [](const Start& s) { EXPECT_EQ(s.running.scriptHasRun, 0); } },
        { "a matching schedule past a damaged count of 40 is still found; the count is clamped to 10",
            [](QSXData& d, QSXSchedule& s) { openWindow(d); s.numberOfSchedules = 40; s.schedules[9] = matchingItem(); },
            true, false, true, 2, 1, true,
            [](const Start& s) {
                // The clamp is made in the block itself, so later walks over it stay within the
                // table.
                EXPECT_EQ(s.schedules.numberOfSchedules, 10);
                // Index 9 is the last slot within the clamped count of 10. The nine before it are
                // zero items, which are neither active nor equal.
                EXPECT_EQ(s.schedules.schedules[9].inMaintenance, 1);
            } },
        { "a schedule past numberOfSchedules does not open the window",
            [](QSXData& d, QSXSchedule& s) { openWindow(d); s.numberOfSchedules = 1; s.schedules[1] = matchingItem(); },
            true, true, false, 0, 1, false, nullptr },
        { "in maintenance, window open: stays",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.inMaintenanceMode = 1; openWindow(d); }, true, false, true, 2, 1,
            true, nullptr },
        { "thawed (not maintenance) inside an open window: window dropped, stays thawed",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; openWindow(d); d.scriptHasRun = 1; }, true, false, false, 2, 1,
            false, [](const Start& s) { EXPECT_EQ(s.running.scriptHasRun, 0); } },
        { "window not begun yet is cleared",
            [](QSXData& d, QSXSchedule&) { setWindow(d, 600, 7800); }, true, true, false, 0, 1, false, nullptr },
        { "window with end before start is cleared",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.inMaintenanceMode = 1; setWindow(d, -600, -700); }, true,
            false, false, 2, 1, false, [](const Start& s) { EXPECT_EQ(s.running.inMaintenanceMode, 0); } },
        { "maintenance window ended: back to frozen, once-only schedule switched off",
            [](QSXData& d, QSXSchedule& s) {
                // bootHow 2 with the mode set is a thaw made by a window. Without the mode, the
                // same ended window leaves the record thawed, as a later row shows.
                d.bootHow = 2;
                d.inMaintenanceMode = 1;
                d.scriptHasRun = 1;
                setWindow(d, -7200, 0); // end == now: ended
                s.numberOfSchedules = 2;
                s.schedules[0] = matchingItem();
                // Both items equal the window and run only once, so the inMaintenance flag is the
                // only thing that tells which of them had its turn.
                s.schedules[0].onceOnly = 1;
                s.schedules[0].inMaintenance = 1;
                s.schedules[1] = matchingItem();
                s.schedules[1].onceOnly = 1; // once-only that has not run keeps its turn
            },
            true, true, false, 0, 1, false,
            [](const Start& s) {
                EXPECT_EQ(s.running.inMaintenanceMode, 0);
                // Reset with the window, so that the flag does not carry over into the next
                // maintenance period.
                EXPECT_EQ(s.running.scriptHasRun, 0);
                EXPECT_EQ(s.schedules.schedules[0].active, 0);
                EXPECT_EQ(s.schedules.schedules[0].inMaintenance, 0);
                EXPECT_EQ(s.schedules.schedules[1].active, 1);
            } },
        { "repeating schedule stays active after its window",
            [](QSXData& d, QSXSchedule& s) { d.bootHow = 2; d.inMaintenanceMode = 1; setWindow(d, -7200, -1);
                // The window ended one second ago. onceOnly stays 0, so the item loses its
                // maintenance mark but remains active for its next occurrence.
                s.numberOfSchedules = 1; s.schedules[0] = matchingItem(); s.schedules[0].inMaintenance = 1; },
            true, true, false, 0, 1, false,
            [](const Start& s) {
                EXPECT_EQ(s.schedules.schedules[0].active, 1);
                EXPECT_EQ(s.schedules.schedules[0].inMaintenance, 0);
            } },
        { "thawed, window ended without maintenance mode: stays thawed",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; setWindow(d, -7200, -1); }, true, false, false, 2, 1, false,
            nullptr },
        { "hidden frozen icon: not shown, volumes badged",
            [](QSXData& d, QSXSchedule&) { d.hideFrozenIcon = 1; d.hideThawedIcon = 0; }, true, true, false, 0, 1, false,
            [](const Start& s) {
                // The icon follows the hide flag of the current state: hideFrozenIcon when frozen,
                // hideThawedIcon when thawed. Badges do not depend on either flag here.
                EXPECT_FALSE(s.status.showIcon);
                EXPECT_TRUE(s.status.badgeVolumes);
            } },
        { "thawed with only the frozen icon hidden: shown, no badges",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.hideFrozenIcon = 1; }, true, false, false, 2, 1, false,
            [](const Start& s) {
                EXPECT_TRUE(s.status.showIcon);
                // Badges mark a frozen start only, so a thawed one has none even though
                // dontBadgeFrozenPartitions is 0.
                EXPECT_FALSE(s.status.badgeVolumes);
            } },
        { "thawed with the thawed icon hidden: not shown",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.hideThawedIcon = 1; }, true, false, false, 2, 1, false,
            [](const Start& s) { EXPECT_FALSE(s.status.showIcon); } },
        { "frozen, badges switched off; restart on log out",
            [](QSXData& d, QSXSchedule&) { d.dontBadgeFrozenPartitions = 1; d.restartInsteadOfLogoff = 1; }, true, true,
            false, 0, 1, false,
            [](const Start& s) {
                EXPECT_TRUE(s.status.showIcon);
                EXPECT_FALSE(s.status.badgeVolumes);
                EXPECT_TRUE(s.status.restartOnLogOut);
            } },
        { "policy flags without a policy in use are stored as 0",
            [](QSXData& d, QSXSchedule&) { d.policyEnforced = 1; d.policyChanged = 1; }, true, true, false, 0, 1, false,
            [](const Start& s) {
                // policyInUse governs both flags: while it is 0 they are cleared before the record
                // is stored, and the next row shows them surviving when it is 1.
                EXPECT_EQ(s.stored.policyEnforced, 0);
                EXPECT_EQ(s.stored.policyChanged, 0);
            } },
        { "policy flags with a policy in use are kept",
            [](QSXData& d, QSXSchedule&) { d.policyInUse = 1; d.policyEnforced = 1; d.policyChanged = 1; }, true, true,
            false, 0, 1, false,
            [](const Start& s) {
                EXPECT_EQ(s.stored.policyEnforced, 1);
                EXPECT_EQ(s.stored.policyChanged, 1);
            } },
        { "Keepvault first-run flags without a size are cleared, with a size kept",
            [](QSXData& d, QSXSchedule&) { d.createUserKVOnFirstRun = 1; d.createKVOnFirstRun = 1; d.globalKVSize = 100; },
            true, true, false, 0, 1, false,
            [](const Start& s) {
                // Each flag depends on a size of its own. Only globalKVSize is set, to 100, so
                // createKVOnFirstRun stays while createUserKVOnFirstRun is cleared.
                EXPECT_EQ(s.stored.createUserKVOnFirstRun, 0);
                EXPECT_EQ(s.stored.createKVOnFirstRun, 1);
            } },
        { "ardInfoField 5 becomes 0, firstRun cleared, volume table marked stale",
            [](QSXData& d, QSXSchedule&) { d.ardInfoField = 5; d.firstRun = 1; }, true, true, false, 0, 1, false,
            [](const Start& s) {
                // The next row keeps 4, so the limit lies between 4 and 5. An excessive value
                // falls to 0 instead of being lowered to 4, and the published status follows the
                // corrected record.
                EXPECT_EQ(s.stored.ardInfoField, 0);
                EXPECT_EQ(s.status.ardInfoField, 0u);
                EXPECT_EQ(s.stored.firstRun, 0);
                EXPECT_EQ(s.stored.invalidVolumes, 1);
            } },
        { "ardInfoField 4 is kept and published",
            [](QSXData& d, QSXSchedule&) { d.ardInfoField = 4; }, true, true, false, 0, 1, false,
            [](const Start& s) { EXPECT_EQ(s.status.ardInfoField, 4u); } },
        { "frozen: lock-out and pending frozen restart cleared",
            [](QSXData& d, QSXSchedule&) { d.lockoutUser = 1; d.rebootNeededInFrozenState = 1; }, true, true, false, 0, 1,
            false,
            [](const Start& s) {
                // Both fields depend on the state the start settles in, which is why they are
                // checked on a frozen record here and on thawed ones in the next two rows.
                EXPECT_EQ(s.stored.lockoutUser, 0);
                EXPECT_EQ(s.stored.rebootNeededInFrozenState, 0);
            } },
        { "thawed for N: lock-out cleared, pending frozen restart kept",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 1; d.howManyTimes = 5; d.lockoutUser = 1;
                // Unlike the lock-out, this request survives a thawed start, since the frozen
                // restart it waits for has not happened yet.
                d.rebootNeededInFrozenState = 1; },
            true, false, false, 1, 4, false,
            [](const Start& s) {
                EXPECT_EQ(s.stored.lockoutUser, 0);
                EXPECT_EQ(s.stored.rebootNeededInFrozenState, 1);
            } },
        { "thawed: lock-out kept",
            [](QSXData& d, QSXSchedule&) { d.bootHow = 2; d.lockoutUser = 1; }, true, false, false, 2, 1, false,
            [](const Start& s) { EXPECT_EQ(s.stored.lockoutUser, 1); } },
        { "a damaged user count of 9 is stored as 4",
            [](QSXData& d, QSXSchedule&) { d.numberOfUsers = 9; }, true, true, false, 0, 1, false,
            [](const Start& s) { EXPECT_EQ(s.stored.numberOfUsers, 4); } },
    };

    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both blocks are built anew for each row, so one row's changes cannot reach the next.
        QSXData record = soundRecord();
        QSXSchedule schedules = emptySchedules();
        c.given(record, schedules);
        // The start works on copies. `record` keeps the window as given for the comparison below,
        // and changes to the schedules are visible only in `s.schedules`.
        const Start s = runStart(record, c.withSchedules ? std::optional<QSXSchedule>(schedules) : std::nullopt);

        EXPECT_EQ(s.status.frozen, c.frozen);
        EXPECT_EQ(s.status.inMaintenance, c.inMaintenance);
        EXPECT_EQ(s.stored.bootHow, c.storedBootHow);
        EXPECT_EQ(s.stored.howManyTimes, c.storedHowManyTimes);
        // A kept window must come through with exactly the times given. A dropped one must be zero
        // at both ends, because a leftover start or end would be read again at the next start.
        if (c.windowKept) {
            EXPECT_EQ(s.stored.maintenance.start, record.maintenance.start);
            EXPECT_EQ(s.stored.maintenance.end, record.maintenance.end);
        } else {
            EXPECT_EQ(s.stored.maintenance.start, 0u);
            EXPECT_EQ(s.stored.maintenance.end, 0u);
            EXPECT_EQ(s.stored.inMaintenanceMode, 0);
        }
        EXPECT_EQ(s.status.version, 12u);
        // An empty std::function converts to false, and calling it would throw, so rows without
        // extra checks are skipped here.
        if (c.more)
            c.more(s);
    }
}

// Feeds each start the record that the previous one stored, so the countdown is followed across
// restarts and not just for one step.
TEST(QSXBootState, ThawedForThreeRestartsCountsDownThenFreezes)
{
    QSXData stored = soundRecord();
    stored.bootHow = 1;
    stored.howManyTimes = 3;
    // `frozen` describes the start itself, the other two what it leaves for the next. A count of 3
    // gives three thawed starts storing 2, then 1, then frozen with the count back at 1. The
    // fourth start runs frozen and changes nothing more.
    const struct {
        bool frozen;
        std::uint32_t bootHow;
        std::uint16_t howManyTimes;
    } expected[] = { { false, 1, 2 }, { false, 1, 1 }, { false, 0, 1 }, { true, 0, 1 } };
    for (const auto& e : expected) {
        const Start s = runStart(stored, emptySchedules());
        EXPECT_EQ(s.status.frozen, e.frozen);
        // The running copy keeps the count it started with: the whole start stays thawed.
        EXPECT_EQ(s.running.bootHow, e.frozen ? 0u : 1u);
        EXPECT_EQ(s.stored.bootHow, e.bootHow);
        EXPECT_EQ(s.stored.howManyTimes, e.howManyTimes);
        // This stands for the restart: the written record becomes the next start's input.
        stored = s.stored;
    }
}

// Calls qsxStatusFor directly, without the corrections, so combinations can be tried that a start
// would have settled first, such as maintenance mode on a frozen record.
TEST(QSXBootState, InMaintenanceNeedsABegunWindowAndModeAndThawed)
{
    const struct {
        const char* name;
        // Offsets in seconds from now. The start is inclusive: 0 counts as begun and 1 does not.
        std::int64_t start, end;
        std::uint16_t mode;
        std::uint32_t bootHow;
        bool expected;
    } cases[] = {
        { "open, mode, thawed", -10, 10, 1, 2, true },
        { "begun at now", 0, 10, 1, 2, true },
        { "not begun", 1, 10, 1, 2, false },
        { "no mode", -10, 10, 0, 2, false },
        { "frozen", -10, 10, 1, 0, false },
        { "end not after start", -10, -10, 1, 2, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSXData d = soundRecord();
        setWindow(d, c.start, c.end);
        d.inMaintenanceMode = c.mode;
        d.bootHow = c.bootHow;
        // All the conditions must hold together. Each refusing row starts from the accepted case
        // and spoils one of them: the begin, the mode, the boot state or the order of the two
        // times.
        EXPECT_EQ(qsxStatusFor(d, kNow).inMaintenance, c.expected);
    }
}

TEST(QSXBootState, CountDownOnlyForThawedForN)
{
    QSXData d = soundRecord();
    d.bootHow = 2;
    d.howManyTimes = 7;
    const QSXData same = qsxCountedDown(d);
    // Comparing the whole record shows that no other field is touched either, not just that the
    // count stays at 7.
    EXPECT_EQ(std::memcmp(&same, &d, sizeof d), 0);

    d.bootHow = 1;
    // A plain decrement of the unsigned 16-bit 0 would give 65535 thawed starts. A count of 0 is
    // instead treated as the last one and leads to frozen.
    d.howManyTimes = 0; // never below 1, never wrapping
    const QSXData zero = qsxCountedDown(d);
    EXPECT_EQ(zero.bootHow, 0u);
    EXPECT_EQ(zero.howManyTimes, 1);
}

// Checks which parts of a newly written record take effect in the running start's copy: the users
// at once, the script flag and the window under conditions, the boot state and icon setting not at
// all.
TEST(QSXBootState, StaticCopyTakesUsersAtOnceAndTheRestAtTheNextStart)
{
    QSXData fixedWindow = soundRecord();
    // Valid here means that the end lies after the start, not that the window is open: this one
    // begins in 600 seconds and is still protected from being replaced.
    setWindow(fixedWindow, 600, 7800);
    QSXData noWindow = soundRecord();

    // Differs from both starting copies in each setting checked below, so a value taken over can
    // be told from one left alone.
    QSXData written = soundRecord();
    written.numberOfUsers = 2;
    // Copies five characters without a terminator. The field was zeroed, so the rest of it already
    // is the NUL padding.
    std::memcpy(written.users[1].name, "grace", 5);
    written.bootHow = 2;
    written.hideFrozenIcon = 1;
    // A day ahead and one hour long, unlike the window in `fixedWindow`, so the byte comparison
    // below shows which of the two the copy holds.
    setWindow(written, 86400, 90000);

    const struct {
        const char* name;
        QSXData before;
        // The expected flag is 1 when either side has it: 0 with 1 gives 1, 1 with 0 stays 1, and
        // 0 with 0 stays 0.
        std::uint8_t staticScript, writtenScript, expectedScript;
        std::uint16_t writtenUsers, expectedUsers;
        bool windowTaken;
    } cases[] = {
        { "no window yet: the written one is taken", noWindow, 0, 0, 0, 2, 2, true },
        { "a valid window stays", fixedWindow, 0, 1, 1, 2, 2, false },
        { "scriptHasRun is never cleared by a write", noWindow, 1, 0, 1, 2, 2, true },
        { "a damaged user count is taken as 4", noWindow, 0, 0, 0, 60, 4, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The update works in place, so each row needs its own copy, and `c.before` stays
        // unchanged for the window comparison.
        QSXData staticCopy = c.before;
        staticCopy.scriptHasRun = c.staticScript;
        QSXData in = written;
        in.scriptHasRun = c.writtenScript;
        in.numberOfUsers = c.writtenUsers;
        qsxUpdateStaticCopy(&staticCopy, in);

        EXPECT_EQ(staticCopy.numberOfUsers, c.expectedUsers);
        // The whole table is compared, including slots beyond the count, so the users must be
        // copied as one block and not just up to numberOfUsers.
        EXPECT_EQ(std::memcmp(staticCopy.users, in.users, sizeof in.users), 0);
        EXPECT_EQ(staticCopy.scriptHasRun, c.expectedScript);
        const QSXMaintenance& expectedWindow = c.windowTaken ? in.maintenance : c.before.maintenance;
        EXPECT_EQ(std::memcmp(&staticCopy.maintenance, &expectedWindow, sizeof expectedWindow), 0);
        // Other settings wait for the next start.
        EXPECT_EQ(staticCopy.bootHow, 0u);
        // `written` asked for bootHow 2 and a hidden icon, yet both stay 0 here: changing the
        // state in mid-run would contradict what this start has already published.
        EXPECT_EQ(staticCopy.hideFrozenIcon, 0);
    }
}

} // namespace

// A record is either set right field by field (the corrections above) or, when it cannot be one the
// product wrote, replaced whole. Each row breaks one thing of a record with a named administrator.
TEST(QSXBootState, OnlyARecordTheProductCouldHaveWrittenIsTaken)
{
    // `plausible` means that the record may be taken and then corrected. False means that it must
    // be replaced by the fallback as a whole.
    struct Case {
        const char* what;
        std::function<void(QSXData&)> change;
        bool plausible;
    };
    const Case cases[] = {
        { "as written", [](QSXData&) {}, true },
        { "settings out of range are corrected, not replaced",
            [](QSXData& d) { d.bootHow = 7; d.howManyTimes = 0; d.ardInfoField = 9; }, true },
        { "an older password type", [](QSXData& d) { std::memcpy(d.users[0].password.type, kMD5HashType, 4); }, true },
        { "a name filling its field", [](QSXData& d) { std::memset(d.users[0].name, 'a', 32); }, true },
        { "no users", [](QSXData& d) { d.numberOfUsers = 0; d.users[0] = {}; }, true },
        { "another version", [](QSXData& d) { d.version = 0x4a17; }, false },
        { "more users than slots", [](QSXData& d) { d.numberOfUsers = 5; }, false },
        { "a control character in a name", [](QSXData& d) { d.users[0].name[2] = '\x07'; }, false },
        { "bytes after a name's terminator", [](QSXData& d) { d.users[0].name[20] = 'x'; }, false },
        { "an unknown password type", [](QSXData& d) { std::memcpy(d.users[0].password.type, "ABCD", 4); }, false },
        { "a slot past the users in use", [](QSXData& d) { d.users[3].isAdmin = 1; }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData d = soundRecord();
        // The base record counts one user but leaves the slot empty, so it is filled in before the
        // row's change. Each refusal then comes from that change alone.
        d.users[0].isAdmin = 1;
        d.users[0].uuid[0] = 1;
        // The field was zero, so all bytes after the five letters remain NUL. The row that writes
        // to index 20 breaks just that padding.
        std::strcpy(d.users[0].name, "admin");
        // The type is a four-byte tag without a terminator, hence the copy of exactly 4 bytes.
        std::memcpy(d.users[0].password.type, kPBKDF2HashType, 4);
        c.change(d);
        // Starts as a non-null marker, so an accepted record passes only if the function really
        // sets the reason to null. A refused one must leave it non-null.
        const char* why = "unset";
        EXPECT_EQ(qsxRecordPlausible(d, &why), c.plausible);
        EXPECT_EQ(why == nullptr, c.plausible);
    }

    // The fallback has to pass the same test as any stored record, otherwise the next start would
    // refuse what this one wrote. It starts frozen and has no users.
    const QSXData fallback = qsxFallbackRecord();
    // Null is allowed for the reason when the caller wants only the verdict.
    EXPECT_TRUE(qsxRecordPlausible(fallback, nullptr));
    EXPECT_EQ(fallback.bootHow, 0u);
    EXPECT_EQ(fallback.numberOfUsers, 0);
}
