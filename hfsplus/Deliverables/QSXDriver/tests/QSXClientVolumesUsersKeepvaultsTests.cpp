// The user client's table methods on a booted master: the freeze state of the next start, the volume
// table, the product users and their passwords, single values and the Keepvault table. Every case
// runs through externalMethod as a process calls it; a refused call must leave the data file as it
// was, byte for byte.
#include "QSXClientTestSupport.h"
#include "QSXDriverConstants.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>

using namespace qsx::driver::testing;

namespace {

// The four callers differ in two separate rights: kRoot runs as root but does not log in, kAdmin
// and kUser log in with a product password but are not root, and kUnauth has neither. Cases named
// "root alone" rely on this, since being root does not stand in for a login.
enum Caller { kRoot, kAdmin, kUser, kUnauth };
const char* const kCallerNames[] = { "root", "administrator", "non-administrator", "unauthenticated" };

// The default record with carol and dave behind alice and bob, claiming `numberOfUsers` of them (more
// than the table holds, for a damaged file).
QSXData fourUsers(std::uint16_t numberOfUsers)
{
    QSXData data = seededData();
    data.users[2] = pbkdf2User("carol", "c", false, 0x33);
    data.users[3] = pbkdf2User("dave", "d", false, 0x44);
    // The count is stored as given and not held to the four filled slots. With 9 the record claims
    // five users more than it has, and with 0 or 3 it claims fewer than are there.
    data.numberOfUsers = numberOfUsers;
    return data;
}

// Builds the request form of a user, in which the password is the plain text and not a stored
// hash. The uuid is made from the seed: the cases use 0x11 for the stored administrator, 0x22 for
// the stored non-administrator, 0x33 for a newcomer and 0x00 for a null uuid. The entry starts
// zeroed, so no stray bytes follow the name or password.
QSXUserEntry userEntry(const std::string& name, const std::string& password, bool isAdmin, std::uint8_t uuidSeed)
{
    QSXUserEntry entry {};
    entry.isAdmin = isAdmin ? 1 : 0;
    fillUUID(entry.uuid, uuidSeed);
    setName(entry.name, sizeof(entry.name), name);
    setName(entry.password, sizeof(entry.password), password);
    return entry;
}

// The size is in megabytes. Delete cases pass 0 for it, because a Keepvault to delete is found by
// its name and global flag, while add and resize must refuse a size of 0.
QSXKeepvaultEntry keepvault(const std::string& name, std::uint32_t sizeInMB, bool global = false)
{
    QSXKeepvaultEntry entry {};
    entry.sizeInMB = sizeInMB;
    setName(entry.name, sizeof(entry.name), name);
    entry.isGlobal = global ? 1 : 0;
    return entry;
}

void setVolume(VolInfo& volume, const std::string& bsdName, std::uint8_t frozen)
{
    volume = {};
    setName(volume.apple_name, sizeof(volume.apple_name), "Volume " + bsdName);
    // Copied without setName so that a ten-character name can fill the field and leave no
    // terminator. Shorter names end in the zeros of the cleared record, and the minimum keeps a
    // longer one inside the field.
    std::memcpy(volume.bsd_name, bsdName.data(), std::min(bsdName.size(), sizeof(volume.bsd_name)));
    volume.isFrozen = frozen;
}

// Each test starts on a freshly booted master. The usual order within a case is seed() to replace
// the record, caller() for a new connection, one checked call, then storedData() to compare what
// was written with what was seeded.
class QSXClientVolumesUsersKeepvaultsTest : public QSXClientTest {
protected:
    void SetUp() override
    {
        QSXClientTest::SetUp();
        // A fatal assertion inside boot() would only leave boot() itself. The wrapper also ends
        // SetUp, so that no test goes on without a running driver.
        ASSERT_NO_FATAL_FAILURE(boot());
    }

    // Opens the one connection a case works with. Logging in uses the users of the current record,
    // so seed() has to come first, and the seeded record must still hold the default administrator
    // or user.
    Connection* caller(Caller who)
    {
        // Earlier connections are closed first, so a login from the previous case cannot lend its
        // rights to this one. A Connection pointer obtained before this call must not be used
        // after it.
        closeAll();
        switch (who) {
        case kRoot:
            return openConnection(true);
        case kAdmin:
            return openConnection(false, kAdminName, kAdminPassword);
        case kUser:
            return openConnection(false, kUserName, kUserPassword);
        case kUnauth:
            return openConnection(false);
        }
        // Reached only with a value outside the enum, as each case above returns.
        return nullptr;
    }

    // Makes the call; a refusal must answer `expect` and leave the data file's bytes unchanged.
    IOReturn callChecked(Connection* connection, std::uint32_t selector, const CallFrame& frame, IOReturn expect)
    {
        // The bytes have to be read before the call, because they are the only reference for what
        // a refusal must leave behind.
        const Bytes before = dataFileBytes();
        const IOReturn status = call(connection, selector, frame).status;
        // This check does not stop the test, and the real status is returned. Callers compare that
        // status with OK and not with the expected one, so a call wrongly refused is reported here
        // once and its checks of the stored record are then skipped.
        EXPECT_EQ(status, expect);
        if (status != OK) {
            EXPECT_EQ(dataFileBytes(), before) << "a refused call changed the data file";
        }
        return status;
    }

    template <typename Record>
    IOReturn sendChecked(Connection* connection, std::uint32_t selector, const Record& record, IOReturn expect)
    {
        // The record travels as raw structure bytes with no scalars beside it, which is the form
        // of the calls that change the volume, user and Keepvault tables.
        return callChecked(connection, selector, { {}, bytesOf(record), 0, 0 }, expect);
    }

    bool hasProperty(const char* key) { return driver()->getProperty(key) != nullptr; }
    // Gives three answers: true, false, or nothing when the property is missing or is not a
    // boolean. OSDynamicCast returns null for a null object, so a missing key needs no check of
    // its own.
    std::optional<bool> boolProperty(const char* key)
    {
        auto* value = OSDynamicCast(OSBoolean, driver()->getProperty(key));
        return value ? std::optional<bool>(value->isTrue()) : std::nullopt;
    }
};

// --- the freeze state of the next start ---

TEST_F(QSXClientVolumesUsersKeepvaultsTest, FreezeAndThawRequestsSetTheNextStartAndEndAThawedWindow)
{
    // All 64 bits set is a marker and is never sent. The largest real value in the table is 2^32 +
    // 5, so no row can be mistaken for it.
    constexpr std::uint64_t kFrozen = ~0ull; // selector 21 rather than a count
    enum Window { kNoWindow, kOpenWindow, kLaterWindow };
    // storedBootHow and window describe the record before the call, while the fields after expect
    // describe it afterwards. In a refused row those later fields are not read, since the
    // unchanged bytes already cover the whole record.
    struct Case {
        const char* what;
        std::uint64_t count;
        std::uint32_t storedBootHow;
        Window window;
        IOReturn expect;
        std::uint32_t bootHow;
        std::uint16_t howManyTimes;
        std::uint8_t lockoutUser;
        bool windowCleared;
    };
    // The values 9999 and 0 both store bootHow 2 with a count of 1 and differ in lockoutUser,
    // while 5 and 99 store bootHow 1 with the count itself. 65541 is 65536 + 5, so keeping only 16
    // bits would turn it into a valid 5, and 2^32 + 5 would do the same if cut to 32 bits. Both
    // must be refused at full width.
    const Case cases[] = {
        { "9999 locks users out", 9999, 0, kNoWindow, OK, 2, 1, 1, false },
        { "0 thaws until changed", 0, 0, kNoWindow, OK, 2, 1, 0, false },
        { "5 thaws for five starts", 5, 0, kNoWindow, OK, 1, 5, 0, false },
        { "99 is the largest count", 99, 0, kNoWindow, OK, 1, 99, 0, false },
        { "100 is refused", 100, 0, kNoWindow, BA, 0, 1, 0, false },
        { "65541 is refused, not cut to 5", 65541, 0, kNoWindow, BA, 0, 1, 0, false },
        { "a 64-bit scalar is refused", (1ull << 32) | 5, 0, kNoWindow, BA, 0, 1, 0, false },
        { "a count ends a thawed open window", 5, 2, kOpenWindow, OK, 1, 5, 0, true },
        { "a count keeps the window of a frozen machine", 5, 0, kOpenWindow, OK, 1, 5, 0, false },
        { "thawed-until-changed keeps the window", 0, 2, kOpenWindow, OK, 2, 1, 0, false },
        { "frozen ends a thawed open window", kFrozen, 2, kOpenWindow, OK, 0, 1, 0, true },
        { "frozen keeps a window not yet begun", kFrozen, 2, kLaterWindow, OK, 0, 1, 0, false },
        { "frozen clears the lock-out", kFrozen, 2, kNoWindow, OK, 0, 1, 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData data = seededData();
        data.bootHow = c.storedBootHow;
        // Both flags start set, so a zero found afterwards can only come from the call.
        data.lockoutUser = 1;
        data.rebootNeededInFrozenState = 1;
        if (c.window != kNoWindow) {
            // Times are in seconds around the test clock. The open window began 60 seconds ago and
            // has 3540 left, and the later one begins in 600 seconds and ends 4200 seconds from
            // now.
            data.maintenance.start = c.window == kOpenWindow ? kClientTestNow - 60 : kClientTestNow + 600;
            data.maintenance.end = data.maintenance.start + 3600;
            data.maintenance.dayOfWeek = 0x04;
            data.maintenance.startHour = 2;
            data.maintenance.endHour = 3;
        }
        ASSERT_NO_FATAL_FAILURE(seed(data));
        Connection* root = caller(kRoot);
        // The freeze request carries no arguments at all, and a thaw request carries the count as
        // its single scalar.
        const CallFrame frame = c.count == kFrozen ? CallFrame {} : CallFrame { { c.count }, {}, 0, 0 };
        if (callChecked(root, c.count == kFrozen ? kQSXSetFrozen : kQSXSetThawed, frame, c.expect) != OK)
            continue;
        const QSXData stored = storedData();
        EXPECT_EQ(stored.bootHow, c.bootHow);
        EXPECT_EQ(stored.howManyTimes, c.howManyTimes);
        EXPECT_EQ(stored.lockoutUser, c.lockoutUser);
        // The reboot flag is checked for a freeze and for counts of 1 to 99 only. For 0 and 9999
        // this test says nothing about it.
        if (c.count == kFrozen || (c.count >= 1 && c.count <= 99)) {
            EXPECT_EQ(stored.rebootNeededInFrozenState, 0);
        }
        // Compares two truths: the window is zero now, and it should be zero because the call
        // cleared it or because none was stored. For a window not yet begun both sides are false,
        // so one wrongly cleared fails here too.
        EXPECT_EQ(stored.maintenance.start == 0 && stored.maintenance.end == 0, c.windowCleared || c.window == kNoWindow);
        // Only start and end go: the times and days stay for whoever reads the record.
        EXPECT_EQ(stored.maintenance.dayOfWeek, data.maintenance.dayOfWeek);
        EXPECT_EQ(stored.maintenance.startHour, data.maintenance.startHour);
        EXPECT_EQ(stored.maintenance.endHour, data.maintenance.endHour);
    }
}

// --- volumes ---

TEST_F(QSXClientVolumesUsersKeepvaultsTest, VolumeListsPutEachEntryAtItsTableSlot)
{
    QSXData data = seededData();
    data.invalidVolumes = 0;
    // Slot 1 stays free between two used slots. An answer that packed its entries would put the
    // second volume at entries[1] and fail the checks below.
    setVolume(data.volume[0], "disk0s2", 1);
    setVolume(data.volume[2], "disk10s123", 0); // fills all 10 bytes
    ASSERT_NO_FATAL_FAILURE(seed(data));
    // Reading the volume lists needs neither root nor a login, so the caller with the fewest
    // rights is used.
    Connection* connection = caller(kUnauth);

    QSXVolumeList list {};
    ASSERT_EQ(receive(connection, kQSXVolumesRead, &list), OK);
    EXPECT_EQ(list.header.version, 12);
    EXPECT_EQ(list.header.version2, 12);
    // The count is the number of used entries, not the end of the list: here it is 2 while the
    // second volume stands at index 2. A reader that stopped after count entries would miss it, so
    // all slots have to be looked at.
    EXPECT_EQ(list.header.count, 2u);
    EXPECT_STREQ(list.entries[0].bsd_name, "disk0s2");
    EXPECT_EQ(list.entries[0].isFrozen, 1);
    EXPECT_EQ(bytesOf(list.entries[1]), Bytes(16, 0)) << "a free table entry leaves its slot zero";
    EXPECT_STREQ(list.entries[2].bsd_name, "disk10s12") << "at most nine characters and a terminator";
    EXPECT_EQ(list.entries[2].isFrozen, 0);

    // The static copy's table is rebuilt from the volumes attached: the boot volume alone.
    ASSERT_EQ(receive(connection, kQSXVolumesStatus, &list), OK);
    EXPECT_EQ(list.header.count, 1u);
    EXPECT_STREQ(list.entries[0].bsd_name, "disk0s2");
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, VolumeStateChangesOneEntryForAnAuthenticatedCaller)
{
    struct Case {
        const char* what;
        Caller who;
        std::string bsdName;
        std::uint8_t frozen;
        IOReturn expect;
    };
    // The prefix row makes sure that names are compared whole, since "disk0s" would otherwise
    // match the first entry. An empty name is a bad argument and not merely unknown, as it equals
    // the zeroed name of a free slot.
    const Case cases[] = {
        { "administrator thaws a volume", kAdmin, "disk0s3", 0, OK },
        { "non-administrator freezes one", kUser, "disk0s4", 1, OK },
        { "root alone is not enough", kRoot, "disk0s3", 0, NP },
        { "unauthenticated", kUnauth, "disk0s3", 0, NP },
        { "a volume not in the table", kAdmin, "disk9s1", 0, NF },
        { "a prefix of a name in the table", kAdmin, "disk0s", 0, NF },
        { "an empty name", kAdmin, "", 0, BA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData data = seededData();
        data.invalidVolumes = 0;
        setVolume(data.volume[0], "disk0s2", 1);
        setVolume(data.volume[1], "disk0s3", 1);
        setVolume(data.volume[2], "disk0s4", 0);
        ASSERT_NO_FATAL_FAILURE(seed(data));
        QSXVolumeEntry entry {};
        // The entry is zeroed and the longest name here has seven characters, so the ten-byte
        // field keeps a terminator without one being copied.
        std::memcpy(entry.bsd_name, c.bsdName.data(), c.bsdName.size());
        entry.isFrozen = c.frozen;
        if (sendChecked(caller(c.who), kQSXVolumeSetState, entry, c.expect) != OK)
            continue;
        const QSXData stored = storedData();
        for (int i = 0; i < 3; ++i) {
            // Each entry is compared, not just the one named. When disk0s3 is thawed its state
            // goes from 1 to 0, while disk0s2 must still be 1 and disk0s4 still 0.
            const bool target = std::string(stored.volume[i].bsd_name) == c.bsdName;
            EXPECT_EQ(stored.volume[i].isFrozen, target ? c.frozen : data.volume[i].isFrozen) << i;
        }
    }
}

// --- users ---

TEST_F(QSXClientVolumesUsersKeepvaultsTest, UserListCarriesNoPasswordAndNoMoreThanFourEntries)
{
    struct Case {
        std::uint16_t numberOfUsers;
        std::uint32_t listed;
    };
    // All four slots hold a user in each case, so the stored count alone decides what is listed: 2
    // gives two entries, 0 gives none although the slots are filled, and 9 is held to the four
    // that exist.
    for (const Case c : { Case { 2, 2 }, Case { 0, 0 }, Case { 9, 4 } }) {
        SCOPED_TRACE(c.numberOfUsers);
        QSXData data = fourUsers(c.numberOfUsers);
        ASSERT_NO_FATAL_FAILURE(seed(data));
        QSXUserList list {};
        ASSERT_EQ(receive(caller(kRoot), kQSXUsersGet, &list), OK);
        EXPECT_EQ(list.header.version, 12);
        EXPECT_EQ(list.header.count, c.listed);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const QSXUserEntry& entry = list.entries[i];
            // Slots past the listed ones must be zero in every byte. With a count of 2, carol and
            // dave are still in the record but must not show through.
            if (i >= c.listed) {
                EXPECT_EQ(bytesOf(entry), Bytes(sizeof(entry), 0)) << i;
                continue;
            }
            EXPECT_STREQ(entry.name, data.users[i].name);
            EXPECT_EQ(entry.isAdmin, data.users[i].isAdmin);
            EXPECT_EQ(0, std::memcmp(entry.uuid, data.users[i].uuid, 16));
            EXPECT_EQ(Bytes(entry.password, entry.password + 128), Bytes(128, 0)) << "no salt or hash leaves the driver";
        }
        // The whole list goes to the calling process, so the bytes that carry no field are checked
        // as well.
        EXPECT_EQ(Bytes(list.unused, list.unused + sizeof(list.unused)), Bytes(sizeof(list.unused), 0));
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, UsersReplaceTakesStoredPasswordsFromRootOnly)
{
    // These two are in stored form, with the password already hashed. The same records serve as
    // input and as the exact bytes expected in the table afterwards.
    const User carol = pbkdf2User("carol", "carol's secret", true, 0x33);
    const User dan = pbkdf2User("dan", "dan's secret", false, 0x44);
    // Unlike userEntry, this puts the stored password record into the password field and not the
    // plain text, which is the form a replacement of the table takes.
    auto entryOf = [](const User& user) {
        QSXUserEntry entry {};
        entry.isAdmin = user.isAdmin;
        std::memcpy(entry.uuid, user.uuid, 16);
        std::memcpy(entry.name, user.name, 32);
        std::memcpy(entry.password, &user.password, sizeof(user.password));
        return entry;
    };
    // The count grows as entries are copied in, so it matches the entries given. An empty list
    // leaves it at 0, which is the "no users" case.
    auto listOf = [&](std::initializer_list<QSXUserEntry> entries) {
        QSXUserList list {};
        list.header.version = list.header.version2 = 12;
        for (const QSXUserEntry& entry : entries)
            list.entries[list.header.count++] = entry;
        return list;
    };
    // Each altered entry from here on differs from a valid one in a single respect, so a refusal
    // can be put down to that one rule. Here just the four bytes of the type change and the rest
    // of the password stays.
    QSXUserEntry md5 = entryOf(dan);
    std::memcpy(md5.password, kMD5HashType, 4);
    QSXUserEntry unnamed = entryOf(dan);
    std::memset(unnamed.name, 0, 32);
    QSXUserEntry noUUID = entryOf(dan);
    std::memset(noUUID.uuid, 0, 16);
    QSXUserEntry sameUUID = entryOf(dan);
    std::memcpy(sameUUID.uuid, carol.uuid, 16);
    QSXUserEntry sameName = entryOf(dan);
    std::memcpy(sameName.name, carol.name, 32);
    // The name takes all 32 bytes of the field, which leaves no zero to end it.
    QSXUserEntry fullName = entryOf(dan);
    std::memcpy(fullName.name, kFullName.data(), 32);
    // Dan is no administrator either, so a list of these two has none and would leave nobody able
    // to manage the users.
    QSXUserEntry nonAdminCarol = entryOf(carol);
    nonAdminCarol.isAdmin = 0;
    QSXUserList fiveUsers = listOf({ entryOf(carol), entryOf(dan) });
    // Only the header claims five, and two entries are filled. The count must be refused before it
    // is used to walk the list.
    fiveUsers.header.count = 5;

    struct Case {
        const char* what;
        Caller who;
        QSXUserList list;
        IOReturn expect;
    };
    const Case cases[] = {
        { "root replaces the table", kRoot, listOf({ entryOf(carol), entryOf(dan) }), OK },
        { "an administrator is not root", kAdmin, listOf({ entryOf(carol), entryOf(dan) }), NP },
        { "no users", kRoot, listOf({}), BA },
        { "five users", kRoot, fiveUsers, BA },
        { "an older password type", kRoot, listOf({ entryOf(carol), md5 }), BA },
        { "an empty name", kRoot, listOf({ entryOf(carol), unnamed }), BA },
        { "a null uuid", kRoot, listOf({ entryOf(carol), noUUID }), BA },
        { "two with one uuid", kRoot, listOf({ entryOf(carol), sameUUID }), BA },
        { "two with one name", kRoot, listOf({ entryOf(carol), sameName }), BA },
        { "no administrator", kRoot, listOf({ nonAdminCarol, entryOf(dan) }), BA },
        { "a name with no room for its end", kRoot, listOf({ entryOf(carol), fullName }), BA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData data = seededData();
        // The old table has three users and the new one two, so a replacement that wrote just the
        // new entries would leave erin in slot 2. The zero check on that slot below would then
        // fail.
        data.users[2] = pbkdf2User("erin", "e", false, 0x55);
        data.numberOfUsers = 3;
        ASSERT_NO_FATAL_FAILURE(seed(data));
        // Set by hand because the seeded table has users. This makes both outcomes visible: a
        // refused call has to leave the property, and an accepted one has to remove it.
        driver()->setProperty(kQSXFirstRunProperty, true);
        if (sendChecked(caller(c.who), kQSXUsersReplace, c.list, c.expect) != OK) {
            EXPECT_TRUE(hasProperty(kQSXFirstRunProperty));
            continue;
        }
        const QSXData stored = storedData();
        EXPECT_EQ(stored.numberOfUsers, 2);
        // Byte equality shows that the hash was stored as sent. Had it been treated as plain text
        // and hashed again, the bytes would differ and the login below would fail.
        EXPECT_EQ(bytesOf(stored.users[0]), bytesOf(carol));
        EXPECT_EQ(bytesOf(stored.users[1]), bytesOf(dan));
        EXPECT_EQ(bytesOf(stored.users[2]), Bytes(sizeof(User), 0)) << "a replaced table keeps no old user";
        EXPECT_EQ(bytesOf(stored.users[3]), Bytes(sizeof(User), 0));
        EXPECT_FALSE(hasProperty(kQSXFirstRunProperty));
        // The stored forms were taken as sent: the new users log in, the old ones no longer do.
        Connection* connection = caller(kUnauth);
        EXPECT_EQ(authenticate(connection, "carol", "carol's secret"), OK);
        EXPECT_EQ(authenticate(connection, kAdminName, kAdminPassword), NP);
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, UserAddAndEditFollowWhoIsAsking)
{
    // Seed 0x22 is the uuid of the stored non-administrator. An edit finds its user by uuid, so
    // sending a different name with it is a rename and not a new user.
    const QSXUserEntry bobEdited = userEntry("bobby", "new", false, 0x22);
    // Asks for administrator rights on the user's own entry. The row that sends it expects the
    // call to succeed with isAdmin still 0, so the flag in an edit is ignored and not refused.
    QSXUserEntry bobMadeAdmin = userEntry(kUserName, "new", true, 0x22);
    struct Case {
        const char* what;
        Caller who;
        bool add;
        QSXUserEntry entry;
        IOReturn expect;
        int slot;                // where the user stands afterwards
        std::uint8_t isAdmin;    // as stored
        std::uint16_t users;     // numberOfUsers afterwards
    };
    // The slot, flag and count at the end of a row matter only when OK is expected, and refused
    // rows carry zeros there. An add goes to slot 2 behind the two seeded users and makes the
    // count 3, while an edit stays in slot 1 and keeps it at 2.
    const Case cases[] = {
        { "administrator adds a user", kAdmin, true, userEntry("carol", "pw", false, 0x33), OK, 2, 0, 3 },
        { "an added user is never an administrator", kAdmin, true, userEntry("carol", "pw", true, 0x33), OK, 2, 0, 3 },
        { "non-administrator may not add", kUser, true, userEntry("carol", "pw", false, 0x33), NP, 0, 0, 0 },
        { "root alone may not add", kRoot, true, userEntry("carol", "pw", false, 0x33), NP, 0, 0, 0 },
        { "unauthenticated may not add", kUnauth, true, userEntry("carol", "pw", true, 0x33), NP, 0, 0, 0 },
        { "an add with a stored uuid", kAdmin, true, userEntry("carol", "pw", false, 0x22), BA, 0, 0, 0 },
        { "an add with a stored name", kAdmin, true, userEntry(kUserName, "pw", false, 0x33), BA, 0, 0, 0 },
        { "administrator edits another user", kAdmin, false, bobEdited, OK, 1, 0, 2 },
        { "non-administrator edits itself", kUser, false, bobEdited, OK, 1, 0, 2 },
        { "an edit keeps the stored administrator flag", kUser, false, bobMadeAdmin, OK, 1, 0, 2 },
        { "non-administrator may not edit another", kUser, false, userEntry(kAdminName, "mine now", true, 0x11), NP, 0,
            0, 0 },
        { "root alone may not edit", kRoot, false, bobEdited, NP, 0, 0, 0 },
        { "an edit of an unknown uuid", kAdmin, false, userEntry("carol", "pw", false, 0x33), NF, 0, 0, 0 },
        { "an edit to another user's name", kAdmin, false, userEntry(kAdminName, "pw", false, 0x22), BA, 0, 0, 0 },
        { "an empty name", kAdmin, true, userEntry("", "pw", false, 0x33), BA, 0, 0, 0 },
        { "an empty password", kAdmin, true, userEntry("carol", "", false, 0x33), BA, 0, 0, 0 },
        { "a null uuid", kAdmin, true, userEntry("carol", "pw", false, 0x00), BA, 0, 0, 0 },
        { "a name with no room for its end", kAdmin, true, userEntry(kFullName, "pw", false, 0x33), BA, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(seed(seededData()));
        if (sendChecked(caller(c.who), c.add ? kQSXUserAdd : kQSXUserEdit, c.entry, c.expect) != OK)
            continue;
        const QSXData stored = storedData();
        EXPECT_EQ(stored.numberOfUsers, c.users);
        const User& user = stored.users[c.slot];
        EXPECT_STREQ(user.name, c.entry.name);
        EXPECT_EQ(0, std::memcmp(user.uuid, c.entry.uuid, 16));
        EXPECT_EQ(user.isAdmin, c.isAdmin);
        EXPECT_EQ(0, std::memcmp(user.password.type, kPBKDF2HashType, 4));
        // The stored form is a salted hash, so it is checked by verifying the plain text against
        // it and not by comparing bytes. The whole padded field is passed, just as it was sent.
        EXPECT_EQ(qsxCheckPassword(user.password, c.entry.password, sizeof(c.entry.password)), OK);
        // No case ends with more than three users, so the last slot must still be zero.
        EXPECT_EQ(bytesOf(stored.users[3]), Bytes(sizeof(User), 0));
        EXPECT_EQ(bytesOf(staticCopy().users[c.slot]), bytesOf(user)) << "users reach the static copy at once";
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, FirstAdministratorOfAnEmptyTableNeedsNoAuthentication)
{
    // The fixture has already booted a master with users. Its connections are closed and it is
    // shut down before the driver is started again on a record without any.
    closeAll();
    shutdown();
    QSXData empty = freshData();
    ASSERT_NO_FATAL_FAILURE(boot(empty));
    ASSERT_TRUE(hasProperty(kQSXFirstRunProperty));

    Connection* connection = openConnection(false);
    const QSXUserEntry notAdmin = userEntry("first", "pw", false, 0x61);
    // With an empty table only an administrator may come first. The refusal must leave the table
    // empty and the first-run property in place, so that the next attempt still counts as the
    // first.
    EXPECT_EQ(sendChecked(connection, kQSXUserAdd, notAdmin, NP), NP);
    EXPECT_TRUE(hasProperty(kQSXFirstRunProperty));

    // This is the one add in which the administrator flag of the request is honoured. Once an
    // administrator exists, an added user is stored without it whatever the entry says.
    const QSXUserEntry admin = userEntry("first", "pw", true, 0x61);
    ASSERT_EQ(send(connection, kQSXUserAdd, admin), OK);
    const QSXData stored = storedData();
    EXPECT_EQ(stored.numberOfUsers, 1);
    EXPECT_EQ(stored.users[0].isAdmin, 1);
    EXPECT_STREQ(stored.users[0].name, "first");
    EXPECT_FALSE(hasProperty(kQSXFirstRunProperty));

    // A second user needs an administrator now that one exists.
    EXPECT_EQ(sendChecked(connection, kQSXUserAdd, userEntry("second", "pw", true, 0x62), NP), NP);
}

// Random bytes over the data file while the machine was down are no record: the master runs frozen
// without product users, stores that record in place of the bytes, and root sets the product up again.
TEST_F(QSXClientVolumesUsersKeepvaultsTest, GarbageOverTheDataBlockLeavesRootAbleToSetUpAgain)
{
    closeAll();
    shutdown();
    QSXData garbage {};
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(9);
    for (std::uint8_t& byte : std::span(reinterpret_cast<std::uint8_t*>(&garbage), sizeof(garbage)))
        byte = static_cast<std::uint8_t>(random());
    ASSERT_NO_FATAL_FAILURE(boot(garbage));
    EXPECT_TRUE(m_log.contains("the stored data block is not a record"));
    EXPECT_EQ(staticCopy().bootHow, 0u) << "the start runs frozen";
    EXPECT_EQ(staticCopy().numberOfUsers, 0);
    // Without usable users the machine counts as not yet set up, and this is what lets root add
    // the first administrator further down.
    EXPECT_TRUE(hasProperty(kQSXFirstRunProperty));
    const QSXData stored = storedData();
    EXPECT_EQ(stored.version, kQSXDataVersion);
    EXPECT_EQ(stored.numberOfUsers, 0);
    EXPECT_EQ(stored.bootHow, 0u);
    // The buffer is compared with the random bytes and must differ. The version check above looks
    // at one field only, so this shows that the rest of the block was replaced too.
    EXPECT_EQ(std::memcmp(stored.aBuffer, garbage.aBuffer, sizeof(garbage.aBuffer)) == 0, false)
        << "the garbage was written back";

    Connection* root = openConnection(true);
    // Root has no login here. That is enough only because the table is empty, as on a table with
    // users the same call from root alone is refused.
    ASSERT_EQ(send(root, kQSXUserAdd, userEntry("admin", "pw", true, 0x61)), OK);
    // Root's connection is closed so that the login below rests on the new password alone, on a
    // connection that is not root.
    closeConnection(root);
    Connection* admin = openConnection(false, "admin", "pw");
    EXPECT_TRUE(admin->client->isAuthenticated());
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, PasswordChangeRetiresTheOldPassword)
{
    struct Case {
        const char* what;
        Caller editor;
    };
    for (const Case c : { Case { "by an administrator", kAdmin }, Case { "by the user itself", kUser } }) {
        SCOPED_TRACE(c.what);
        // Seeding again in each pass brings the old password back, which the user needs to log in
        // as the editor in the second pass.
        ASSERT_NO_FATAL_FAILURE(seed(seededData()));
        ASSERT_EQ(send(caller(c.editor), kQSXUserEdit, userEntry(kUserName, "a new password", false, 0x22)), OK);
        // A new connection without a login takes the place of the editor's. The three attempts
        // share it, so a refused password must not keep a correct one from being accepted next.
        Connection* connection = caller(kUnauth);
        EXPECT_EQ(authenticate(connection, kUserName, kUserPassword), NP);
        EXPECT_EQ(authenticate(connection, kUserName, "a new password"), OK);
        EXPECT_EQ(authenticate(connection, kAdminName, kAdminPassword), OK) << "other users are untouched";
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, UserDeleteMovesLaterUsersDownAndSparesAdministrators)
{
    // The two helpers fill one key each and leave the other empty or null, so a delete has a
    // single way to find its user. The password is left empty because a delete does not need one.
    auto byUUID = [](std::uint8_t seed) { return userEntry("", "", false, seed); };
    auto byName = [](const std::string& name) { return userEntry(name, "", false, 0x00); };
    struct Case {
        const char* what;
        Caller who;
        QSXUserEntry entry;
        IOReturn expect;
        std::uint16_t storedUsers;
        const char* remaining[3];
    };
    // Where both keys are given, uuid 0x22 belongs to bob and the name to carol, and it is bob who
    // goes. A stored count of 9 is read as 4, so dave is found in the last slot and three users
    // remain.
    const Case cases[] = {
        { "by uuid", kAdmin, byUUID(0x22), OK, 3, { kAdminName, "carol", "" } },
        { "by name", kAdmin, byName("carol"), OK, 3, { kAdminName, kUserName, "" } },
        { "the uuid wins over the name", kAdmin, userEntry("carol", "", false, 0x22), OK, 3, { kAdminName, "carol", "" } },
        { "a damaged count is taken as four", kAdmin, byName("dave"), OK, 9, { kAdminName, kUserName, "carol" } },
        { "an administrator", kAdmin, byUUID(0x11), BA, 3, {} },
        { "an unknown user", kAdmin, byName("zoe"), NF, 3, {} },
        { "neither uuid nor name", kAdmin, byName(""), BA, 3, {} },
        { "non-administrator", kUser, byName("carol"), NP, 3, {} },
        { "root alone", kRoot, byName("carol"), NP, 3, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With a count of 3, dave still lies in slot 3 beyond the counted users. The delete must
        // clear that slot as well as the one it frees, as the zero checks at the end require.
        QSXData data = fourUsers(c.storedUsers);
        ASSERT_NO_FATAL_FAILURE(seed(data));
        if (sendChecked(caller(c.who), kQSXUserDelete, c.entry, c.expect) != OK)
            continue;
        const QSXData stored = storedData();
        // A count above the table size is taken as four, so 9 leaves 3 users, and a valid count of
        // 3 leaves 2. In the second case the third remaining name is not read.
        const int left = c.storedUsers > 4 ? 3 : c.storedUsers - 1;
        EXPECT_EQ(stored.numberOfUsers, left);
        for (int i = 0; i < left; ++i)
            EXPECT_STREQ(stored.users[i].name, c.remaining[i]) << i;
        for (int i = left; i < 4; ++i)
            EXPECT_EQ(bytesOf(stored.users[i]), Bytes(sizeof(User), 0)) << "slot " << i << " is left zero";
    }
}

// --- single values ---

TEST_F(QSXClientVolumesUsersKeepvaultsTest, ValueGetAnswersEachFieldFromTheRecordAsked)
{
    QSXData data = seededData();
    data.bootHow = 2;
    data.howManyTimes = 7;
    data.ardInfoField = 3;
    data.dontBadgeFrozenPartitions = 1;
    data.hideThawedIcon = 1;
    data.restartInsteadOfLogoff = 1;
    data.createUserKVOnFirstRun = 1;
    // Both Keepvault sizes need more than 16 bits. Cut to 16 bits, 70000 would come back as 4464
    // and 0x12345 as 0x2345, so a narrowed value shows.
    data.sizeOfUserKV = 70000;
    data.createKVOnFirstRun = 1;
    data.globalKVSize = 0x12345;
    data.policyInUse = 1;
    data.policyChanged = 1;
    data.rebootNeededInFrozenState = 1;
    data.mapUsersOnFirstRun = 1;
    data.lockoutUser = 1;
    data.policyEnforced = 1;
    data.skipRestartWarning = 1;
    ASSERT_NO_FATAL_FAILURE(seed(data));
    staticCopy().howManyTimes = 42; // the static copy keeps this start's values

    struct Case {
        std::uint64_t id;
        IOReturn expect;
        std::uint64_t stored;
    };
    // Id 11 answers 0 because hideFrozenIcon is the one flag not set above, which tells it apart
    // from its neighbours. The last id is 2^32 + 3: cut to 32 bits it would be id 3 and answer 7
    // where a refusal is expected.
    const Case cases[] = {
        { 1, OK, 12 }, { 2, OK, 2 }, { 3, OK, 7 }, { 8, OK, 3 }, { 9, OK, 1 }, { 10, OK, 1 }, { 11, OK, 0 },
        { 12, OK, 1 }, { 13, OK, 1 }, { 14, OK, 70000 }, { 15, OK, 1 }, { 16, OK, 0x12345 }, { 17, OK, 1 },
        { 18, OK, 1 }, { 19, OK, 1 }, { 20, OK, 1 }, { 21, OK, 1 }, { 23, OK, 1 }, { 24, OK, 1 },
        { 0, BA, 0 }, { 4, BA, 0 }, { 7, BA, 0 }, { 22, BA, 0 }, { 25, BA, 0 }, { 1ull << 32 | 3, BA, 0 },
    };
    Connection* connection = caller(kUnauth);
    for (const Case& c : cases) {
        SCOPED_TRACE("id " + std::to_string(c.id));
        const CallResult result = call(connection, kQSXPDBGetValue, { { c.id }, {}, 1, 0 });
        EXPECT_EQ(result.status, c.expect);
        // A refused read still returns its one scalar, and that scalar must be 0. The size is
        // asserted first because the next line indexes into the result.
        ASSERT_EQ(result.scalarsOut.size(), 1u);
        EXPECT_EQ(result.scalarsOut[0], c.stored);
    }
    // The same id 3 gives 7 through the other selector and 42 here, which shows that the two
    // selectors read different records.
    const CallResult fromStatic = call(connection, kQSXPDBGetStatus, { { 3 }, {}, 1, 0 });
    EXPECT_EQ(fromStatic.status, OK);
    ASSERT_EQ(fromStatic.scalarsOut.size(), 1u);
    EXPECT_EQ(fromStatic.scalarsOut[0], 42u);
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, ValueSetFollowsTheRuleOfEachId)
{
    using Field = std::uint64_t (*)(const QSXData&);
    const Field howManyTimes = [](const QSXData& d) -> std::uint64_t { return d.howManyTimes; };
    const Field ardInfoField = [](const QSXData& d) -> std::uint64_t { return d.ardInfoField; };
    const Field hideFrozenIcon = [](const QSXData& d) -> std::uint64_t { return d.hideFrozenIcon; };
    const Field createKV = [](const QSXData& d) -> std::uint64_t { return d.createKVOnFirstRun; };
    // Packs the three policy flags into decimal digits so that one number checks them together:
    // 111 is all set, 110 is in use and enforced but not changed, and 0 is all clear.
    const Field policy = [](const QSXData& d) -> std::uint64_t {
        return d.policyInUse * 100 + d.policyEnforced * 10 + d.policyChanged;
    };
    const Field rebootNeeded = [](const QSXData& d) -> std::uint64_t { return d.rebootNeededInFrozenState; };
    const Field skipWarning = [](const QSXData& d) -> std::uint64_t { return d.skipRestartWarning; };
    // Refused rows carry a null field, which is never called because the loop moves on first. A
    // row that expects OK must name a field.
    struct Case {
        const char* what;
        Caller who;
        std::uint64_t id;
        std::uint64_t value;
        bool policyInUse;    // stored before, with enforced and changed set alike
        std::uint32_t bootHow;
        IOReturn expect;
        Field field;
        std::uint64_t after;
    };
    // The refusals differ by reason: NW for a value that cannot be written in this way or state,
    // NP for a caller without the right, and BA for an unknown id or a value out of range. Setting
    // id 18 with no policy in use is none of these: it succeeds and stores nothing, so the flags
    // read 0.
    const Case cases[] = {
        { "version is read-only", kRoot, 1, 12, false, 0, NW, nullptr, 0 },
        { "boot state has its own selectors", kAdmin, 2, 1, false, 0, NW, nullptr, 0 },
        { "user Keepvault size", kRoot, 14, 5, false, 0, NW, nullptr, 0 },
        { "global Keepvault size", kRoot, 16, 5, false, 0, NW, nullptr, 0 },
        { "lock-out", kRoot, 21, 1, false, 0, NW, nullptr, 0 },
        { "a count of restarts", kAdmin, 3, 42, false, 0, OK, howManyTimes, 42 },
        { "no count of zero", kAdmin, 3, 0, false, 0, BA, nullptr, 0 },
        { "no count above 99", kAdmin, 3, 100, false, 0, BA, nullptr, 0 },
        { "no count hidden in high bits", kAdmin, 3, 1ull << 32 | 5, false, 0, BA, nullptr, 0 },
        { "field four", kUser, 8, 4, false, 0, OK, ardInfoField, 4 },
        { "no field five", kUser, 8, 5, false, 0, BA, nullptr, 0 },
        { "a flag from any value", kAdmin, 11, 7, false, 0, OK, hideFrozenIcon, 1 },
        { "a first-run flag is cleared", kAdmin, 15, 0, false, 0, OK, createKV, 0 },
        { "a first-run flag is never set", kAdmin, 15, 1, false, 0, BA, nullptr, 0 },
        { "clear-only id 13", kAdmin, 13, 1, false, 0, BA, nullptr, 0 },
        { "policy in use: root only", kAdmin, 17, 0, true, 0, NP, nullptr, 0 },
        { "policy off clears its flags", kRoot, 17, 0, true, 0, OK, policy, 0 },
        { "policy on keeps its flags", kRoot, 17, 1, true, 0, OK, policy, 111 },
        { "policy changed needs a policy", kAdmin, 18, 1, false, 0, OK, policy, 0 },
        { "policy changed with a policy", kAdmin, 18, 0, true, 0, OK, policy, 110 },
        { "reboot needed: root only", kAdmin, 19, 1, false, 2, NP, nullptr, 0 },
        { "reboot needed only when thawed", kRoot, 19, 1, false, 0, NW, nullptr, 0 },
        { "reboot needed while thawed", kRoot, 19, 1, false, 2, OK, rebootNeeded, 1 },
        { "enforced needs a policy", kRoot, 23, 1, false, 0, NW, nullptr, 0 },
        { "enforced: root only", kUser, 23, 0, true, 0, NP, nullptr, 0 },
        { "skip the warning: root only", kAdmin, 24, 1, false, 0, NP, nullptr, 0 },
        { "skip the warning", kRoot, 24, 1, false, 0, OK, skipWarning, 1 },
        { "unauthenticated", kUnauth, 9, 1, false, 0, NP, nullptr, 0 },
        { "a reserved id", kRoot, 22, 1, false, 0, BA, nullptr, 0 },
        { "id 4", kRoot, 4, 1, false, 0, BA, nullptr, 0 },
        { "id 25", kRoot, 25, 1, false, 0, BA, nullptr, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData data = seededData();
        // Starts set so that clearing id 15 is a visible change from 1 to 0, and so that a refused
        // attempt to set it has something to preserve.
        data.createKVOnFirstRun = 1;
        data.globalKVSize = 100;
        data.bootHow = c.bootHow;
        data.policyInUse = data.policyEnforced = data.policyChanged = c.policyInUse ? 1 : 0;
        ASSERT_NO_FATAL_FAILURE(seed(data));
        // The properties start as one present and one missing, whatever the record says. A refusal
        // has to keep exactly this state, while a successful set has to bring both into line with
        // the record.
        driver()->setProperty(kQSXCloudProperty, true);
        driver()->removeProperty(kQSXCloudEnforcedProperty);
        if (callChecked(caller(c.who), kQSXPDBSetValue, { { c.id, c.value }, {}, 0, 0 }, c.expect) != OK) {
            EXPECT_EQ(boolProperty(kQSXCloudProperty), std::optional<bool>(true));
            EXPECT_FALSE(hasProperty(kQSXCloudEnforcedProperty)) << "a refused set leaves the properties";
            continue;
        }
        const QSXData stored = storedData();
        EXPECT_EQ(c.field(stored), c.after);
        // The remote-management properties follow the stored record after any set.
        if (stored.policyInUse) {
            EXPECT_EQ(boolProperty(kQSXCloudProperty), std::optional<bool>(true));
            EXPECT_EQ(boolProperty(kQSXCloudEnforcedProperty), std::optional<bool>(stored.policyEnforced != 0));
        } else {
            // Even a set that has nothing to do with the policy ends here. Storing 42 restarts
            // with no policy in use must remove the property that was put there by hand before the
            // call.
            EXPECT_FALSE(hasProperty(kQSXCloudProperty));
            EXPECT_FALSE(hasProperty(kQSXCloudEnforcedProperty));
        }
    }
}

// --- Keepvaults ---

TEST(QSXKeepvaultName, OnlyOnePlainPrintableComponentIsUsable)
{
    struct Case {
        std::string bytes; // the 32-byte field, padded with zeros
        bool usable;
    };
    // This check looks at the characters only. A name that fills all 32 bytes and the name
    // KEEPVAULT pass here, though adding a user Keepvault with either is refused by the cases
    // further down. The last row gives its length of 5 explicitly, since the string would
    // otherwise end at the zero and lose the bytes after it that make the name unusable.
    const Case cases[] = {
        { "alice", true },
        { kFullName, true },
        { "KEEPVAULT", true },
        { "", false },
        { ".hidden", false },
        { "..", false },
        { "a/b", false },
        { "tab\tname", false },
        { std::string("\x1f") + "x", false },
        { std::string("ab\0cd", 5), false },
    };
    for (const Case& c : cases) {
        // The zeroed field pads short names, and the copy stops at 32 bytes, so a full name is
        // passed without a terminator.
        char field[32] = {};
        std::memcpy(field, c.bytes.data(), std::min(c.bytes.size(), sizeof(field)));
        EXPECT_EQ(qsxIsUsableKeepvaultName(field), c.usable) << c.bytes;
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, KeepvaultListPutsTheGlobalOneFirstAndPacksTheRest)
{
    for (const bool global : { false, true }) {
        SCOPED_TRACE(global ? "with the global Keepvault" : "without the global Keepvault");
        QSXData data = seededData();
        data.hasGlbKeepvault = global ? 1 : 0;
        data.globalKVSize = global ? 5000 : 0;
        ASSERT_NO_FATAL_FAILURE(seed(data));
        Connection* admin = caller(kAdmin);
        for (const char* name : { "alice", "bob", "carol" })
            ASSERT_EQ(send(admin, kQSXKeepvaultAdd, keepvault(name, 100)), OK);
        // Deleting alice leaves a hole in front of bob and carol. Unlike the volume list, this one
        // must close the hole, so bob has to come directly after the global Keepvault or first of
        // all.
        ASSERT_EQ(send(admin, kQSXKeepvaultDelete, keepvault("alice", 0)), OK);

        QSXKeepvaultList list {};
        ASSERT_EQ(receive(admin, kQSXKeepvaultsGet, &list), OK);
        // The global Keepvault takes index 0 when there is one and moves the user ones up by one.
        // The expected count is then 3, and 2 without it.
        const std::uint32_t first = global ? 1 : 0;
        EXPECT_EQ(list.header.version, 12);
        EXPECT_EQ(list.header.count, first + 2);
        if (global) {
            EXPECT_STREQ(list.entries[0].name, "KEEPVAULT");
            EXPECT_EQ(list.entries[0].isGlobal, 1);
            EXPECT_EQ(list.entries[0].sizeInMB, 5000u);
        }
        EXPECT_STREQ(list.entries[first].name, "bob");
        EXPECT_STREQ(list.entries[first + 1].name, "carol");
        EXPECT_EQ(list.entries[first + 1].isGlobal, 0);
        EXPECT_EQ(list.entries[first + 1].sizeInMB, 100u);
        // The entry after the last one listed must be zero, so the closed hole leaves no copy of a
        // name at the end.
        EXPECT_EQ(bytesOf(list.entries[first + 2]), Bytes(40, 0));
    }
}

TEST_F(QSXClientVolumesUsersKeepvaultsTest, KeepvaultChangesCheckNameSizeAndTable)
{
    enum Stored { kTwo, kFull }; // two user Keepvaults ("bob", "carol") and a global one; or 32 user ones
    struct Case {
        const char* what;
        Caller who;
        std::uint32_t selector;
        QSXKeepvaultEntry entry;
        Stored stored;
        IOReturn expect;
    };
    // 120000 is the largest size accepted and 120001 the first refused. The global Keepvault does
    // not use one of the 32 user entries, so it can be added to a full table where a 33rd user
    // Keepvault gets NS. A global entry must be named KEEPVAULT, and no user entry may be.
    const Case cases[] = {
        { "add a user Keepvault", kUser, kQSXKeepvaultAdd, keepvault("dave", 120000), kTwo, OK },
        { "add one named KEEPVAULT", kAdmin, kQSXKeepvaultAdd, keepvault("KEEPVAULT", 10), kTwo, BA },
        { "a global one named otherwise", kAdmin, kQSXKeepvaultAdd, keepvault("dave", 10, true), kTwo, BA },
        { "size 0", kAdmin, kQSXKeepvaultAdd, keepvault("dave", 0), kTwo, BA },
        { "size 120001", kAdmin, kQSXKeepvaultAdd, keepvault("dave", 120001), kTwo, BA },
        { "a name taken", kAdmin, kQSXKeepvaultAdd, keepvault("bob", 10), kTwo, BA },
        { "add the global one", kAdmin, kQSXKeepvaultAdd, keepvault("KEEPVAULT", 800, true), kFull, OK },
        { "a second global one", kAdmin, kQSXKeepvaultAdd, keepvault("KEEPVAULT", 10, true), kTwo, BA },
        { "the 33rd", kAdmin, kQSXKeepvaultAdd, keepvault("dave", 10), kFull, NS },
        { "a leading dot", kAdmin, kQSXKeepvaultAdd, keepvault("..", 10), kTwo, BA },
        { "a slash", kAdmin, kQSXKeepvaultAdd, keepvault("../../etc", 10), kTwo, BA },
        { "a path", kAdmin, kQSXKeepvaultAdd, keepvault("a/b", 10), kTwo, BA },
        { "a control character", kAdmin, kQSXKeepvaultAdd, keepvault("line\nbreak", 10), kTwo, BA },
        { "a name with no room for its end", kAdmin, kQSXKeepvaultAdd, keepvault(kFullName, 10), kTwo, BA },
        { "an empty name", kAdmin, kQSXKeepvaultAdd, keepvault("", 10), kTwo, BA },
        { "root alone", kRoot, kQSXKeepvaultAdd, keepvault("dave", 10), kTwo, NP },
        { "unauthenticated", kUnauth, kQSXKeepvaultAdd, keepvault("dave", 10), kTwo, NP },
        { "resize a user Keepvault", kAdmin, kQSXKeepvaultResize, keepvault("carol", 300), kTwo, OK },
        { "resize the global one", kAdmin, kQSXKeepvaultResize, keepvault("KEEPVAULT", 300, true), kTwo, OK },
        { "resize one not there", kAdmin, kQSXKeepvaultResize, keepvault("dave", 300), kTwo, NF },
        { "resize to size 0", kAdmin, kQSXKeepvaultResize, keepvault("carol", 0), kTwo, BA },
        { "resize as root alone", kRoot, kQSXKeepvaultResize, keepvault("carol", 300), kTwo, NP },
        { "delete a user Keepvault", kAdmin, kQSXKeepvaultDelete, keepvault("bob", 0), kTwo, OK },
        { "delete the global one", kAdmin, kQSXKeepvaultDelete, keepvault("KEEPVAULT", 0, true), kTwo, OK },
        { "delete one not there", kAdmin, kQSXKeepvaultDelete, keepvault("dave", 0), kTwo, NF },
        { "delete a global one not there", kAdmin, kQSXKeepvaultDelete, keepvault("KEEPVAULT", 0, true), kFull, NF },
        { "delete a path", kAdmin, kQSXKeepvaultDelete, keepvault("x/bob", 0), kTwo, BA },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXData data = seededData();
        if (c.stored == kTwo) {
            data.hasGlbKeepvault = 1;
            data.globalKVSize = 2000;
            // The two Keepvaults stand at entries 1 and 3 with free ones around them. An add must
            // therefore fill entry 0 and not append, and a delete or resize must search past the
            // gaps.
            setName(data.userKeepvault[1].name, 32, "bob");
            data.userKeepvault[1].sizeInMB = 100;
            setName(data.userKeepvault[3].name, 32, "carol");
            data.userKeepvault[3].sizeInMB = 200;
        } else {
            for (int i = 0; i < kQSXMaxKeepvaults; ++i) {
                setName(data.userKeepvault[i].name, 32, "user" + std::to_string(i));
                data.userKeepvault[i].sizeInMB = 10;
            }
        }
        ASSERT_NO_FATAL_FAILURE(seed(data));
        if (sendChecked(caller(c.who), c.selector, c.entry, c.expect) != OK)
            continue;

        const QSXData stored = storedData();
        // The expectation starts as the seeded record and receives just the change the call should
        // make, so any other difference in the Keepvault fields shows up as an error.
        QSXData expected = data;
        if (c.entry.isGlobal) {
            // Adding and resizing the global Keepvault end alike, with the flag at 1 and the size
            // sent, and deleting it clears both the flag and the size.
            expected.hasGlbKeepvault = c.selector == kQSXKeepvaultDelete ? 0 : 1;
            expected.globalKVSize = c.selector == kQSXKeepvaultDelete ? 0 : c.entry.sizeInMB;
        } else if (c.selector == kQSXKeepvaultAdd) {
            std::memcpy(expected.userKeepvault[0].name, c.entry.name, 32); // the first free entry
            expected.userKeepvault[0].sizeInMB = c.entry.sizeInMB;
        } else {
            // Tells apart only bob and carol, the two user Keepvaults that accepted deletes and
            // resizes name. A new such row with another name needs its own slot here.
            const int slot = std::string(c.entry.name) == "bob" ? 1 : 3;
            if (c.selector == kQSXKeepvaultDelete)
                expected.userKeepvault[slot] = {};
            else
                expected.userKeepvault[slot].sizeInMB = c.entry.sizeInMB;
        }
        EXPECT_EQ(stored.hasGlbKeepvault, expected.hasGlbKeepvault);
        EXPECT_EQ(stored.globalKVSize, expected.globalKVSize);
        // The whole table is compared, so an entry that moved, or one changed beside the named
        // one, fails as well.
        EXPECT_EQ(bytesOf(stored.userKeepvault), bytesOf(expected.userKeepvault));
    }
}

} // namespace
