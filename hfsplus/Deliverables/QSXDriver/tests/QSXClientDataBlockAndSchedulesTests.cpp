// The data block, schedule and maintenance methods of the user client (selectors 3-20) on a booted
// master: what each accepts and refuses, what it stores, and that a refusal stores nothing.
#include "QSXClientTestSupport.h"
#include "QSXDriverConstants.h"

#include "platform/kernel/libkern/Memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

using namespace qsx::driver::testing;

namespace {

// The record a client sends back after reading it: every password kept.
QSXData sendable(QSXData data = seededData())
{
    // The whole password struct is zeroed, its type bytes included, in used and unused slots
    // alike. A zeroed password in a record write means "keep the stored one", which is also what
    // the two record reads hand out, so this record equals one that was read and sent back.
    for (User& user : data.users)
        std::memset(&user.password, 0, sizeof(user.password));
    return data;
}

// Appends the items in the given order after a fresh block's header. The running count doubles as
// the slot index, so the caller must not pass more than kQSXMaxSchedules items; nothing here
// checks that.
QSXSchedule scheduleOf(std::initializer_list<QSXScheduleItem> items)
{
    QSXSchedule block = freshSchedules();
    for (const QSXScheduleItem& item : items)
        block.schedules[block.numberOfSchedules++] = item;
    return block;
}

// Builds a valid block without a free slot. Names run from "item 0" to "item 9" and uuid seeds
// from 0x70 to 0x79, so both stay unique and a test can aim at the last slot with 0x79.
QSXSchedule fullSchedule()
{
    QSXSchedule block = freshSchedules();
    for (int i = 0; i < kQSXMaxSchedules; ++i)
        block.schedules[i] = scheduleItem("item " + std::to_string(i), static_cast<std::uint8_t>(0x70 + i));
    // The loop writes the slots directly and does not advance the count, so it has to be set here;
    // without it the handlers would see an empty block.
    block.numberOfSchedules = kQSXMaxSchedules;
    return block;
}

// A length of 0 gives true. Some tests pass the output of a refused call, which may have no bytes
// at all, and rely on that.
bool isZero(const void* bytes, size_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Boots a master for each test and hands out connections by caller rights. Tests prepare state
// with seed() for the stored data and staticCopy() for the driver's copy in memory, call through a
// connection from as(), root() or admin(), then compare storedData() or storedSchedules() with
// what was expected.
class QSXClientDataBlockAndSchedulesTest : public QSXClientTest {
protected:
    void SetUp() override
    {
        QSXClientTest::SetUp();
        // A fatal failure inside boot() only returns from boot(), so it is checked here; otherwise
        // the test body would run against a driver that never came up.
        ASSERT_NO_FATAL_FAILURE(boot());
    }

    // A fresh connection, opened, of root (not authenticated) or of a product user.
    Connection* as(bool root, const char* name = nullptr, const char* password = nullptr)
    {
        // Earlier connections are closed before the new one opens, so a pointer from a previous
        // as(), root() or admin() must not be used after this.
        closeAll();
        return openConnection(root, name, password);
    }
    Connection* root() { return as(true); }
    // An administrator by password alone, without root, so tests using it show that the
    // administrator's rights are enough.
    Connection* admin() { return as(false, kAdminName, kAdminPassword); }

    // Calls, and checks that a refusal left the data file as it was.
    IOReturn sendChecked(Connection* connection, std::uint32_t selector, const Bytes& structure)
    {
        // The snapshot is taken after the caller's connection was opened, since that is an
        // argument of this method. Whatever opening or authenticating does to the file is
        // therefore not blamed on the call under test.
        const Bytes before = dataFileBytes();
        const IOReturn status = call(connection, selector, { {}, structure, 0, 0 }).status;
        if (status != OK) {
            // This has to be an EXPECT, because the ASSERT macros return without a value and
            // cannot be used in a method that returns the status.
            EXPECT_EQ(dataFileBytes(), before) << "a refused call changed the data file";
        }
        return status;
    }
};

// --- selector 3 ---

TEST_F(QSXClientDataBlockAndSchedulesTest, StatusAnswersFromTheStaticCopy)
{
    struct Case {
        const char* name;
        std::uint32_t bootHow;
        std::uint32_t start, end;
        std::uint16_t inMaintenanceMode;
        std::uint64_t frozenState, maintenance;
    };
    const std::uint32_t now = kClientTestNow;
    // The freeze state reads 1 for frozen and 2 for thawed; a thaw for a count is also 2, and the
    // damaged value 7 reads as frozen. Maintenance reads 1 when three things hold together: boot
    // state 2, maintenance mode set, and a valid window that has begun. A window starting exactly
    // now counts as begun.
    const Case cases[] = {
        { "frozen", 0, 0, 0, 0, 1, 0 },
        { "thawed for a count", 1, 0, 0, 0, 2, 0 },
        { "thawed", 2, 0, 0, 0, 2, 0 },
        { "damaged boot state", 7, 0, 0, 0, 1, 0 },
        { "window running", 2, now - 10, now + 10, 1, 2, 1 },
        { "window starts now", 2, now, now + 10, 1, 2, 1 },
        { "window not begun", 2, now + 1, now + 10, 1, 2, 0 },
        { "not in maintenance mode", 2, now - 10, now + 10, 0, 2, 0 },
        { "window while frozen", 0, now - 10, now + 10, 1, 1, 0 },
        { "window invalid", 2, now - 10, now - 20, 1, 2, 0 },
    };
    // Neither root nor authenticated: the status query asks for no rights. One connection serves
    // all cases while the static copy changes underneath it, so no answer may be remembered from
    // an earlier call.
    Connection* connection = as(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fields are set in the static copy and nothing is seeded, so an answer taken from the
        // stored record would miss these changes and fail the thawed cases.
        staticCopy().bootHow = c.bootHow;
        staticCopy().maintenance.start = c.start;
        staticCopy().maintenance.end = c.end;
        staticCopy().inMaintenanceMode = c.inMaintenanceMode;
        const CallResult frozen = call(connection, kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 });
        ASSERT_EQ(frozen.status, OK);
        EXPECT_EQ(frozen.scalarsOut.at(0), c.frozenState);
        const CallResult running = call(connection, kQSXStatus, { { kQSXStatusQueryMaintenance }, {}, 1, 0 });
        ASSERT_EQ(running.status, OK);
        EXPECT_EQ(running.scalarsOut.at(0), c.maintenance);
    }
    // The last value has bit 32 set. Cut to 32 bits it would become 0x100001, so the scalar has to
    // be judged at its full 64-bit width.
    for (std::uint64_t query : { 0ull, 0x101ull, 0x100000ull, 0x100100001ull }) {
        SCOPED_TRACE(query);
        const CallResult result = call(connection, kQSXStatus, { { query }, {}, 1, 0 });
        EXPECT_EQ(result.status, BA);
        EXPECT_EQ(result.scalarsOut.at(0), 0u);
    }
}

// --- selectors 6, 7 ---

TEST_F(QSXClientDataBlockAndSchedulesTest, WholeRecordReadsGiveNoPasswordAwayAndTellStoredFromStatic)
{
    QSXData stored = seededData();
    // An MD5 entry can exist in a stored record although a record write refuses that type. Reading
    // must blank it like the PBKDF2 ones.
    stored.users[2] = md5User("carol", "old", false, 0x33);
    stored.numberOfUsers = 3;
    seed(stored);
    staticCopy().bootHow = 2; // the static copy differs from the stored record here
    Connection* connection = as(false);
    // Both selectors must pass the same password checks; the boot state tells them apart. The
    // stored record has 0 and the static copy 2, so a handler reading from the wrong place returns
    // the other number.
    for (std::uint32_t selector : { std::uint32_t(kQSXClientPDBRead), std::uint32_t(kQSXClientPDBStatus) }) {
        SCOPED_TRACE(selector);
        QSXData read {};
        ASSERT_EQ(receive(connection, selector, &read), OK);
        EXPECT_EQ(read.numberOfUsers, 3);
        for (const User& user : read.users)
            EXPECT_TRUE(isZero(&user.password, sizeof(user.password)));
        EXPECT_STREQ(read.users[0].name, kAdminName);
        EXPECT_EQ(read.bootHow, selector == kQSXClientPDBStatus ? 2u : 0u);
    }
    // The stored passwords themselves are untouched by reading.
    const QSXData after = storedData();
    EXPECT_EQ(std::memcmp(&after.users[0].password, &stored.users[0].password, sizeof(QSXPassword)), 0);
}

// --- selector 8 ---

TEST_F(QSXClientDataBlockAndSchedulesTest, RecordWriteRefusesWhatItCannotStore)
{
    struct Case {
        const char* name;
        std::function<void(QSXData&)> change;
        IOReturn expect;
    };
    // Fills slot 3 by byte count instead of as a C string, so a name can contain a NUL ("ab\0cd",
    // length 5) or fill all 32 bytes with no terminator. The field is cleared first, so a shorter
    // name leaves no old bytes behind; length must not exceed 32.
    auto keepvault = [](QSXData& d, const char* bytes, size_t length, std::uint32_t size) {
        std::memset(d.userKeepvault[3].name, 0, 32);
        std::memcpy(d.userKeepvault[3].name, bytes, length);
        d.userKeepvault[3].sizeInMB = size;
    };
    // The pairs mark the limits: a thaw count of 1 and 99 passes while 0 and 100 fail, and the
    // count matters for boot state 1 alone, so state 2 with count 0 is fine. The case with uuid
    // seed 0x77 fails because its password is sent zeroed and no stored user has that uuid to take
    // the password from.
    const Case cases[] = {
        { "version 11", [](QSXData& d) { d.version = 11; }, BA },
        { "boot state 3", [](QSXData& d) { d.bootHow = 3; }, BA },
        { "thawed for 0", [](QSXData& d) { d.bootHow = 1; d.howManyTimes = 0; }, BA },
        { "thawed for 100", [](QSXData& d) { d.bootHow = 1; d.howManyTimes = 100; }, BA },
        { "thawed for 99", [](QSXData& d) { d.bootHow = 1; d.howManyTimes = 99; }, OK },
        { "thawed for 1", [](QSXData& d) { d.bootHow = 1; d.howManyTimes = 1; }, OK },
        { "thawed, count unused", [](QSXData& d) { d.bootHow = 2; d.howManyTimes = 0; }, OK },
        { "five users", [](QSXData& d) { d.numberOfUsers = 5; }, BA },
        { "user without name", [](QSXData& d) { std::memset(d.users[1].name, 0, 32); }, BA },
        { "user without uuid", [](QSXData& d) { std::memset(d.users[0].uuid, 0, 16); }, BA },
        { "user of an old password type", [](QSXData& d) { std::memcpy(d.users[1].password.type, kMD5HashType, 4); }, BA },
        { "no administrator", [](QSXData& d) { d.users[0].isAdmin = 0; }, BA },
        { "information field 5", [](QSXData& d) { d.ardInfoField = 5; }, BA },
        { "information field 4", [](QSXData& d) { d.ardInfoField = 4; }, OK },
        { "users all removed", [](QSXData& d) { d.numberOfUsers = 0; std::memset(d.users, 0, sizeof(d.users)); }, BA },
        { "kept password of an unknown user", [](QSXData& d) { fillUUID(d.users[1].uuid, 0x77); }, BA },
        { "Keepvault name with a slash", [&](QSXData& d) { keepvault(d, "../x", 4, 10); }, BA },
        { "Keepvault name with a leading dot", [&](QSXData& d) { keepvault(d, ".hidden", 7, 10); }, BA },
        { "Keepvault name with an inner NUL", [&](QSXData& d) { keepvault(d, "ab\0cd", 5, 10); }, BA },
        { "Keepvault of a size without a name", [&](QSXData& d) { keepvault(d, "", 0, 10); }, BA },
        { "Keepvault name filling the field", [&](QSXData& d) { keepvault(d, "abcdefghijklmnopqrstuvwxyz012345", 32, 10); }, OK },
        { "Keepvault of a user", [&](QSXData& d) { keepvault(d, "bob", 3, 500); }, OK },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Accepted cases change the stored record, so it is put back before each case; the
        // refusals then depend on one change only.
        seed(seededData());
        QSXData record = sendable();
        c.change(record);
        // Root is the caller because root may change users. A refusal here is thus about the
        // content of the record and not about missing rights.
        EXPECT_EQ(sendChecked(root(), kQSXClientPDBWrite, bytesOf(record)), c.expect);
    }
}

// Gives the stored record one set of values and sends mostly the opposite, so each field shows
// whose value won. The driver's own fields must stay as stored, plain settings must take the sent
// value, and the first-run flags combine the two.
TEST_F(QSXClientDataBlockAndSchedulesTest, RecordWriteKeepsWhatTheDriverOwns)
{
    QSXData stored = seededData();
    std::memset(stored.reserved188, 0x5A, sizeof(stored.reserved188));
    // The reserved fields get different patterns, and zeros are sent for them. A zero afterwards
    // means the client's value got in, and a wrong pattern means two fields were mixed up.
    stored.reserved660 = 0x11111111;
    stored.reserved668 = 0x22;
    stored.reserved669 = 0x33;
    stored.reserved680 = 0x44444444;
    stored.reserved684 = 0x55555555;
    stored.reserved707 = 0x66;
    stored.firstRun = 1;
    stored.scriptHasRun = 1;
    stored.policyInUse = 0;
    stored.policyEnforced = 1;
    stored.skipRestartWarning = 1;
    // The window lies ahead of the test clock, so it is not running and the write has no reason to
    // end it. The zeroed window sent below must therefore leave it in place.
    stored.maintenance = { kClientTestNow + 100, kClientTestNow + 200, 0, 0x02, 2, 0, 4, 0 };
    stored.createKVOnFirstRun = 0;
    stored.createUserKVOnFirstRun = 1;
    stored.mapUsersOnFirstRun = 1;
    seed(stored);

    QSXData record = sendable(stored);
    std::memset(record.reserved188, 0, sizeof(record.reserved188));
    record.reserved660 = record.reserved680 = record.reserved684 = 0;
    record.reserved668 = record.reserved669 = record.reserved707 = 0;
    record.firstRun = 0;
    record.scriptHasRun = 0;
    record.policyInUse = 1;        // set only by its own root-only value
    record.policyEnforced = 0;
    record.skipRestartWarning = 0;
    record.maintenance = {};
    record.createKVOnFirstRun = 1; // can be cleared, never set
    record.createUserKVOnFirstRun = 0;
    record.mapUsersOnFirstRun = 1;
    record.policyChanged = 1;      // without a policy in use
    // This flag and invalidVolumes are sent as 1 and must still be stored as 0, unlike
    // hideThawedIcon below, which is an ordinary setting and goes through.
    record.tagUserKeepvaultWithIcon = 1;
    record.invalidVolumes = 1;
    record.hideThawedIcon = 1;
    std::memcpy(record.aBuffer, "carried", 7);
    // The users in the other order, passwords kept: each must keep its own.
    std::swap(record.users[0], record.users[1]);
    // Whatever lies past the count is not stored.
    record.users[3] = pbkdf2User("ghost", "boo", true, 0x99);
    ASSERT_EQ(send(admin(), kQSXClientPDBWrite, record), OK);

    const QSXData after = storedData();
    EXPECT_EQ(std::memcmp(after.reserved188, stored.reserved188, sizeof(stored.reserved188)), 0);
    EXPECT_EQ(after.reserved660, stored.reserved660);
    EXPECT_EQ(after.reserved668, stored.reserved668);
    EXPECT_EQ(after.reserved669, stored.reserved669);
    EXPECT_EQ(after.reserved680, stored.reserved680);
    EXPECT_EQ(after.reserved684, stored.reserved684);
    EXPECT_EQ(after.reserved707, stored.reserved707);
    EXPECT_EQ(after.firstRun, 1);
    EXPECT_EQ(after.scriptHasRun, 1);
    EXPECT_EQ(after.policyInUse, 0);
    EXPECT_EQ(after.policyEnforced, 1);
    EXPECT_EQ(after.skipRestartWarning, 1);
    EXPECT_EQ(std::memcmp(&after.maintenance, &stored.maintenance, sizeof(QSXMaintenance)), 0);
    // The three first-run flags end up as stored AND sent: 0 with 1 gives 0, 1 with 0 gives 0, and
    // 1 with 1 gives 1. A client can switch such a step off but cannot bring it back.
    EXPECT_EQ(after.createKVOnFirstRun, 0);
    EXPECT_EQ(after.createUserKVOnFirstRun, 0);
    EXPECT_EQ(after.mapUsersOnFirstRun, 1);
    EXPECT_EQ(after.policyChanged, 0);
    EXPECT_EQ(after.tagUserKeepvaultWithIcon, 0);
    EXPECT_EQ(after.invalidVolumes, 0);
    EXPECT_EQ(after.hideThawedIcon, 1);
    // Seven bytes are compared because the text was copied without its terminator.
    EXPECT_EQ(std::memcmp(after.aBuffer, "carried", 7), 0);
    EXPECT_STREQ(after.users[0].name, kUserName);
    // After the swap slot 0 holds the user who was in slot 1. Kept passwords have to follow the
    // uuid; matched by position, the ordinary user would end up with the administrator's password.
    EXPECT_EQ(std::memcmp(&after.users[0].password, &stored.users[1].password, sizeof(QSXPassword)), 0);
    EXPECT_EQ(std::memcmp(&after.users[1].password, &stored.users[0].password, sizeof(QSXPassword)), 0);
    // The count is 2, so slots 2 and 3 must be zeroed. The ghost user was sent in slot 3, complete
    // with a valid password and administrator rights, and must leave no trace there.
    EXPECT_TRUE(isZero(&after.users[2], 2 * sizeof(User)));
    // The static copy took the users at once: both still authenticate.
    Connection* connection = as(false);
    EXPECT_EQ(authenticate(connection, kUserName, kUserPassword), OK);
    EXPECT_EQ(authenticate(connection, kAdminName, kAdminPassword), OK);
    EXPECT_EQ(authenticate(connection, "ghost", "boo"), NP);
}

// Three flags are not simply copied from the record. The lockout flag survives when the boot state
// is 2 both before and after, the reboot flag when the new state is 2, and policyChanged when the
// stored record has a policy in use and the client sends 1.
TEST_F(QSXClientDataBlockAndSchedulesTest, RecordWriteDerivesFlagsFromStoredAndNewState)
{
    struct Case {
        const char* name;
        std::uint32_t storedBootHow, newBootHow;
        std::uint8_t storedLockout, storedReboot, storedPolicyInUse, sentPolicyChanged;
        // Expected values after the write. For "frozen to thawed" (0 to 2) they are 0, 1, 0: the
        // old state was not thawed, the new one is, and no policy is in use to have changed.
        std::uint8_t lockout, reboot, policyChanged;
    };
    const Case cases[] = {
        { "stays thawed", 2, 2, 1, 1, 1, 1, 1, 1, 1 },
        { "thawed to frozen", 2, 0, 1, 1, 1, 0, 0, 0, 0 },
        { "frozen to thawed", 0, 2, 1, 1, 0, 1, 0, 1, 0 },
        { "thawed to thawed for a count", 2, 1, 1, 1, 1, 1, 0, 0, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXData stored = seededData();
        stored.bootHow = c.storedBootHow;
        stored.lockoutUser = c.storedLockout;
        stored.rebootNeededInFrozenState = c.storedReboot;
        stored.policyInUse = c.storedPolicyInUse;
        seed(stored);
        QSXData record = sendable(stored);
        record.bootHow = c.newBootHow;
        // Needed by the case that moves to boot state 1, where a count outside 1 to 99 would get
        // the write refused; the other states ignore it.
        record.howManyTimes = 3;
        record.lockoutUser = 1;
        record.rebootNeededInFrozenState = 1;
        record.policyChanged = c.sentPolicyChanged;
        ASSERT_EQ(send(root(), kQSXClientPDBWrite, record), OK);
        const QSXData after = storedData();
        EXPECT_EQ(after.lockoutUser, c.lockout);
        EXPECT_EQ(after.rebootNeededInFrozenState, c.reboot);
        EXPECT_EQ(after.policyChanged, c.policyChanged);
    }
}

// A window is cleared when it is running and the new boot state is anything but 2; a thaw for a
// count (1) ends it just as freezing (0) does. Windows that have not begun or are already over
// stay as stored.
TEST_F(QSXClientDataBlockAndSchedulesTest, LeavingTheThawedStateEndsARunningWindow)
{
    struct Case {
        const char* name;
        std::uint32_t start, end, newBootHow;
        bool cleared;
    };
    const std::uint32_t now = kClientTestNow;
    const Case cases[] = {
        { "running window, frozen next", now - 60, now + 60, 0, true },
        { "running window, thawed for a count next", now - 60, now + 60, 1, true },
        { "running window, stays thawed", now - 60, now + 60, 2, false },
        { "window not begun", now + 60, now + 120, 0, false },
        { "window over", now - 120, now - 60, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXData stored = seededData();
        stored.bootHow = 2;
        // The remaining fields get values other than 0, so the checks below can tell "start and
        // end cleared" from "whole struct cleared".
        stored.maintenance = { c.start, c.end, 0x0707, 0x02, 2, 3, 4, 5 };
        seed(stored);
        QSXData record = sendable(stored);
        record.bootHow = c.newBootHow;
        record.howManyTimes = 2;
        ASSERT_EQ(send(root(), kQSXClientPDBWrite, record), OK);
        const QSXMaintenance after = storedData().maintenance;
        EXPECT_EQ(after.start, c.cleared ? 0 : c.start);
        EXPECT_EQ(after.end, c.cleared ? 0 : c.end);
        // Ending a window this way zeroes start and end alone and leaves the schedule fields,
        // unlike clearing through kQSXSetMaintenance, which zeroes those too.
        EXPECT_EQ(after.reserved, 0x0707);
        EXPECT_EQ(after.dayOfWeek, 0x02);
        EXPECT_EQ(after.endMinute, 5);
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, FirstUsersEndTheFirstRunAndKeepTheHashTheClientDerived)
{
    // SetUp already booted with seeded users. The connections are closed and the driver shut down
    // before it is booted again, this time with a record that has no users.
    closeAll();
    shutdown();
    ASSERT_NO_FATAL_FAILURE(boot(freshData()));
    ASSERT_NE(driver()->getProperty(kQSXFirstRunProperty), nullptr);
    // The record does not go through sendable(): with no stored users there is no password to
    // keep, so the first user must arrive with a complete hash.
    QSXData record = freshData();
    record.users[0] = pbkdf2User("first", "first's", true, 0x11);
    record.numberOfUsers = 1;
    // No users yet: anyone who authenticated is taken for an administrator.
    ASSERT_EQ(send(as(false, "anyone", "anything"), kQSXClientPDBWrite, record), OK);
    // Storing the first user must withdraw the property at once, without a restart.
    EXPECT_EQ(driver()->getProperty(kQSXFirstRunProperty), nullptr);
    const QSXData after = storedData();
    // The whole User is compared, so the driver must store salt and hash exactly as sent instead
    // of deriving them again. The login below then proves that the stored hash matches the plain
    // password.
    EXPECT_EQ(std::memcmp(&after.users[0], &record.users[0], sizeof(User)), 0);
    EXPECT_EQ(authenticate(as(false), "first", "first's"), OK);
}

TEST_F(QSXClientDataBlockAndSchedulesTest, OnlyRootOrAnAdministratorChangesTheUsersInARecordWrite)
{
    struct Case {
        const char* name;
        std::function<void(QSXData&)> change;
        // The result for a caller who is neither root nor administrator; callers with either right
        // get OK in all of these cases.
        IOReturn nonAdministrator;
    };
    // Each change leaves a record that is valid in itself, so NP can only come from the rights
    // check. Demoting the administrator therefore promotes the other user, because a record
    // without an administrator would be refused with BA for anyone, and the case with the new uuid
    // brings its own password.
    const Case cases[] = {
        { "users untouched", [](QSXData& d) { d.hideFrozenIcon = 1; }, OK },
        { "a user renamed", [](QSXData& d) { setName(d.users[0].name, 32, "mallory"); }, NP },
        { "a user made administrator", [](QSXData& d) { d.users[1].isAdmin = 1; }, NP },
        { "the administrator demoted", [](QSXData& d) { d.users[0].isAdmin = 0; d.users[1].isAdmin = 1; }, NP },
        { "a user added", [](QSXData& d) { d.users[2] = pbkdf2User("mallory", "m", true, 0x33); d.numberOfUsers = 3; }, NP },
        { "a user removed", [](QSXData& d) { std::memset(&d.users[1], 0, sizeof(User)); d.numberOfUsers = 1; }, NP },
        { "a password replaced", [](QSXData& d) { d.users[0] = pbkdf2User(kAdminName, "taken over", true, 0x11); }, NP },
        { "a user given another uuid", [](QSXData& d) { d.users[1] = pbkdf2User(kUserName, kUserPassword, false, 0x23); }, NP },
    };
    struct Who {
        const char* name;
        bool root;
        const char* user;
        const char* password;
        bool administrator;
    };
    // Root counts as an administrator with no login at all, and also when logged in as an ordinary
    // user: the weaker login must not take root's rights away.
    const Who callers[] = {
        { "non-administrator", false, kUserName, kUserPassword, false },
        { "administrator", false, kAdminName, kAdminPassword, true },
        { "root", true, nullptr, nullptr, true },
        { "root as non-administrator", true, kUserName, kUserPassword, true },
    };
    for (const Who& who : callers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(who.name) + ": " + c.name);
            // Seeding comes before as() opens the connection. An earlier case may have renamed or
            // demoted the administrator or replaced his password, and the next login with the
            // original credentials would then fail.
            seed(seededData());
            QSXData record = sendable();
            c.change(record);
            const IOReturn expect = who.administrator ? OK : c.nonAdministrator;
            EXPECT_EQ(sendChecked(as(who.root, who.user, who.password), kQSXClientPDBWrite, bytesOf(record)), expect);
        }
    }
}

// --- selectors 4, 5, 11, 14-18 ---

TEST_F(QSXClientDataBlockAndSchedulesTest, ScheduleAddChecksEachItemAndKeepsNamesAndUUIDsUnique)
{
    struct Case {
        const char* name;
        std::function<void(QSXScheduleItem&)> change;
        IOReturn expect;
    };
    // A warning may be 0 or 5 to 999 minutes, so 4 and 1000 are the first values refused on either
    // side. For the days, 2 and 254 pass while 0 fails, and so do 1 and 255, which have bit 0 set.
    // The last two cases clash with the seeded "weekly" name and with uuid seed 0x51.
    const Case cases[] = {
        { "valid", [](QSXScheduleItem&) {}, OK },
        { "no warning", [](QSXScheduleItem& i) { i.warningMinutes = 0; }, OK },
        { "warning 5", [](QSXScheduleItem& i) { i.warningMinutes = 5; }, OK },
        { "warning 999", [](QSXScheduleItem& i) { i.warningMinutes = 999; }, OK },
        { "warning 4", [](QSXScheduleItem& i) { i.warningMinutes = 4; }, BA },
        { "warning 1", [](QSXScheduleItem& i) { i.warningMinutes = 1; }, BA },
        { "warning 1000", [](QSXScheduleItem& i) { i.warningMinutes = 1000; }, BA },
        { "days 2", [](QSXScheduleItem& i) { i.dayOfWeek = 2; }, OK },
        { "days 254", [](QSXScheduleItem& i) { i.dayOfWeek = 254; }, OK },
        { "days 1", [](QSXScheduleItem& i) { i.dayOfWeek = 1; }, BA },
        { "days 255", [](QSXScheduleItem& i) { i.dayOfWeek = 255; }, BA },
        { "days 0", [](QSXScheduleItem& i) { i.dayOfWeek = 0; }, BA },
        { "start hour 24", [](QSXScheduleItem& i) { i.startHour = 24; }, BA },
        { "end hour 24", [](QSXScheduleItem& i) { i.endHour = 24; }, BA },
        { "start minute 60", [](QSXScheduleItem& i) { i.startMinute = 60; }, BA },
        { "end minute 60", [](QSXScheduleItem& i) { i.endMinute = 60; }, BA },
        { "23:59", [](QSXScheduleItem& i) { i.endHour = 23; i.endMinute = 59; }, OK },
        { "null uuid", [](QSXScheduleItem& i) { std::memset(i.uuid, 0, 16); }, BA },
        { "no name", [](QSXScheduleItem& i) { std::memset(i.name, 0, 32); }, BA },
        { "name taken", [](QSXScheduleItem& i) { setName(i.name, 32, "weekly"); }, BA },
        { "uuid taken", [](QSXScheduleItem& i) { fillUUID(i.uuid, 0x51); }, BA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(seededSchedules());
        // Neither this name nor this uuid seed is in the seeded block, so the unchanged item is
        // acceptable and each case fails for its own change.
        QSXScheduleItem item = scheduleItem("added", 0x61);
        c.change(item);
        ASSERT_EQ(sendChecked(root(), kQSXScheduleAdd, bytesOf(item)), c.expect);
        if (c.expect == OK) {
            const QSXSchedule after = storedSchedules();
            EXPECT_EQ(after.numberOfSchedules, 3);
            // The seeded block has two items, so the new one must land in slot 2, byte for byte as
            // sent.
            EXPECT_EQ(std::memcmp(&after.schedules[2], &item, sizeof(item)), 0);
        }
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, ScheduleAddOnAFullOrDamagedBlockHasNoRoom)
{
    QSXSchedule damaged = fullSchedule();
    // A stored count above the ten slots must be treated as a full block. Used as an index, 12
    // would point past the end of the array.
    damaged.numberOfSchedules = 12;
    for (const QSXSchedule& block : { fullSchedule(), damaged }) {
        SCOPED_TRACE(block.numberOfSchedules);
        seed(block);
        // The item is valid and its name and uuid are free, so lack of room is the one reason left
        // to refuse it.
        EXPECT_EQ(sendChecked(root(), kQSXScheduleAdd, bytesOf(scheduleItem("eleventh", 0x61))), NS);
    }
}

// The uuid picks the item and everything else is replaced. The "new message" case keeps the name
// "nightly", so the uniqueness check must skip the item being edited; compared with itself, no
// item could be edited without a rename.
TEST_F(QSXClientDataBlockAndSchedulesTest, ScheduleEditFindsByUUIDAndKeepsNamesUnique)
{
    struct Case {
        const char* name;
        QSXSchedule block;
        std::function<void(QSXScheduleItem&)> change;
        IOReturn expect;
    };
    const Case cases[] = {
        { "new message", seededSchedules(), [](QSXScheduleItem& i) { setName(i.message, 256, "changed"); }, OK },
        { "renamed", seededSchedules(), [](QSXScheduleItem& i) { setName(i.name, 32, "renamed"); }, OK },
        { "renamed to another's name", seededSchedules(), [](QSXScheduleItem& i) { setName(i.name, 32, "weekly"); }, BA },
        { "unknown uuid", seededSchedules(), [](QSXScheduleItem& i) { fillUUID(i.uuid, 0x99); }, NF },
        { "no items", freshSchedules(), [](QSXScheduleItem&) {}, NF },
        { "invalid item", seededSchedules(), [](QSXScheduleItem& i) { i.dayOfWeek = 1; }, BA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.block);
        QSXScheduleItem item = scheduleItem("nightly", 0x51);
        item.warningMinutes = 30;
        item.installUpdates = 1;
        c.change(item);
        ASSERT_EQ(sendChecked(admin(), kQSXScheduleEdit, bytesOf(item)), c.expect);
        if (c.expect == OK) {
            const QSXSchedule after = storedSchedules();
            EXPECT_EQ(after.numberOfSchedules, 2);
            EXPECT_EQ(std::memcmp(&after.schedules[0], &item, sizeof(item)), 0);
            // The neighbour must stay byte for byte as it was, which also shows that an edit
            // replaces in place and does not reorder the block.
            EXPECT_EQ(std::memcmp(&after.schedules[1], &c.block.schedules[1], sizeof(item)), 0);
        }
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, ScheduleDeleteCompactsTheBlock)
{
    const QSXSchedule three = scheduleOf({ scheduleItem("a", 0x41), scheduleItem("b", 0x42), scheduleItem("c", 0x43) });
    QSXSchedule damaged = fullSchedule();
    damaged.numberOfSchedules = 12;
    struct Case {
        const char* name;
        QSXSchedule block;
        // Seed 0 leaves the key's uuid null, which makes the handler look the item up by name.
        std::uint8_t uuidSeed; // 0: none
        const char* itemName;
        IOReturn expect;
        std::vector<std::string> left;
    };
    // A uuid, when given, decides alone. Seed 0x43 with the name "a" deletes "c", and the unknown
    // seed 0x99 with the existing name "a" gives NF and does not fall back to the name. In the
    // damaged block the count 12 is taken as ten, so deleting seed 0x79 leaves nine items.
    const Case cases[] = {
        { "first of three by uuid", three, 0x41, "", OK, { "b", "c" } },
        { "last of three by uuid", three, 0x43, "", OK, { "a", "b" } },
        { "by name without uuid", three, 0, "b", OK, { "a", "c" } },
        { "uuid wins over name", three, 0x43, "a", OK, { "a", "b" } },
        { "neither uuid nor name", three, 0, "", BA, {} },
        { "unknown uuid", three, 0x99, "a", NF, {} },
        { "unknown name", three, 0, "z", NF, {} },
        { "no items", freshSchedules(), 0x41, "", NF, {} },
        { "damaged count, last slot", damaged, 0x79, "", OK,
            { "item 0", "item 1", "item 2", "item 3", "item 4", "item 5", "item 6", "item 7", "item 8" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.block);
        // Apart from uuid and name the key stays zero. Its day mask of 0 would be refused by add
        // or edit, so delete must not apply the item checks to it.
        QSXScheduleItem key {};
        if (c.uuidSeed)
            fillUUID(key.uuid, c.uuidSeed);
        setName(key.name, 32, c.itemName);
        ASSERT_EQ(sendChecked(admin(), kQSXScheduleDelete, bytesOf(key)), c.expect);
        if (c.expect != OK)
            continue;
        const QSXSchedule after = storedSchedules();
        ASSERT_EQ(after.numberOfSchedules, c.left.size());
        for (size_t i = 0; i < c.left.size(); ++i)
            EXPECT_STREQ(after.schedules[i].name, c.left[i].c_str());
        // The freed slots must be zeroed as well. Moving the later items down without clearing the
        // last one would leave a copy of it past the count.
        for (size_t i = c.left.size(); i < kQSXMaxSchedules; ++i)
            EXPECT_TRUE(isZero(&after.schedules[i], sizeof(QSXScheduleItem))) << "slot " << i;
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, ScheduleGetReadsItemsInOrderUntilNotFound)
{
    QSXSchedule damaged = fullSchedule();
    damaged.numberOfSchedules = 12;
    for (const QSXSchedule& block : { fullSchedule(), damaged }) {
        SCOPED_TRACE(block.numberOfSchedules);
        seed(block);
        // The reads below need neither root nor a login.
        Connection* connection = as(false);
        for (std::uint64_t index = 0; index < kQSXMaxSchedules; ++index) {
            QSXScheduleItem item {};
            ASSERT_EQ(receive(connection, kQSXScheduleGet, &item, { index }), OK);
            EXPECT_EQ(std::memcmp(&item, &block.schedules[index], sizeof(item)), 0);
        }
        // Index 11 is below the damaged count of 12 yet outside the ten slots, so the limit cannot
        // be the stored count. 1 << 32 has zeros in its low 32 bits and would return item 0 if the
        // index were narrowed.
        for (std::uint64_t index : { 10ull, 11ull, 1ull << 32, ~0ull }) {
            const CallResult result = call(connection, kQSXScheduleGet, { { index }, {}, 0, sizeof(QSXScheduleItem) });
            EXPECT_EQ(result.status, NF);
            EXPECT_TRUE(isZero(result.structOut.data(), result.structOut.size()));
        }
        // The whole block comes with the count the handlers go by.
        QSXSchedule read {};
        ASSERT_EQ(receive(connection, kQSXScheduleRead, &read), OK);
        // For the damaged block the stored 12 must read as 10, so a client that loops up to the
        // count stays inside the array.
        EXPECT_EQ(read.numberOfSchedules, kQSXMaxSchedules);
        EXPECT_EQ(std::memcmp(read.schedules, block.schedules, sizeof(read.schedules)), 0);
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, DeleteAllAndDeactivateAllRewriteTheBlock)
{
    seed(fullSchedule());
    ASSERT_EQ(call(root(), kQSXDeactivateAllSchedules, {}).status, OK);
    QSXSchedule after = storedSchedules();
    ASSERT_EQ(after.numberOfSchedules, kQSXMaxSchedules);
    for (const QSXScheduleItem& item : after.schedules) {
        EXPECT_EQ(item.active, 0);
        // Deactivating clears the active flag but must leave the day mask, so an item can be
        // switched on again with its days intact.
        EXPECT_EQ(item.dayOfWeek, 0x02);
    }
    ASSERT_EQ(call(admin(), kQSXScheduleDeleteAll, {}).status, OK);
    after = storedSchedules();
    QSXSchedule empty {};
    empty.version = kQSXDataVersion;
    // The whole block is compared with one that has nothing but its version set, so old items must
    // be wiped and not merely hidden by a count of 0.
    EXPECT_EQ(std::memcmp(&after, &empty, sizeof(empty)), 0);
}

TEST_F(QSXClientDataBlockAndSchedulesTest, WholeScheduleWriteHoldsItemsToTheSameRulesAsAdd)
{
    struct Case {
        const char* name;
        std::function<void(QSXSchedule&)> change;
        IOReturn expect;
    };
    // Names and uuids must be unique within the block that is sent, not against the stored one:
    // "as read" repeats each stored name and uuid and is accepted. An empty block and one with all
    // ten slots used are both valid; a count of 11 is not.
    const Case cases[] = {
        { "as read", [](QSXSchedule&) {}, OK },
        { "every day but Sunday", [](QSXSchedule& s) { s.schedules[0].dayOfWeek = 254; }, OK },
        { "days 1", [](QSXSchedule& s) { s.schedules[1].dayOfWeek = 1; }, BA },
        { "days 0", [](QSXSchedule& s) { s.schedules[1].dayOfWeek = 0; }, BA },
        { "days 255", [](QSXSchedule& s) { s.schedules[0].dayOfWeek = 255; }, BA },
        { "warning 3", [](QSXSchedule& s) { s.schedules[0].warningMinutes = 3; }, BA },
        { "warning 1000", [](QSXSchedule& s) { s.schedules[0].warningMinutes = 1000; }, BA },
        { "hour 24", [](QSXSchedule& s) { s.schedules[1].endHour = 24; }, BA },
        { "minute 60", [](QSXSchedule& s) { s.schedules[1].startMinute = 60; }, BA },
        { "null uuid", [](QSXSchedule& s) { std::memset(s.schedules[1].uuid, 0, 16); }, BA },
        { "no name", [](QSXSchedule& s) { std::memset(s.schedules[1].name, 0, 32); }, BA },
        { "names twice", [](QSXSchedule& s) { setName(s.schedules[1].name, 32, "nightly"); }, BA },
        { "uuids twice", [](QSXSchedule& s) { fillUUID(s.schedules[1].uuid, 0x51); }, BA },
        { "eleven items", [](QSXSchedule& s) { s.numberOfSchedules = 11; }, BA },
        { "version 11", [](QSXSchedule& s) { s.version = 11; }, BA },
        { "no items", [](QSXSchedule& s) { s = freshSchedules(); }, OK },
        { "ten items", [](QSXSchedule& s) { s = fullSchedule(); }, OK },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(seededSchedules());
        QSXSchedule block = seededSchedules();
        c.change(block);
        ASSERT_EQ(sendChecked(admin(), kQSXScheduleWrite, bytesOf(block)), c.expect);
        if (c.expect == OK) {
            const QSXSchedule after = storedSchedules();
            EXPECT_EQ(std::memcmp(&after, &block, sizeof(block)), 0);
        }
    }
}

// --- selectors 10, 19, 20 ---

QSXMaintenance nightlyWindow(std::uint32_t start, std::uint32_t end)
{
    return { start, end, 0, 0x02, 2, 0, 4, 0 };
}

// A window must start after now and end after it starts, so a start equal to now and an end equal
// to the start both fail. Its days and times must also equal those of an active schedule: moving
// the start hour from 2 to 3 leaves no match and is refused.
TEST_F(QSXClientDataBlockAndSchedulesTest, MaintenanceWindowMustBeAheadAndMatchAnActiveSchedule)
{
    const std::uint32_t now = kClientTestNow;
    QSXSchedule inactive = seededSchedules();
    inactive.schedules[0].active = 0;
    struct Case {
        const char* name;
        QSXMaintenance window;
        QSXSchedule block;
        IOReturn expect;
    };
    // Starts from a window that would be accepted and applies one change, so each case using it
    // turns on that change alone.
    auto with = [&](std::function<void(QSXMaintenance&)> change) {
        QSXMaintenance w = nightlyWindow(now + 60, now + 3600);
        change(w);
        return w;
    };
    const Case cases[] = {
        { "start in the past", nightlyWindow(now - 1, now + 3600), seededSchedules(), BA },
        { "start now", nightlyWindow(now, now + 3600), seededSchedules(), BA },
        { "end before start", nightlyWindow(now + 3600, now + 60), seededSchedules(), BA },
        { "empty window", nightlyWindow(now + 60, now + 60), seededSchedules(), BA },
        { "end only", nightlyWindow(0, now + 60), seededSchedules(), BA },
        { "days 1", with([](QSXMaintenance& w) { w.dayOfWeek = 1; }), seededSchedules(), BA },
        { "days 255", with([](QSXMaintenance& w) { w.dayOfWeek = 255; }), seededSchedules(), BA },
        { "hour 24", with([](QSXMaintenance& w) { w.endHour = 24; }), seededSchedules(), BA },
        { "minute 60", with([](QSXMaintenance& w) { w.startMinute = 60; }), seededSchedules(), BA },
        { "no schedule asks for it", with([](QSXMaintenance& w) { w.startHour = 3; }), seededSchedules(), BA },
        { "its schedule is inactive", nightlyWindow(now + 60, now + 3600), inactive, BA },
        { "no schedules", nightlyWindow(now + 60, now + 3600), freshSchedules(), BA },
        { "the nightly schedule", nightlyWindow(now + 60, now + 3600), seededSchedules(), OK },
        { "the weekly schedule", with([](QSXMaintenance& w) { w.dayOfWeek = 0x80; }), seededSchedules(), OK },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(seededData());
        seed(c.block);
        // An accepted window raises this flag, and the driver then refuses any further one.
        // Without the reset the second of the two accepted cases would get NW.
        setMaintenanceSet(false);
        ASSERT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(c.window)), c.expect);
        if (c.expect == OK) {
            const QSXData after = storedData();
            EXPECT_EQ(std::memcmp(&after.maintenance, &c.window, sizeof(c.window)), 0);
            QSXMaintenance read {};
            // Reads the window back over a connection without any rights and expects the same
            // bytes, the schedule fields included.
            ASSERT_EQ(receive(as(false), kQSXGetMaintenance, &read), OK);
            EXPECT_EQ(std::memcmp(&read, &c.window, sizeof(read)), 0);
        }
    }
}

TEST_F(QSXClientDataBlockAndSchedulesTest, OneMaintenanceWindowPerStart)
{
    const std::uint32_t now = kClientTestNow;
    ASSERT_EQ(staticCopy().maintenance.start, 0u);
    const QSXMaintenance window = nightlyWindow(now + 60, now + 3600);
    ASSERT_EQ(send(root(), kQSXSetMaintenance, window), OK);
    EXPECT_TRUE(driver()->getMaintenanceSet());
    // The static copy had no window, so it shows the new one at once.
    EXPECT_EQ(std::memcmp(&staticCopy().maintenance, &window, sizeof(window)), 0);
    // This window is valid in itself, so NW comes from the one already set. The next call shows
    // that even clearing it has to wait for a new start.
    EXPECT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(nightlyWindow(now + 120, now + 3600))), NW);
    EXPECT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(QSXMaintenance {})), NW);

    // A new start may set one again; clearing zeroes every field but the reserved word.
    closeAll();
    shutdown();
    ASSERT_NO_FATAL_FAILURE(boot());
    EXPECT_FALSE(driver()->getMaintenanceSet());
    // Start and end both 0 mean "clear", so the rule that a window must lie ahead does not apply.
    // The schedule fields are still filled in here, and the checks below show that they are not
    // stored.
    QSXMaintenance clear = nightlyWindow(0, 0);
    clear.reserved = 0x0101;
    ASSERT_EQ(send(root(), kQSXSetMaintenance, clear), OK);
    const QSXMaintenance stored = storedData().maintenance;
    EXPECT_EQ(stored.reserved, 0x0101);
    EXPECT_TRUE(stored.start == 0 && stored.end == 0 && stored.dayOfWeek == 0 && stored.startHour == 0
        && stored.endHour == 0);
}

TEST_F(QSXClientDataBlockAndSchedulesTest, NoNewWindowWhileOneRuns)
{
    const std::uint32_t now = kClientTestNow;
    // The window is put into the static copy without a call to the driver, so the one-per-start
    // flag is still down and the refusals below must come from the running window.
    staticCopy().maintenance = nightlyWindow(now - 60, now + 60);
    staticCopy().bootHow = 2;
    staticCopy().inMaintenanceMode = 1;
    EXPECT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(nightlyWindow(now + 120, now + 3600))), NW);
    // A refused call must not use up the one window allowed for this start; the last call of this
    // test depends on that.
    EXPECT_FALSE(driver()->getMaintenanceSet());
    // Past its end the machine is still in the window's start until it restarts.
    setNow(now + 61);
    // Now is 61 seconds on and the new start 120, so the window asked for still lies ahead. The
    // refusal rests on maintenance mode and not on the times.
    EXPECT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(nightlyWindow(now + 120, now + 3600))), NW);
    // A start that is not in maintenance mode may set one.
    staticCopy().inMaintenanceMode = 0;
    EXPECT_EQ(sendChecked(root(), kQSXSetMaintenance, bytesOf(nightlyWindow(now + 120, now + 3600))), OK);
}

// The call is accepted when the static copy has boot state 2 and a valid window whose start is not
// after now. A thaw for a count is refused like the frozen state.
TEST_F(QSXClientDataBlockAndSchedulesTest, ScriptHasRunOnlyInsideABegunThawedWindow)
{
    const std::uint32_t now = kClientTestNow;
    struct Case {
        const char* name;
        QSXMaintenance window;
        std::uint32_t bootHow;
        IOReturn expect;
    };
    const Case cases[] = {
        { "no window", {}, 2, NW },
        { "window not begun", nightlyWindow(now + 1, now + 60), 2, NW },
        { "window frozen", nightlyWindow(now - 60, now + 60), 0, NW },
        { "window thawed for a count", nightlyWindow(now - 60, now + 60), 1, NW },
        { "window invalid", nightlyWindow(now - 60, now - 120), 2, NW },
        { "window begun now", nightlyWindow(now, now + 60), 2, OK },
        { "window running", nightlyWindow(now - 60, now + 60), 2, OK },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seed(seededData());
        // The property outlives a case, so it is removed here; left over from an accepted case, it
        // would make a later refusal look like a success.
        driver()->removeProperty(kQSXScriptHasRunProperty);
        staticCopy().maintenance = c.window;
        staticCopy().bootHow = c.bootHow;
        staticCopy().scriptHasRun = 0;
        ASSERT_EQ(sendChecked(root(), kQSXScheduleScriptHasRun, {}), c.expect);
        // Success must show in two places, the stored flag and the driver's property, and a
        // refusal in neither.
        EXPECT_EQ(storedData().scriptHasRun, c.expect == OK ? 1 : 0);
        EXPECT_EQ(driver()->getProperty(kQSXScriptHasRunProperty) != nullptr, c.expect == OK);
    }
}

// --- work buffers ---

TEST_F(QSXClientDataBlockAndSchedulesTest, WithoutMemoryForAWorkRecordNothingIsWritten)
{
    struct Case {
        std::uint32_t selector;
        CallFrame frame;
    };
    // These are well-formed requests from a caller who is both root and logged in as
    // administrator, so the failed allocation is the only thing that can stop them.
    const Case cases[] = {
        { kQSXClientPDBWrite, { {}, bytesOf(sendable()), 0, 0 } },
        { kQSXScheduleAdd, { {}, bytesOf(scheduleItem("added", 0x61)), 0, 0 } },
        { kQSXScheduleDelete, { {}, bytesOf(scheduleItem("nightly", 0x51)), 0, 0 } },
        { kQSXScheduleGet, { { 0 }, {}, 0, sizeof(QSXScheduleItem) } },
        { kQSXClientAuthenticate, { {}, bytesOf(authRequest(kAdminName, kAdminPassword)), 1, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        Connection* connection = as(true, kAdminName, kAdminPassword);
        const Bytes before = dataFileBytes();
        IOReturn status;
        {
            // The inner block limits the failure to this single call. The connection was opened
            // before it and the data file is read after it, both with allocations working again.
            qsx::kernel::FailAllocations fail({ std::nullopt, 4000 });
            status = call(connection, c.selector, c.frame).status;
        }
        EXPECT_EQ(status, kIOReturnNoMemory);
        EXPECT_EQ(dataFileBytes(), before);
    }
}

// --- a master without a data file ---

class QSXClientNoDataFileTest : public QSXClientTest {
protected:
    void SetUp() override
    {
        QSXClientTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(bootWithoutDataFile());
    }

    // Returns the entire disk image as raw bytes. Binary mode matters because the content is not
    // text.
    std::string image()
    {
        std::ifstream in(m_disk.path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(QSXClientNoDataFileTest, EveryMethodSaysTheDataIsMissingAndWritesNothing)
{
    const IOReturn IE = kIOReturnInternalError;
    const IOReturn NR = kIOReturnNotReady;
    const QSXMaintenance window = { kClientTestNow + 60, kClientTestNow + 3600, 0, 0x02, 2, 0, 4, 0 };
    struct Case {
        std::uint32_t selector;
        CallFrame frame;
        IOReturn expect;
    };
    // Methods that work on the data record answer IE, while the schedule methods and
    // kQSXSetMaintenance answer NR. Setting and clearing a window are both listed, since a clear
    // needs no matching schedule and could otherwise slip through.
    const Case cases[] = {
        { kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 }, IE },
        { kQSXScheduleRead, { {}, {}, 0, sizeof(QSXSchedule) }, NR },
        { kQSXClientPDBRead, { {}, {}, 0, sizeof(QSXData) }, IE },
        { kQSXClientPDBStatus, { {}, {}, 0, sizeof(QSXData) }, IE },
        { kQSXClientPDBWrite, { {}, bytesOf(sendable()), 0, 0 }, IE },
        { kQSXClientAuthenticate, { {}, bytesOf(authRequest(kAdminName, kAdminPassword)), 1, 0 }, IE },
        { kQSXSetMaintenance, { {}, bytesOf(window), 0, 0 }, NR },
        { kQSXSetMaintenance, { {}, bytesOf(QSXMaintenance {}), 0, 0 }, NR },
        { kQSXDeactivateAllSchedules, {}, NR },
        { kQSXScheduleGet, { { 0 }, {}, 0, sizeof(QSXScheduleItem) }, NR },
        { kQSXScheduleAdd, { {}, bytesOf(scheduleItem("added", 0x61)), 0, 0 }, NR },
        { kQSXScheduleEdit, { {}, bytesOf(scheduleItem("added", 0x61)), 0, 0 }, NR },
        { kQSXScheduleDelete, { {}, bytesOf(scheduleItem("added", 0x61)), 0, 0 }, NR },
        { kQSXScheduleDeleteAll, {}, NR },
        { kQSXScheduleScriptHasRun, {}, IE },
        { kQSXGetMaintenance, { {}, {}, 0, sizeof(QSXMaintenance) }, IE },
    };
    const std::string before = image();
    // Root is used so that no call is turned away for lack of rights before it gets to the missing
    // data.
    Connection* connection = openConnection(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        const CallResult result = call(connection, c.selector, c.frame);
        EXPECT_EQ(result.status, c.expect);
        // One of the cases sends the administrator's name and password; without user data to check
        // them against, the connection must stay unauthenticated.
        EXPECT_FALSE(connection->client->isAuthenticated());
        EXPECT_TRUE(isZero(result.structOut.data(), result.structOut.size()));
    }
    EXPECT_FALSE(driver()->getMaintenanceSet());
    // Closing comes before the second image is read, so anything written while a connection closes
    // would be noticed as well.
    closeAll();
    // The images are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them in
    // full on a mismatch.
    EXPECT_TRUE(image() == before) << "a master without a data file wrote to the disk";
}

} // namespace
