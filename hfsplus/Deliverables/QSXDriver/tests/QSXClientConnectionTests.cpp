// The user client's connection on a booted master: authentication, the exclusive open, closing and
// dying connections, the method table's argument checks and who may call which selector.
#include "QSXClientTestSupport.h"
#include "QSXDriverConstants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace qsx::driver::testing;

namespace {

Bytes hexBytes(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

class QSXClientConnectionTest : public QSXClientTest {
protected:
    void SetUp() override
    {
        QSXClientTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(boot());
    }
};

// --- authentication ---

TEST(QSXPasswordHash, DerivationMatchesPublishedPBKDF2HMACSHA1)
{
    struct Case {
        std::string password; // the field's bytes before the first NUL
        Bytes salt;
        std::string hash;     // PBKDF2-HMAC-SHA1, 75187 rounds, 32 bytes, from an independent implementation
    };
    const Case cases[] = {
        { "correct horse", hexBytes("0102030405060708"), "9a35cfd5a2121ab4ecf80560a4e192bb69b5d892824c1d19ad5b0cb7e2fe515e" },
        { "", hexBytes("0000000000000000"), "b7a24d18692d24a2518204f99c94ebfbddc28f2857ba29990645b64c2e281c5d" },
        // 128 bytes without a terminator: a key longer than the HMAC block is hashed first.
        { std::string(128, 'x'), hexBytes("73616c7473616c74"), "cb5bab589f43ec846762b5e95ff414c786cc47ec1737e7f28b7bf8217e5ab5f3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.substr(0, 16));
        char field[160] = {};
        std::memcpy(field, c.password.data(), c.password.size());
        // Bytes past the first NUL, or past 128, are not the password.
        if (c.password.size() < 128)
            std::memcpy(field + c.password.size() + 1, "tail", 4);
        else
            std::memcpy(field + 128, "tail", 4);
        std::uint8_t hash[32] = {};
        ASSERT_TRUE(qsxDerivePasswordHash(field, sizeof(field), c.salt.data(), hash));
        EXPECT_EQ(Bytes(hash, hash + 32), hexBytes(c.hash));
    }
}

TEST_F(QSXClientConnectionTest, AuthenticationFindsTheUserAndChecksEachPasswordType)
{
    QSXData data = seededData();
    data.users[2] = md5User("carol", "an old password of forty characters long", false, 0x33);
    data.users[3] = pbkdf2User(kFullName, "long", true, 0x44);
    data.numberOfUsers = 4;
    seed(data);

    struct Case {
        std::string name, password;
        IOReturn status;
        std::uint64_t isAdmin;
    };
    const Case cases[] = {
        { kAdminName, kAdminPassword, OK, 1 },
        { kUserName, kUserPassword, OK, 0 },
        { kAdminName, "wrong", NP, 0 },
        { kAdminName, kUserPassword, NP, 0 },
        { "ALICE", kAdminPassword, NP, 0 },
        { "nobody", kAdminPassword, NP, 0 },
        { "", "", NP, 0 },
        // " MD5" entries hash the password cut at 32 bytes.
        { "carol", "an old password of forty characters long", OK, 0 },
        { "carol", "an old password of forty charact", OK, 0 },
        { "carol", "an old password of forty charac", NP, 0 },
        // A name that fills the field matches the same 32 bytes, and only them.
        { kFullName, "long", OK, 1 },
        { kFullName.substr(0, 31), "long", NP, 0 },
    };
    Connection* connection = openConnection(false);
    ASSERT_NE(connection, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.password);
        // Every case starts authenticated, so a failure shows that it also took that away.
        ASSERT_EQ(authenticate(connection, kAdminName, kAdminPassword), OK);
        std::uint64_t isAdmin = 99;
        EXPECT_EQ(authenticate(connection, c.name, c.password, &isAdmin), c.status);
        EXPECT_EQ(isAdmin, c.isAdmin);
        EXPECT_EQ(connection->client->isAuthenticated(), c.status == OK);
    }
}

TEST_F(QSXClientConnectionTest, WronglySizedRequestIsRefusedAndEndsAnEarlierAuthentication)
{
    Connection* connection = openConnection(false, kAdminName, kAdminPassword);
    ASSERT_NE(connection, nullptr);
    const Bytes request = bytesOf(authRequest(kAdminName, kAdminPassword));
    for (size_t size : { size_t(159), size_t(161), size_t(0) }) {
        SCOPED_TRACE(size);
        ASSERT_EQ(authenticate(connection, kAdminName, kAdminPassword), OK);
        Bytes sent = request;
        sent.resize(size, 0);
        EXPECT_EQ(call(connection, kQSXClientAuthenticate, { {}, sent, 1, 0 }).status, BA);
        EXPECT_FALSE(connection->client->isAuthenticated());
    }
    // Without room for the answer the base refuses the call before the method runs.
    EXPECT_EQ(call(connection, kQSXClientAuthenticate, { {}, request, 0, 0 }).status, BA);
}

TEST_F(QSXClientConnectionTest, WithoutUsersEveryoneAuthenticatesAsAdministrator)
{
    QSXData data = freshData();
    closeAll();
    shutdown();
    ASSERT_NO_FATAL_FAILURE(boot(data));
    for (const auto& [name, password] : { std::pair<std::string, std::string> { "anyone", "anything" }, { "", "" } }) {
        Connection* connection = openConnection(false);
        std::uint64_t isAdmin = 0;
        EXPECT_EQ(authenticate(connection, name, password, &isAdmin), OK);
        EXPECT_EQ(isAdmin, 1u);
        EXPECT_TRUE(connection->client->isAuthenticated());
        closeConnection(connection);
    }
}

TEST_F(QSXClientConnectionTest, DamagedUserTableIsReadNoFurtherThanFourEntries)
{
    QSXData data = seededData();
    data.users[2] = pbkdf2User("dave", "dave's", false, 0x33);
    std::memcpy(data.users[2].password.type, "ABCD", 4); // a tag nobody knows
    data.users[3] = pbkdf2User("erin", "erin's", true, 0x44);
    data.numberOfUsers = 9;
    seed(data);
    Connection* connection = openConnection(false);
    std::uint64_t isAdmin = 0;
    EXPECT_EQ(authenticate(connection, "erin", "erin's", &isAdmin), OK);
    EXPECT_EQ(isAdmin, 1u);
    EXPECT_EQ(authenticate(connection, "dave", "dave's"), NP);
    // What lies after the table (the remote-management fields) is never taken for a user.
    EXPECT_EQ(authenticate(connection, "", ""), NP);
}

TEST_F(QSXClientConnectionTest, AuthenticationLastsOnlyAsLongAsItsConnection)
{
    Connection* first = openConnection(false, kAdminName, kAdminPassword);
    ASSERT_TRUE(first->client->isAuthenticated());
    EXPECT_EQ(call(first, kQSXScheduleDeleteAll, {}).status, OK);
    closeConnection(first);
    Connection* second = openConnection(false);
    EXPECT_FALSE(second->client->isAuthenticated());
    EXPECT_EQ(call(second, kQSXScheduleDeleteAll, {}).status, NP);
}

// --- open, close, death ---

TEST_F(QSXClientConnectionTest, OneConnectionAtATimeHoldsTheDriverOpen)
{
    Connection* first = openConnection(true);
    Connection* second = connect(true);
    EXPECT_EQ(call(second, kQSXOpenUserClient, {}).status, EX);
    EXPECT_EQ(call(second, kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 }).status, NO);
    EXPECT_EQ(authenticate(second, kAdminName, kAdminPassword), NO);
    EXPECT_FALSE(second->client->isAuthenticated());
    // Its close does not take the open from the first.
    EXPECT_EQ(call(second, kQSXCloseUserClient, {}).status, OK);
    EXPECT_TRUE(driver()->isOpen(first->client));
    // The same connection may open again.
    EXPECT_EQ(call(first, kQSXOpenUserClient, {}).status, OK);

    EXPECT_EQ(call(first, kQSXCloseUserClient, {}).status, OK);
    EXPECT_FALSE(driver()->isOpen());
    EXPECT_EQ(call(first, kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 }).status, NO);
    EXPECT_EQ(call(second, kQSXOpenUserClient, {}).status, OK);
    EXPECT_EQ(call(second, kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 }).status, OK);
}

// A connection that is neither root nor a product user's can read and guess, nothing more, so it
// must not keep the driver from those who can do more for as long as its process lives: root takes
// the open from it at once, anyone else once it has held it for the hold it is granted. Root and a
// product user keep what they hold.
TEST_F(QSXClientConnectionTest, OnlyRootAndProductUsersKeepTheOpenAgainstOthers)
{
    enum Holder { kUnauthenticated, kWrongPassword, kRootHolder, kProductUser };
    struct Case {
        const char* what;
        Holder holder;
        bool openerIsRoot;
        IOReturn atOnce;    // the opener's first try
        IOReturn afterHold; // its try once the holder held the open for the granted hold
    };
    const Case cases[] = {
        { "root takes it from a connection that did not authenticate", kUnauthenticated, true, OK, OK },
        { "a refused password is no authentication", kWrongPassword, true, OK, OK },
        { "another user waits out the hold", kUnauthenticated, false, EX, OK },
        { "root keeps it from root", kRootHolder, true, EX, EX },
        { "a product user keeps it from root", kProductUser, true, EX, EX },
        { "a product user keeps it from another user", kProductUser, false, EX, EX },
    };
    const CallFrame status { { kQSXStatusQueryFreezeState }, {}, 1, 0 };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection* holder = c.holder == kRootHolder ? openConnection(true)
            : c.holder == kProductUser                ? openConnection(false, kUserName, kUserPassword)
                                                      : openConnection(false);
        if (c.holder == kWrongPassword)
            EXPECT_EQ(authenticate(holder, kUserName, "guess"), NP);
        Connection* opener = connect(c.openerIsRoot);
        IOReturn opened = call(opener, kQSXOpenUserClient, {}).status;
        EXPECT_EQ(opened, c.atOnce);
        if (opened != OK) {
            m_clock.advance(com_tessaril_driver_QSXClient::kUnauthenticatedHoldNanos);
            opened = call(opener, kQSXOpenUserClient, {}).status;
            EXPECT_EQ(opened, c.afterHold);
        }
        if (opened == OK) {
            EXPECT_TRUE(driver()->isOpen(opener->client));
            EXPECT_EQ(call(holder, kQSXStatus, status).status, NO) << "the holder still reaches the driver";
            EXPECT_EQ(authenticate(holder, kUserName, kUserPassword), NO);
            EXPECT_EQ(call(opener, kQSXStatus, status).status, OK);
        } else {
            EXPECT_TRUE(driver()->isOpen(holder->client));
            EXPECT_EQ(call(holder, kQSXStatus, status).status, OK);
        }
        closeAll();
    }
    // Opening again does not renew a hold.
    Connection* holder = openConnection(false);
    m_clock.advance(com_tessaril_driver_QSXClient::kUnauthenticatedHoldNanos);
    EXPECT_EQ(call(holder, kQSXOpenUserClient, {}).status, OK);
    EXPECT_EQ(call(connect(false), kQSXOpenUserClient, {}).status, OK);
}

// Password guesses of one user are spaced as quiescord spaces them: free at first, then a second,
// then doubling. A guess that comes too soon is refused at once, without a look at the password, so
// that no caller waits holding the driver; another user guesses on meanwhile.
TEST_F(QSXClientConnectionTest, PasswordGuessesAreSpacedPerUserWithoutHoldingTheDriver)
{
    using Throttle = qsx::ProductPasswordThrottle;
    constexpr std::uint64_t kSecond = 1'000'000'000;
    constexpr IOReturn NPERM = kIOReturnNotPermitted;
    auto guess = [this](uid_t uid, const char* password) {
        Connection* connection = connectAs(uid);
        EXPECT_EQ(call(connection, kQSXOpenUserClient, {}).status, OK) << "the driver was left held";
        const IOReturn answer = authenticate(connection, kAdminName, password);
        closeConnection(connection);
        return answer;
    };
    for (unsigned i = 0; i < Throttle::kFreeFailures; ++i)
        EXPECT_EQ(guess(kNonRootUid, "guess"), NP) << i;
    EXPECT_EQ(guess(kNonRootUid, kAdminPassword), NPERM) << "even the right password waits its turn";
    EXPECT_EQ(guess(kNonRootUid + 1, kAdminPassword), OK) << "another user is not held up";
    EXPECT_EQ(driver()->passwordThrottle().failures(kNonRootUid), Throttle::kFreeFailures) << "a refusal is no guess";

    m_clock.advance(kSecond);
    EXPECT_EQ(guess(kNonRootUid, "guess"), NP);
    m_clock.advance(kSecond);
    EXPECT_EQ(guess(kNonRootUid, kAdminPassword), NPERM) << "the spacing doubled to two seconds";
    m_clock.advance(kSecond);
    EXPECT_EQ(guess(kNonRootUid, kAdminPassword), OK);
    // A match clears the count.
    for (unsigned i = 0; i < Throttle::kFreeFailures; ++i)
        EXPECT_EQ(guess(kNonRootUid, "guess"), NP) << i;
}

TEST_F(QSXClientConnectionTest, ClosedOrDeadConnectionGivesTheDriverBack)
{
    struct Case {
        const char* name;
        std::function<IOReturn(Connection*)> end;
    };
    const Case cases[] = {
        { "closed", [this](Connection* c) { return closeConnection(c); } },
        { "died", [this](Connection* c) { return connectionDied(c); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection* holder = openConnection(true, kAdminName, kAdminPassword);
        ASSERT_TRUE(driver()->isOpen(holder->client));
        EXPECT_EQ(c.end(holder), OK);
        EXPECT_FALSE(driver()->isOpen());
        EXPECT_EQ(holder->client->getProvider(), nullptr);
        EXPECT_FALSE(holder->client->isPrivileged());
        EXPECT_FALSE(holder->client->isAuthenticated());
        // A call that still reaches the ended connection finds no driver.
        EXPECT_EQ(call(holder, kQSXOpenUserClient, {}).status, kIOReturnNotAttached);
        EXPECT_EQ(call(holder, kQSXScheduleDeleteAll, {}).status, kIOReturnNotAttached);

        Connection* next = connect(false);
        EXPECT_EQ(call(next, kQSXOpenUserClient, {}).status, OK);
        closeConnection(next);
    }
}

TEST_F(QSXClientConnectionTest, PrivilegeIsTheOwningTasksEffectiveUser)
{
    Connection* root = connect(true);
    Connection* user = connect(false);
    EXPECT_TRUE(root->client->isPrivileged());
    EXPECT_FALSE(user->client->isPrivileged());
    // A task whose real uid is root but whose effective uid is not holds no privilege.
    task* setuidDropped = makeTask(kNonRootUid);
    setuidDropped->uid = 0;
    IOUserClient* made = nullptr;
    ASSERT_EQ(driver()->newUserClient(setuidDropped, setuidDropped, 0, nullptr, &made), OK);
    auto* client = OSDynamicCast(com_tessaril_driver_QSXClient, made);
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->isPrivileged());
    client->clientClose();
    client->release();
}

// --- argument checks ---

struct SelectorFrame {
    std::uint32_t selector;
    CallFrame frame; // a well-formed call
    bool opener;     // answered only for the connection that holds the driver open
    int variant = 0; // a selector whose rule depends on what it is asked has more than one
};

// The record the matrix starts each cell from: the default users, a volume and a user's Keepvault.
QSXData matrixData()
{
    QSXData data = seededData();
    setName(data.volume[0].bsd_name, sizeof(data.volume[0].bsd_name), "disk0s2");
    setName(data.volume[0].apple_name, sizeof(data.volume[0].apple_name), "Macintosh HD");
    data.volume[0].isFrozen = 1;
    fillUUID(data.volume[0].uuid, 0x0D);
    setName(data.userKeepvault[0].name, 32, kUserName);
    data.userKeepvault[0].sizeInMB = 500;
    return data;
}

QSXUserEntry userEntry(const std::string& name, std::uint8_t uuidSeed, bool isAdmin, const std::string& password)
{
    QSXUserEntry entry {};
    entry.isAdmin = isAdmin ? 1 : 0;
    fillUUID(entry.uuid, uuidSeed);
    setName(entry.name, sizeof(entry.name), name);
    setName(entry.password, sizeof(entry.password), password);
    return entry;
}

QSXKeepvaultEntry keepvaultEntry(const std::string& name, std::uint32_t sizeInMB)
{
    QSXKeepvaultEntry entry {};
    entry.sizeInMB = sizeInMB;
    setName(entry.name, sizeof(entry.name), name);
    return entry;
}

// A well-formed call of each selector of this table, as the client library shapes it.
std::vector<SelectorFrame> wellFormedFrames()
{
    QSXScheduleItem added = scheduleItem("added", 0x61);
    QSXScheduleItem edited = scheduleItem("nightly", 0x51);
    edited.warningMinutes = 30;
    QSXScheduleItem deleted {};
    fillUUID(deleted.uuid, 0x52);
    QSXSchedule block = seededSchedules();
    block.schedules[0].warningMinutes = 45;
    QSXMaintenance window {};
    window.start = kClientTestNow + 3600;
    window.end = kClientTestNow + 7200;
    window.dayOfWeek = 0x02;
    window.startHour = 2;
    window.endHour = 4;
    QSXData record = seededData();
    for (User& user : record.users)
        std::memset(&user.password, 0, sizeof(user.password));
    record.hideThawedIcon = 1;
    QSXVolumeEntry volume {};
    setName(volume.bsd_name, sizeof(volume.bsd_name), "disk0s2");
    // The stored form of each default user, as a client hands it over whole.
    QSXUserList users {};
    users.header = { kQSXDataVersion, kQSXDataVersion, 2 };
    const QSXData seeded = seededData();
    for (int i = 0; i < 2; ++i) {
        users.entries[i].isAdmin = seeded.users[i].isAdmin;
        std::memcpy(users.entries[i].uuid, seeded.users[i].uuid, 16);
        std::memcpy(users.entries[i].name, seeded.users[i].name, 32);
        std::memcpy(users.entries[i].password, &seeded.users[i].password, sizeof(QSXPassword));
    }
    return {
        { kQSXOpenUserClient, {}, false },
        { kQSXCloseUserClient, {}, false },
        { kQSXReserved2, {}, false },
        { kQSXReserved12, {}, false },
        { kQSXStatus, { { kQSXStatusQueryFreezeState }, {}, 1, 0 }, true },
        { kQSXScheduleRead, { {}, {}, 0, sizeof(QSXSchedule) }, true },
        { kQSXScheduleWrite, { {}, bytesOf(block), 0, 0 }, true },
        { kQSXClientPDBRead, { {}, {}, 0, sizeof(QSXData) }, true },
        { kQSXClientPDBStatus, { {}, {}, 0, sizeof(QSXData) }, true },
        { kQSXClientPDBWrite, { {}, bytesOf(record), 0, 0 }, true },
        { kQSXClientAuthenticate, { {}, bytesOf(authRequest(kAdminName, kAdminPassword)), 1, 0 }, true },
        { kQSXSetMaintenance, { {}, bytesOf(window), 0, 0 }, true },
        { kQSXDeactivateAllSchedules, {}, true },
        { kQSXSetRebootForMaintenance, { { 1 }, {}, 0, 0 }, false },
        { kQSXScheduleGet, { { 0 }, {}, 0, sizeof(QSXScheduleItem) }, true },
        { kQSXScheduleAdd, { {}, bytesOf(added), 0, 0 }, true },
        { kQSXScheduleEdit, { {}, bytesOf(edited), 0, 0 }, true },
        { kQSXScheduleDelete, { {}, bytesOf(deleted), 0, 0 }, true },
        { kQSXScheduleDeleteAll, {}, true },
        { kQSXScheduleScriptHasRun, {}, true },
        { kQSXGetMaintenance, { {}, {}, 0, sizeof(QSXMaintenance) }, true },
        { kQSXSetFrozen, {}, true },
        { kQSXSetThawed, { { 3 }, {}, 0, 0 }, true },
        { kQSXVolumesRead, { {}, {}, 0, sizeof(QSXVolumeList) }, true },
        { kQSXVolumesStatus, { {}, {}, 0, sizeof(QSXVolumeList) }, true },
        { kQSXVolumeSetState, { {}, bytesOf(volume), 0, 0 }, true },
        { kQSXUsersGet, { {}, {}, 0, sizeof(QSXUserList) }, true },
        { kQSXUsersReplace, { {}, bytesOf(users), 0, 0 }, true },
        { kQSXUserEdit, { {}, bytesOf(userEntry(kUserName, 0x22, false, "new password")), 0, 0 }, true },
        { kQSXUserAdd, { {}, bytesOf(userEntry("carol", 0x33, false, "carol's")), 0, 0 }, true },
        { kQSXUserDelete, { {}, bytesOf(userEntry(kUserName, 0x22, false, "")), 0, 0 }, true },
        { kQSXPDBGetStatus, { { QSXPDBValueHideThawedIcon }, {}, 1, 0 }, true },
        { kQSXPDBGetValue, { { QSXPDBValueHideThawedIcon }, {}, 1, 0 }, true },
        { kQSXPDBSetValue, { { QSXPDBValueHideThawedIcon, 1 }, {}, 0, 0 }, true },
        { kQSXPDBSetValue, { { QSXPDBValueSkipRestartWarning, 1 }, {}, 0, 0 }, true, 1 },
        { kQSXKeepvaultsGet, { {}, {}, 0, sizeof(QSXKeepvaultList) }, true },
        { kQSXKeepvaultAdd, { {}, bytesOf(keepvaultEntry("carol", 100)), 0, 0 }, true },
        { kQSXKeepvaultResize, { {}, bytesOf(keepvaultEntry(kUserName, 600)), 0, 0 }, true },
        { kQSXKeepvaultDelete, { {}, bytesOf(keepvaultEntry(kUserName, 0)), 0, 0 }, true },
    };
}

// Every way a call can be shaped wrongly: one scalar more or fewer each way, a structure a byte
// longer or shorter (or present where none belongs), room for one byte too many or too few.
std::vector<std::pair<std::string, CallFrame>> misshapen(const CallFrame& good)
{
    std::vector<std::pair<std::string, CallFrame>> frames;
    CallFrame f = good;
    f.scalarsIn.push_back(7);
    frames.emplace_back("one scalar more", f);
    if (!good.scalarsIn.empty()) {
        f = good;
        f.scalarsIn.pop_back();
        frames.emplace_back("one scalar fewer", f);
    }
    f = good;
    ++f.scalarsOutCount;
    frames.emplace_back("room for one more scalar", f);
    if (good.scalarsOutCount > 0) {
        f = good;
        --f.scalarsOutCount;
        frames.emplace_back("room for one scalar fewer", f);
    }
    f = good;
    f.structIn.push_back(0);
    frames.emplace_back("structure one byte longer", f);
    if (!good.structIn.empty()) {
        f = good;
        f.structIn.pop_back();
        frames.emplace_back("structure one byte shorter", f);
    }
    f = good;
    ++f.structOutCapacity;
    frames.emplace_back("room for one more byte", f);
    if (good.structOutCapacity > 0) {
        f = good;
        --f.structOutCapacity;
        frames.emplace_back("room for one byte fewer", f);
    }
    return frames;
}

TEST_F(QSXClientConnectionTest, MisshapenCallsAreRefusedAndChangeNothing)
{
    const Bytes before = dataFileBytes();
    for (const SelectorFrame& s : wellFormedFrames()) {
        if (s.selector == kQSXReserved2 || s.selector == kQSXReserved12)
            continue; // nothing served, whatever the shape: see ReservedAndUnknownSelectorsServeNothing
        for (const auto& [what, frame] : misshapen(s.frame)) {
            SCOPED_TRACE("selector " + std::to_string(s.selector) + ": " + what);
            closeAll();
            // Root and an administrator: nothing but the shape can be wrong.
            Connection* connection = openConnection(true, kAdminName, kAdminPassword);
            EXPECT_EQ(call(connection, s.selector, frame).status, BA);
            if (s.selector == kQSXClientAuthenticate) {
                EXPECT_FALSE(connection->client->isAuthenticated());
            }
        }
    }
    closeAll();
    EXPECT_EQ(dataFileBytes(), before);
}

TEST_F(QSXClientConnectionTest, ReservedAndUnknownSelectorsServeNothing)
{
    const Bytes before = dataFileBytes();
    Connection* connection = openConnection(true, kAdminName, kAdminPassword);
    const CallFrame frames[] = { {}, { { 1 }, {}, 0, 0 }, { {}, Bytes(16, 1), 1, 16 } };
    for (std::uint32_t selector : { std::uint32_t(kQSXReserved2), std::uint32_t(kQSXReserved12), std::uint32_t(kQSXNumberOfMethods), 1000u }) {
        for (const CallFrame& frame : frames) {
            SCOPED_TRACE(selector);
            EXPECT_EQ(call(connection, selector, frame).status, UN);
        }
    }
    // Selector 13 is answered the same way, for any connection, opened or not.
    Connection* other = connect(false);
    EXPECT_EQ(call(other, kQSXSetRebootForMaintenance, { { 1 }, {}, 0, 0 }).status, UN);
    EXPECT_EQ(call(connection, kQSXSetRebootForMaintenance, { { 1 }, {}, 0, 0 }).status, UN);
    EXPECT_EQ(dataFileBytes(), before);
    EXPECT_TRUE(driver()->isOpen(connection->client));
}

// --- who may call what ---

enum Caller {
    kRootCaller,
    kAdminCaller,
    kUserCaller,
    kUnauthCaller,
    kWrongPasswordCaller,
    kSecondCaller,
    kRootAdminCaller,
    kCallers
};
const char* const kCallerNames[kCallers] = { "root", "administrator", "non-administrator", "unauthenticated",
    "wrong password", "second connection", "root administrator" };

struct MatrixRow {
    std::uint32_t selector;
    IOReturn expect[kCallers];
    int variant = 0;
};

// root: euid 0, not authenticated. administrator, non-administrator: euid 501, authenticated.
// unauthenticated: euid 501. wrong password: euid 501 after a refused authentication. second
// connection: euid 501, while another connection holds the driver open. root administrator: euid 0,
// authenticated as the administrator.
const MatrixRow kMatrix[] = {
    { kQSXOpenUserClient, { OK, OK, OK, OK, OK, EX, OK } },
    { kQSXCloseUserClient, { OK, OK, OK, OK, OK, OK, OK } },
    { kQSXReserved2, { UN, UN, UN, UN, UN, UN, UN } },
    { kQSXStatus, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXScheduleRead, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXScheduleWrite, { NP, OK, OK, NP, NP, NO, OK } },
    { kQSXClientPDBRead, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXClientPDBStatus, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXClientPDBWrite, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXClientAuthenticate, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXSetMaintenance, { OK, NP, NP, NP, NP, NO, OK } },
    { kQSXDeactivateAllSchedules, { OK, NP, NP, NP, NP, NO, OK } },
    { kQSXReserved12, { UN, UN, UN, UN, UN, UN, UN } },
    { kQSXSetRebootForMaintenance, { UN, UN, UN, UN, UN, UN, UN } },
    { kQSXScheduleGet, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXScheduleAdd, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXScheduleEdit, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXScheduleDelete, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXScheduleDeleteAll, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXScheduleScriptHasRun, { OK, NP, NP, NP, NP, NO, OK } },
    { kQSXGetMaintenance, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXSetFrozen, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXSetThawed, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXVolumesRead, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXVolumesStatus, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXVolumeSetState, { NP, OK, OK, NP, NP, NO, OK } },
    { kQSXUsersGet, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXUsersReplace, { OK, NP, NP, NP, NP, NO, OK } },
    // The non-administrator edits itself; adding and deleting users is an administrator's.
    { kQSXUserEdit, { NP, OK, OK, NP, NP, NO, OK } },
    { kQSXUserAdd, { NP, OK, NP, NP, NP, NO, OK } },
    { kQSXUserDelete, { NP, OK, NP, NP, NP, NO, OK } },
    { kQSXPDBGetStatus, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXPDBGetValue, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXPDBSetValue, { OK, OK, OK, NP, NP, NO, OK } },
    { kQSXPDBSetValue, { OK, NP, NP, NP, NP, NO, OK }, 1 }, // a value only root sets
    { kQSXKeepvaultsGet, { OK, OK, OK, OK, OK, NO, OK } },
    { kQSXKeepvaultAdd, { NP, OK, OK, NP, NP, NO, OK } },
    { kQSXKeepvaultResize, { NP, OK, OK, NP, NP, NO, OK } },
    { kQSXKeepvaultDelete, { NP, OK, OK, NP, NP, NO, OK } },
};

class QSXClientMatrixTest : public QSXClientConnectionTest {
protected:
    void SetUp() override
    {
        QSXClientConnectionTest::SetUp();
        m_bootStatic = staticCopy();
    }

    // The state every cell starts from: the records as booted, no window set this start.
    void reset()
    {
        closeAll();
        seed(matrixData());
        seed(seededSchedules());
        staticCopy() = m_bootStatic;
        setMaintenanceSet(false);
    }

    // The selector's state needs: selector 19 is served only inside a thawed window that has begun.
    void prepare(std::uint32_t selector)
    {
        if (selector != kQSXScheduleScriptHasRun)
            return;
        staticCopy().maintenance.start = kClientTestNow - 60;
        staticCopy().maintenance.end = kClientTestNow + 3600;
        staticCopy().bootHow = 2;
    }

    Connection* caller(Caller who)
    {
        switch (who) {
        case kRootCaller:
            return openConnection(true);
        case kAdminCaller:
            return openConnection(false, kAdminName, kAdminPassword);
        case kUserCaller:
            return openConnection(false, kUserName, kUserPassword);
        case kUnauthCaller:
            return openConnection(false);
        case kWrongPasswordCaller: {
            Connection* connection = openConnection(false);
            EXPECT_EQ(authenticate(connection, kAdminName, "not the password"), NP);
            return connection;
        }
        case kRootAdminCaller:
            return openConnection(true, kAdminName, kAdminPassword);
        case kSecondCaller: {
            openConnection(true, kAdminName, kAdminPassword);
            Connection* connection = connect(false);
            EXPECT_EQ(call(connection, kQSXOpenUserClient, {}).status, EX);
            return connection;
        }
        default:
            return nullptr;
        }
    }

    void runMatrix(const MatrixRow* rows, size_t count, const std::vector<SelectorFrame>& frames)
    {
        for (size_t r = 0; r < count; ++r) {
            const MatrixRow& row = rows[r];
            const SelectorFrame* frame = nullptr;
            for (const SelectorFrame& f : frames)
                if (f.selector == row.selector && f.variant == row.variant)
                    frame = &f;
            ASSERT_NE(frame, nullptr) << "no frame for selector " << row.selector;
            for (int who = 0; who < kCallers; ++who) {
                SCOPED_TRACE("selector " + std::to_string(row.selector) + "." + std::to_string(row.variant) + ", "
                    + kCallerNames[who]);
                ASSERT_NO_FATAL_FAILURE(reset());
                prepare(row.selector);
                Connection* connection = caller(static_cast<Caller>(who));
                ASSERT_NE(connection, nullptr);
                const Bytes before = dataFileBytes();
                const IOReturn status = call(connection, row.selector, frame->frame).status;
                EXPECT_EQ(status, row.expect[who]);
                if (status != OK) {
                    EXPECT_EQ(dataFileBytes(), before) << "a refused call changed the data file";
                }
            }
        }
        closeAll();
    }

    QSXData m_bootStatic {};
};

TEST_F(QSXClientMatrixTest, EachCallerReachesExactlyTheSelectorsItsPrivilegeAllows)
{
    for (std::uint32_t selector = 0; selector < kQSXNumberOfMethods; ++selector) {
        bool covered = false;
        for (const MatrixRow& row : kMatrix)
            covered = covered || row.selector == selector;
        EXPECT_TRUE(covered) << "selector " << selector << " has no row";
    }
    runMatrix(kMatrix, std::size(kMatrix), wellFormedFrames());
}

} // namespace
