// The data objects: each dictionary and array of the settings record and the schedule record, the
// rules their setters apply (counts, limits, cut names, password records), and the volume list
// without Disk Arbitration.
#include "QSXDataObject.h"

#include "platform/core/PathMapper.h"
#include "platform/core/Uuid.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/disk/DiskHost.h"
#include "platform/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qsx::Array;
using qsx::Dictionary;
using qsx::Value;

// Hands back a reference so that checks can be chained. An absent key yields one shared empty
// Value and inserts nothing. The reference points into the dictionary when the key exists, so the
// dictionary must outlive it.
const Value& at(const Dictionary& dict, const char* key)
{
    static const Value missing;
    const auto found = dict.find(key);
    return found != dict.end() ? found->second : missing;
}

// A key that is absent and a value that is not a string both give the marker text, so a failed
// comparison prints something readable instead of dereferencing null.
std::string str(const Dictionary& dict, const char* key)
{
    const std::string* s = at(dict, key).string();
    return s ? *s : "<missing>";
}

// The password record's hash as the driver checks it: PBKDF2-HMAC-SHA1 of the bytes over the salt.
std::vector<std::uint8_t> expectedHash(const std::string& passwordBytes, const QSXPassword& record)
{
    // SHA-1 yields 20 bytes a block, so 32 bytes take two PBKDF2 blocks with the second one cut.
    // The salt length, the round count and the output length must equal those used to make the
    // record, or no password will match.
    std::vector<std::uint8_t> hash(32);
    // EXPECT and not ASSERT: a fatal assertion returns from the function without a value, which
    // does not compile in a function that has a result. OpenSSL returns 1 on success.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(passwordBytes.data(), static_cast<int>(passwordBytes.size()), record.salt, 8, 75187,
                  EVP_sha1(), 32, hash.data()),
        1);
    return hash;
}

// Looks at raw bytes, so a struct passes when its padding and the bytes behind its string
// terminators are zero too. A size of 0 counts as all zero.
bool allZero(const void* bytes, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    return std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; });
}

// Bytewise on purpose: leftovers behind a terminator or in an unused slot make two records differ
// even where every field reads the same. Both records must therefore start from zeroed memory.
bool sameRecord(const QSXData& a, const QSXData& b) { return std::memcmp(&a, &b, sizeof(QSXData)) == 0; }

// Six bytes here (J, o, s, e and two for the accent) against five in the precomposed form, so the
// two spellings differ in length as well as in content.
const std::string kDecomposed = "Jose\xCC\x81"; // "José" with a combining acute accent
const std::string kPrecomposed = "Jos\xC3\xA9";

} // namespace

TEST(QSXDataObject, NewObjectsHoldOnlyTheirDefaults)
{
    QSXDataObject object;
    QSXData expected;
    // The whole struct is zeroed before the three defaults go in, because the comparison below
    // also covers padding and unused slots.
    std::memset(&expected, 0, sizeof(expected));
    expected.version = 12;
    expected.howManyTimes = 1;
    expected.firstRun = 1;
    EXPECT_TRUE(sameRecord(*object.qsxdata(), expected));

    QSXScheduleObject schedules;
    QSXSchedule expectedSchedules;
    std::memset(&expectedSchedules, 0, sizeof(expectedSchedules));
    expectedSchedules.version = 12;
    // The version is the one default that is not zero here; the schedule count starts at 0.
    EXPECT_EQ(std::memcmp(schedules.qsxschedule(), &expectedSchedules, sizeof(QSXSchedule)), 0);
}

TEST(QSXDataObject, SettingsDictionaryStoresItsRules)
{
    struct Case {
        const char* name;
        Dictionary settings;
        std::uint32_t bootHow;
        std::uint16_t howManyTimes;
        std::uint8_t ardInfoField;
    };
    // The info field is stored in one number: 0 means off, and field n of the dictionary is stored
    // as n + 1. With the status on, 2 becomes 3 and 0 becomes 1; with it off the result is 0 even
    // though 2 was given. The empty dictionary shows that an absent restart count reads as 0 and
    // is then raised to 1.
    const Case cases[] = {
        { "zero restarts count as one", { { "bootHow", 1u }, { "howManyTimes", 0u } }, 1, 1, 0 },
        { "a count is kept", { { "bootHow", 1u }, { "howManyTimes", 7u } }, 1, 7, 0 },
        { "missing keys read as zero", {}, 0, 1, 0 },
        { "field on: 0-based to 1-based", { { "ardInfoFieldStatus", true }, { "ardInfoField", 2u } }, 0, 1, 3 },
        { "field on, first field", { { "ardInfoFieldStatus", true }, { "ardInfoField", 0u } }, 0, 1, 1 },
        { "field off whatever the number", { { "ardInfoFieldStatus", false }, { "ardInfoField", 2u } }, 0, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXDataObject object;
        // A reference into the object's own record, so what the setter writes shows up here
        // without fetching the record again.
        QSXData& data = *object.qsxdata();
        // The record is given values that differ from the expected results, so a field the setter
        // skips would keep its old value and fail. For example, the 4 in ardInfoField must turn
        // into 0 when the dictionary says nothing about it.
        data.version = 3;
        data.firstRun = 0;
        data.tagUserKeepvaultWithIcon = 1;
        data.policyEnforced = 1;
        data.ardInfoField = 4;
        object.setThawData(c.settings);
        EXPECT_EQ(data.bootHow, c.bootHow);
        EXPECT_EQ(data.howManyTimes, c.howManyTimes);
        EXPECT_EQ(data.ardInfoField, c.ardInfoField);
        EXPECT_EQ(data.version, 12) << "the setter writes the current version";
        EXPECT_EQ(data.firstRun, 1);
        EXPECT_EQ(data.tagUserKeepvaultWithIcon, 0);
        EXPECT_EQ(data.policyEnforced, 1) << "policyEnforced is never taken from the dictionary";
    }

    struct FieldCase {
        std::uint8_t stored;
        bool status;
        std::uint64_t field;
    };
    // The other direction: stored 3 reads as status true with field 2. Stored 0 and stored 1 both
    // read as field 0, so the status alone tells "off" from "first field", and the way back
    // depends on it.
    for (const FieldCase& c : { FieldCase { 0, false, 0 }, FieldCase { 1, true, 0 }, FieldCase { 3, true, 2 }, FieldCase { 4, true, 3 } }) {
        SCOPED_TRACE(int(c.stored));
        QSXDataObject object;
        object.qsxdata()->ardInfoField = c.stored;
        const Dictionary settings = object.thawData();
        EXPECT_EQ(at(settings, "ardInfoFieldStatus").boolValue(), c.status);
        // Checks the type apart from the value, so that a number 0 or 1 in place of a boolean
        // would be caught.
        EXPECT_TRUE(at(settings, "ardInfoFieldStatus").isBoolean());
        EXPECT_EQ(at(settings, "ardInfoField").uint64Value(), c.field);
        // And back again.
        QSXDataObject copy;
        copy.setThawData(settings);
        EXPECT_EQ(copy.qsxdata()->ardInfoField, c.stored);
    }
}

TEST(QSXDataObject, AddUserMakesTheFirstAnAdministratorAndStopsAtFour)
{
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    const std::string password = "secret";
    object.addUser("ada", &password);
    object.addUser("bob", &password);
    // Fatal on a wrong count, because the checks that follow index both users.
    ASSERT_EQ(data.numberOfUsers, 2);
    EXPECT_STREQ(data.users[0].name, "ada");
    EXPECT_EQ(data.users[0].isAdmin, 1);
    EXPECT_EQ(data.users[1].isAdmin, 0);
    EXPECT_NE(std::memcmp(data.users[0].uuid, data.users[1].uuid, 16), 0) << "each user gets a uuid of its own";
    EXPECT_FALSE(qsx::Uuid::fromRaw(data.users[0].uuid).isNull());
    for (int i = 0; i < 2; ++i) {
        const QSXPassword& record = data.users[i].password;
        // The type is four raw bytes, three spaces and a zero digit. They are compared by length,
        // so no terminator is needed in the field.
        EXPECT_EQ(std::memcmp(record.type, "   0", 4), 0);
        // The hash is computed again from the salt in the record itself, which is how a fixed
        // expectation can work with a random salt.
        EXPECT_EQ(expectedHash(password, record), std::vector<std::uint8_t>(record.hash, record.hash + 32));
    }
    // Both users have the same password, so different salts are what keeps their stored hashes
    // from being equal.
    EXPECT_NE(std::memcmp(data.users[0].password.salt, data.users[1].password.salt, 8), 0) << "salts are random";

    object.addUser("carol", &password);
    object.addUser("dave", &password);
    ASSERT_EQ(data.numberOfUsers, 4);
    // A copy by value. The name data is a reference and would change along with the record, which
    // would make the comparison after the fifth user pointless.
    const QSXData before = data;
    object.addUser("eve", &password);
    EXPECT_TRUE(sameRecord(data, before)) << "a fifth user changes nothing";
}

// A null password makes addUser store nothing: the count stays at 1 and slot 1 remains zero. The
// next user with a password then takes that same slot, and is no administrator because one user is
// already there.
TEST(QSXDataObject, AddUserWithoutPasswordLeavesTheSlotEmpty)
{
    QSXDataObject object;
    const std::string password = "pw";
    object.addUser("ada", &password);
    object.addUser("bob", nullptr);
    const QSXData& data = *object.qsxdata();
    EXPECT_EQ(data.numberOfUsers, 1);
    EXPECT_STREQ(data.users[0].name, "ada");
    // The whole slot is checked, not just the name, because a partly filled slot beyond the count
    // would still travel with the record.
    EXPECT_TRUE(allZero(&data.users[1], sizeof(User))) << "an uncounted user must leave no name, uuid or flag behind";
    object.addUser("carol", &password);
    EXPECT_EQ(data.numberOfUsers, 2);
    EXPECT_STREQ(data.users[1].name, "carol");
    EXPECT_EQ(data.users[1].isAdmin, 0);
}

TEST(QSXDataObject, UserNamesAreStoredPrecomposedAndCutToWholeCharacters)
{
    struct Case {
        const char* name;
        std::string given;
        std::string stored;
    };
    // The name field has room for 31 bytes and a terminator. In the last case 30 letters and a
    // two-byte character make 32 bytes; cutting at 31 would leave half a character, so the whole
    // character is dropped and 30 bytes stay.
    const Case cases[] = {
        { "40 ASCII characters keep 31", std::string(40, 'n'), std::string(31, 'n') },
        { "31 fit exactly", std::string(31, 'n'), std::string(31, 'n') },
        { "decomposed becomes precomposed", kDecomposed, kPrecomposed },
        { "a character that would end past 31 bytes goes", std::string(30, 'n') + "\xC3\xA9", std::string(30, 'n') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string password = "pw";
        QSXDataObject added;
        added.addUser(c.given, &password);
        EXPECT_EQ(std::string(added.qsxdata()->users[0].name), c.stored);

        QSXDataObject set;
        // The same names must come out of both ways in. A user given here without a password is
        // still counted, unlike one given to addUser with a null password.
        set.setUsers(Array { Dictionary { { "name", c.given } } });
        EXPECT_EQ(std::string(set.qsxdata()->users[0].name), c.stored);
        const Array users = set.users();
        ASSERT_EQ(users.size(), 1u);
        EXPECT_EQ(str(*users[0].dictionary(), "name"), c.stored);
    }
}

TEST(QSXDataObject, PasswordsAreHashedInTheirPrecomposedForm)
{
    QSXDataObject object;
    object.addUser("ada", &kDecomposed);
    const QSXPassword& record = object.qsxdata()->users[0].password;
    // The password went in decomposed, as six bytes, and the hash must be that of the five
    // precomposed bytes. Otherwise the same password typed on a system that composes accents
    // differently would be refused.
    EXPECT_EQ(expectedHash(kPrecomposed, record), std::vector<std::uint8_t>(record.hash, record.hash + 32));

    // Past 128 bytes the password is cut, as the authentication request carries it.
    const std::string longPassword(200, 'p');
    QSXPassword cut {};
    ASSERT_TRUE(QSXMakePasswordRecord(longPassword, &cut));
    // Of 200 bytes the first 128 are hashed. Two passwords that agree in those 128 bytes are
    // therefore the same password to the record.
    EXPECT_EQ(expectedHash(longPassword.substr(0, 128), cut), std::vector<std::uint8_t>(cut.hash, cut.hash + 32));
}

TEST(QSXDataObject, SetUsersFillsEachEntryFromItsDictionary)
{
    const std::string knownUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    // A record that had three users: the third must not survive a list of two.
    const std::string old = "old";
    // Fills slots 0 to 2 with names, uuids and password records, so that everything setUsers fails
    // to replace or clear shows up in the checks below.
    for (const char* name : { "x", "y", "z" })
        object.addUser(name, &old);
    // The call succeeds although the second uuid cannot be parsed: a bad uuid spoils that one
    // field and not the list.
    EXPECT_TRUE(object.setUsers(Array {
        Dictionary { { "name", "ada" }, { "isAdmin", true }, { "uuid", knownUuid }, { "password", "secret" } },
        Dictionary { { "name", "bob" }, { "uuid", "not a uuid" } },
    }));
    ASSERT_EQ(data.numberOfUsers, 2);
    EXPECT_EQ(data.users[0].isAdmin, 1);
    EXPECT_EQ(qsx::Uuid::fromRaw(data.users[0].uuid).string(), knownUuid);
    EXPECT_EQ(std::memcmp(data.users[0].password.type, "   0", 4), 0);
    EXPECT_EQ(expectedHash("secret", data.users[0].password),
        std::vector<std::uint8_t>(data.users[0].password.hash, data.users[0].password.hash + 32));
    EXPECT_EQ(data.users[1].isAdmin, 0);
    // A key that is present but unreadable gives zeros, while an absent key gives a new random
    // uuid, as the last case of this test shows. The two must not be merged.
    EXPECT_TRUE(allZero(data.users[1].uuid, 16)) << "a uuid that does not parse leaves zeros";
    EXPECT_TRUE(allZero(&data.users[1].password, sizeof(QSXPassword))) << "no password: the driver keeps the stored one";
    // Slot 2 held a user before the call and slot 3 did not. Both must be zero, since the setter
    // replaces the whole table and not just the entries it was given.
    EXPECT_TRUE(allZero(&data.users[2], sizeof(User)));
    EXPECT_TRUE(allZero(&data.users[3], sizeof(User)));

    const Array users = object.users();
    ASSERT_EQ(users.size(), 2u);
    const Dictionary& ada = *users[0].dictionary();
    EXPECT_EQ(str(ada, "name"), "ada");
    EXPECT_TRUE(at(ada, "isAdmin").isBoolean() && at(ada, "isAdmin").boolValue());
    EXPECT_EQ(str(ada, "uuid"), knownUuid);
    // The getter gives out neither the salt nor the password. A fixed text under this key says
    // that a password is stored, and the key is left out when there is none, as with the second
    // user.
    EXPECT_EQ(str(ada, "passwordsalt"), "Not empty");
    EXPECT_FALSE(ada.contains("password"));
    EXPECT_FALSE(users[1].dictionary()->contains("passwordsalt"));

    // Without a "uuid" key a user gets a new random one.
    object.setUsers(Array { Dictionary { { "name", "carol" } } });
    EXPECT_EQ(data.numberOfUsers, 1);
    EXPECT_FALSE(qsx::Uuid::fromRaw(data.users[0].uuid).isNull());
}

// Six entries go in and four are counted. The count must not exceed the table, because readers use
// it as the bound for their loop over the slots.
TEST(QSXDataObject, SetUsersNeverCountsMoreUsersThanTheRecordHolds)
{
    QSXDataObject object;
    Array users;
    for (int i = 0; i < 6; ++i)
        users.push_back(Dictionary { { "name", "user" + std::to_string(i) } });
    object.setUsers(users);
    EXPECT_EQ(object.qsxdata()->numberOfUsers, 4);
    EXPECT_EQ(object.users().size(), 4u);
}

TEST(QSXDataObject, GlobalKeepvaultOfNoSizeIsNone)
{
    struct Case {
        const char* name;
        Dictionary settings;
        std::uint8_t has, hasLog;
        std::uint32_t size, logSize;
    };
    // A flag holds only together with a size above 0: flag on with size 0 is stored as off. The
    // reverse is not symmetrical, as a size of 500 with the flag off keeps the 500 and leaves the
    // flag at 0.
    const Case cases[] = {
        { "size 0 clears the flag", { { "_gKeepvault", true }, { "_gKeepvaultSize", 0u } }, 0, 0, 0, 0 },
        { "a size keeps it", { { "_gKeepvault", true }, { "_gKeepvaultSize", 500u } }, 1, 0, 500, 0 },
        { "a size without the flag", { { "_gKeepvault", false }, { "_gKeepvaultSize", 500u } }, 0, 0, 500, 0 },
        { "logging of size 0", { { "_LoggingKeepvault", true }, { "_LoggingKeepvaultSize", 0u } }, 0, 0, 0, 0 },
        { "logging with a size", { { "_LoggingKeepvault", true }, { "_LoggingKeepvaultSize", 20u } }, 0, 1, 0, 20 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSXDataObject object;
        QSXData& data = *object.qsxdata();
        // Flags and sizes start out set, so a key missing from the dictionary has to write 0. The
        // cases that name just one of the two Keepvaults depend on this to test the other.
        data.hasGlbKeepvault = data.hasLogSpace = 1;
        data.globalKVSize = data.logSpaceSize = 99;
        object.setGlobalKeepvault(c.settings);
        EXPECT_EQ(data.hasGlbKeepvault, c.has);
        EXPECT_EQ(data.globalKVSize, c.size);
        EXPECT_EQ(data.hasLogSpace, c.hasLog);
        EXPECT_EQ(data.logSpaceSize, c.logSize);
    }

    QSXDataObject object;
    object.setGlobalKeepvault({ { "_gKeepvault", true }, { "_gKeepvaultSize", 800u }, { "_createUserKVOnFirstRun", true },
        { "_sizeOfUserKV", 300u }, { "_createKVOnFirstRun", true } });
    const Dictionary back = object.globalKeepvault();
    EXPECT_TRUE(at(back, "_gKeepvault").boolValue());
    EXPECT_EQ(at(back, "_gKeepvaultSize").uint64Value(), 800u);
    EXPECT_TRUE(at(back, "_createUserKVOnFirstRun").boolValue());
    EXPECT_EQ(at(back, "_sizeOfUserKV").uint64Value(), 300u);
    EXPECT_TRUE(at(back, "_createKVOnFirstRun").boolValue());
    EXPECT_FALSE(at(back, "_LoggingKeepvault").boolValue());
    // Five keys were passed in and the two logging keys make seven. A setting that is off is thus
    // reported as off and not left out, which the check above cannot tell on its own, since an
    // absent key also reads as false.
    EXPECT_EQ(back.size(), 7u);
}

// An entry is in use when it has both a name and a size. Slot 1 lacks the size and slot 3 the
// name, and slot 31 is the last of the table: gaps must not end the search early.
TEST(QSXDataObject, UserKeepvaultsListOnlyEntriesInUse)
{
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    std::strcpy(data.userKeepvault[0].name, "ada");
    data.userKeepvault[0].sizeInMB = 100;
    std::strcpy(data.userKeepvault[1].name, "sizeless");
    data.userKeepvault[3].sizeInMB = 50; // no name
    std::strcpy(data.userKeepvault[31].name, "last");
    data.userKeepvault[31].sizeInMB = 7;
    const Array keepvaults = object.userKeepvaults();
    ASSERT_EQ(keepvaults.size(), 2u);
    const Dictionary& first = *keepvaults[0].dictionary();
    EXPECT_EQ(str(first, "_keepvaultName"), "ada");
    EXPECT_EQ(at(first, "_size").uint64Value(), 100u);
    EXPECT_EQ(at(first, "_type").uint64Value(), 100u);
    EXPECT_EQ(at(first, "_status").uint64Value(), 0u);
    // The status must be the number 0; a boolean false would read the same through uint64Value.
    EXPECT_TRUE(at(first, "_status").isNumber());
    EXPECT_EQ(str(*keepvaults[1].dictionary(), "_keepvaultName"), "last");
}

// A user Keepvault read from the driver is one a save writes back: an entry whose name is damaged
// bytes is neither listed nor, through the list, kept; a name that fills its field is listed and kept.
TEST(QSXDataObject, UserKeepvaultsReadBackAsTheyAreWrittenBack)
{
    struct Case {
        const char* what;
        std::string name; // up to 32 bytes, no terminator when it fills the field
        bool listed;
    };
    const Case cases[] = {
        { "continuation bytes only", std::string(32, '\x80'), false },
        { "a cut character", "ada\xC3", false },
        { "a control character", "ada\x01bob", false },
        { "a name filling the field", std::string(32, 'k'), true },
        { "a precomposed name", "jos\xC3\xA9", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXDataObject object;
        QSXData& data = *object.qsxdata();
        // Copied by length, because a 32-byte name leaves no room for a terminator. Shorter names
        // end properly since a new record is zeroed.
        std::memcpy(data.userKeepvault[0].name, c.name.data(), c.name.size());
        data.userKeepvault[0].sizeInMB = 100;
        // A plain second entry that must be listed in each case. It shows that a damaged neighbour
        // is skipped by itself and does not stop the listing.
        std::strcpy(data.userKeepvault[1].name, "ada");
        data.userKeepvault[1].sizeInMB = 5;
        const Array listed = object.userKeepvaults();
        EXPECT_EQ(listed.size(), c.listed ? 2u : 1u);

        QSXDataObject copy;
        copy.setUserKeepvaults(listed);
        // Just the lengths are compared: in a fresh object the 32-byte name is written from its
        // dictionary and cut to 31 bytes, so its text may change while its place in the list may
        // not.
        EXPECT_EQ(copy.userKeepvaults().size(), listed.size()) << "the list changed its length on the way back";
    }
}

// Read, change, write on one object: every entry the change did not touch is written back byte for byte,
// the one the list cannot show (a name of damaged bytes, which a cut to whole characters would empty)
// included, in its slot.
TEST(QSXDataObject, ReadChangeWriteKeepsTheBytesOfEveryEntryItDidNotEdit)
{
    const std::string damaged(32, '\x80');
    const std::string full(32, 'k');
    // Builds a table of four entries as the driver could deliver it: one that cannot be listed,
    // one with bytes behind its terminator, one without a terminator and a plain one. Writing the
    // middle two again from their dictionaries would lose bytes, so a rewrite is noticeable.
    auto readTable = [&](QSXDataObject& object) {
        QSXData& data = *object.qsxdata();
        std::memcpy(data.userKeepvault[0].name, damaged.data(), 32);
        data.userKeepvault[0].sizeInMB = 100;
        std::memcpy(data.userKeepvault[1].name, "ada\0left", 8); // bytes after the terminator
        data.userKeepvault[1].sizeInMB = 5;
        std::memcpy(data.userKeepvault[2].name, full.data(), 32); // no terminator
        data.userKeepvault[2].sizeInMB = 7;
        std::strcpy(data.userKeepvault[3].name, "bob");
        data.userKeepvault[3].sizeInMB = 9;
    };
    auto entry = [](const std::string& name, std::uint64_t size) { return Value(Dictionary { { "_keepvaultName", name }, { "_size", size } }); };
    struct Case {
        const char* what;
        std::function<void(Array&)> change;
        // These are slots of the table and not positions in the list. They differ by one, because
        // slot 0 is not listed and list position 0 is slot 1.
        std::vector<int> keptAsRead; // slots of the table as read that must come back unchanged, in order
        std::vector<std::pair<std::string, std::uint32_t>> written; // then these, from their dictionaries
    };
    // Removing the first list entry drops slot 1, so slots 0, 2 and 3 move up to 0, 1 and 2.
    // Resizing list position 2 changes slot 3, "bob": it no longer matches what was read and is
    // written from its dictionary, after the kept entries 0, 1 and 2.
    const Case cases[] = {
        { "nothing changed", [](Array&) { }, { 0, 1, 2, 3 }, {} },
        { "one removed", [](Array& list) { list.erase(list.begin()); }, { 0, 2, 3 }, {} },
        { "one resized", [](Array& list) { (*list[2].dictionary())["_size"] = 10u; }, { 0, 1, 2 }, { { "bob", 10 } } },
        { "one added", [&](Array& list) { list.push_back(entry("carol", 3)); }, { 0, 1, 2, 3 }, { { "carol", 3 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSXDataObject object;
        readTable(object);
        QSXData asRead;
        // Taken before the write and with memcpy, so that each byte of the entries, padding
        // included, is there for the comparison.
        std::memcpy(&asRead, object.qsxdata(), sizeof asRead);
        Array list = object.userKeepvaults();
        ASSERT_EQ(list.size(), 3u) << "the damaged name is not listed";
        c.change(list);
        // The list goes back into the object it was read from. Its table still holds the original
        // bytes, which the dictionaries do not carry; a fresh object could not restore them.
        object.setUserKeepvaults(list);

        const QSXData& data = *object.qsxdata();
        int slot = 0;
        // The slot counter runs on through all three loops: kept entries first, then the newly
        // written ones, then zeros up to the end of the table. With "carol" added, 0 to 3 are
        // kept, 4 is new and 5 onwards must be empty.
        for (int read : c.keptAsRead) {
            SCOPED_TRACE(read);
            EXPECT_EQ(std::memcmp(&data.userKeepvault[slot++], &asRead.userKeepvault[read], sizeof(UsrKvSpc)), 0);
        }
        for (const auto& [name, size] : c.written) {
            EXPECT_STREQ(data.userKeepvault[slot].name, name.c_str());
            EXPECT_EQ(data.userKeepvault[slot++].sizeInMB, size);
        }
        for (; slot < kQSXMaxKeepvaults; ++slot)
            EXPECT_TRUE(allZero(&data.userKeepvault[slot], sizeof(UsrKvSpc))) << slot;
    }
}

TEST(QSXDataObject, SetUserKeepvaultsPacksAtMost32AndClearsTheRest)
{
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    // Fills the whole table, so that an entry the setter leaves alone would be seen as a stale
    // one.
    for (auto& entry : data.userKeepvault) {
        std::strcpy(entry.name, "stale-name");
        entry.sizeInMB = 1;
    }
    Array keepvaults;
    keepvaults.push_back(Dictionary { { "_keepvaultName", "zero" }, { "_size", 0u } });
    // With the sizeless one in front, 41 dictionaries are offered for 32 slots. Sizes start at 10,
    // so "kv31" in the last slot has size 41, and "kv32" to "kv39" are dropped.
    for (int i = 0; i < 40; ++i)
        keepvaults.push_back(Dictionary { { "_keepvaultName", "kv" + std::to_string(i) }, { "_size", std::uint64_t(10 + i) } });
    object.setUserKeepvaults(keepvaults);
    EXPECT_STREQ(data.userKeepvault[0].name, "kv0") << "a size of 0 is skipped and the next one packed in";
    EXPECT_STREQ(data.userKeepvault[31].name, "kv31");
    EXPECT_EQ(data.userKeepvault[31].sizeInMB, 41u);
    EXPECT_EQ(object.userKeepvaults().size(), 32u);

    // A short list after a full one: slots 1 to 31 held entries a moment ago and must be wiped
    // down to the last byte.
    object.setUserKeepvaults(Array { Dictionary { { "_keepvaultName", "ada" }, { "_size", 5u } } });
    EXPECT_STREQ(data.userKeepvault[0].name, "ada");
    for (int i = 1; i < 32; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(allZero(&data.userKeepvault[i], sizeof(UsrKvSpc)));
    }
    // A 40-character name keeps 31 bytes and its terminator.
    object.setUserKeepvaults(Array { Dictionary { { "_keepvaultName", std::string(40, 'k') }, { "_size", 5u } } });
    EXPECT_EQ(std::string(data.userKeepvault[0].name), std::string(31, 'k'));
}

// Of the two keys given, policyChanged is taken over, while policyInUse ends up 0 although the
// dictionary says true. The other three flags are cleared as well, so a save of these settings
// does not carry an old policy state along.
TEST(QSXDataObject, RemoteManagementSetterClearsWhatThePolicyOwns)
{
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    data.policyInUse = data.policyEnforced = data.skipRestartWarning = data.rebootNeededInFrozenState = 1;
    object.setWebAgentData({ { "policyChanged", true }, { "policyInUse", true } });
    EXPECT_EQ(data.policyChanged, 1);
    EXPECT_EQ(data.policyInUse, 0);
    EXPECT_EQ(data.policyEnforced, 0);
    EXPECT_EQ(data.skipRestartWarning, 0);
    EXPECT_EQ(data.rebootNeededInFrozenState, 0);
    const Dictionary back = object.webAgentData();
    EXPECT_TRUE(at(back, "policyChanged").boolValue());
    EXPECT_FALSE(at(back, "policyInUse").boolValue());
    // An absent key would pass the check above too; asking for the type shows that the key is
    // really there.
    EXPECT_TRUE(at(back, "policyInUse").isBoolean());
}

TEST(QSXDataObject, DrivesWithoutDiskArbitrationNameVolumesByTheirBSDName)
{
    // An empty run folder: Disk Arbitration cannot be reached.
    qsx::testing::RunDirectory run;
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    std::strcpy(data.volume[0].apple_name, "Macintosh HD");
    std::strcpy(data.volume[0].bsd_name, "disk0s2");
    data.volume[0].isFrozen = 1;
    data.volume[0].pdb_drive = 1;
    data.volume[0].pdb_volume = 1;
    const qsx::Uuid uuid = qsx::Uuid::generate();
    std::memcpy(data.volume[0].uuid, uuid.bytes().data(), 16);
    std::strcpy(data.volume[1].bsd_name, "disk0s3"); // no name: not listed
    // Slot 29 is the last one. Together with the nameless slot 1 and the empty ones between, it
    // shows that the whole table is searched and that gaps are passed over.
    std::strcpy(data.volume[29].apple_name, "Data");
    std::strcpy(data.volume[29].bsd_name, "disk1s2");

    const Array drives = object.drives();
    ASSERT_EQ(drives.size(), 2u);
    const Dictionary& boot = *drives[0].dictionary();
    EXPECT_EQ(str(boot, "bsd_sub_name"), "disk0s2");
    EXPECT_EQ(str(boot, "pm_name"), "Macintosh HD");
    // The display name falls back to the BSD name, while the name in the record is still available
    // as pm_name.
    EXPECT_EQ(str(boot, "_name"), "disk0s2");
    EXPECT_EQ(str(boot, "uuid"), uuid.string());
    EXPECT_EQ(str(boot, "disk_image"), "Disk");
    for (const char* key : { "isFrozen", "pdb_drive", "pdb_volume" }) {
        EXPECT_TRUE(at(boot, key).isBoolean() && at(boot, key).boolValue()) << key;
    }
    // What cannot be asked is left out and not reported as false, so a caller can tell "unknown"
    // from "no".
    for (const char* key : { "drive_type", "detatchable_drive", "removable_media", "writable", "bootDrive" })
        EXPECT_FALSE(boot.contains(key)) << key << " without Disk Arbitration";
    EXPECT_EQ(str(*drives[1].dictionary(), "_name"), "disk1s2");
    EXPECT_FALSE(at(*drives[1].dictionary(), "isFrozen").boolValue());
}

TEST(QSXDataObject, DrivesAddWhatDiskArbitrationKnowsOfEachVolume)
{
    qsx::testing::TempDir machine;
    auto opened = qsx::disk::DiskHost::open(machine.path());
    ASSERT_TRUE(opened) << opened.error().localizedDescription();
    std::shared_ptr<qsx::disk::DiskHost> host = *opened;
    ASSERT_TRUE(qsx::PathMapper::setRoot(machine.path() + "/fs"));
    qsx::disk::setBackend(host);
    // The backend and the path root are shared by the whole process. A destructor puts them back
    // even when a failing ASSERT leaves the test early, and since this object is declared after
    // the host and the folder, it is destroyed before them.
    struct Restore {
        ~Restore()
        {
            qsx::disk::setBackend(nullptr);
            qsx::PathMapper::reset();
        }
    } restore;
    auto container = host->createContainer();
    ASSERT_TRUE(container);
    auto root = host->createRootVolume(*container, "Macintosh HD", "11111111-2222-3333-4444-555555555555");
    ASSERT_TRUE(root);
    auto other = host->addVolume(qsx::disk::NewVolume { *container, "Scratch", {}, {}, std::nullopt, true });
    ASSERT_TRUE(other) << other.error().localizedDescription();
    ASSERT_TRUE(host->bootVolumes());

    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    // Deliberately not the name Disk Arbitration has for this volume, so the checks below can tell
    // which source each name came from.
    std::strcpy(data.volume[0].apple_name, "HD");
    // Copies at most one byte less than the field holds. The last byte is still zero from the new
    // record and ends the string.
    std::strncpy(data.volume[0].bsd_name, root->c_str(), sizeof(data.volume[0].bsd_name) - 1);
    std::strcpy(data.volume[1].apple_name, "Scratch");
    std::strncpy(data.volume[1].bsd_name, other->c_str(), sizeof(data.volume[1].bsd_name) - 1);
    std::strcpy(data.volume[2].apple_name, "Gone");
    std::strcpy(data.volume[2].bsd_name, "disk9s9"); // Disk Arbitration does not know it

    const Array drives = object.drives();
    ASSERT_EQ(drives.size(), 3u);
    const Dictionary& boot = *drives[0].dictionary();
    EXPECT_EQ(str(boot, "_name"), "Macintosh HD");
    EXPECT_EQ(str(boot, "pm_name"), "HD") << "the record's own name stays beside Disk Arbitration's";
    EXPECT_TRUE(at(boot, "bootDrive").boolValue());
    EXPECT_TRUE(at(boot, "detatchable_drive").isBoolean());
    EXPECT_FALSE(at(boot, "detatchable_drive").boolValue()) << "an internal device";
    EXPECT_TRUE(at(boot, "removable_media").isBoolean());
    EXPECT_TRUE(at(boot, "writable").isBoolean());
    const Dictionary& scratch = *drives[1].dictionary();
    EXPECT_EQ(str(scratch, "_name"), "Scratch");
    // The key is left out for a volume that is not the boot volume, so callers have to test for
    // its presence and not just its value.
    EXPECT_FALSE(scratch.contains("bootDrive")) << "mounted elsewhere than /";
    // A volume the host does not know stays in the list with the data from the record, named as if
    // Disk Arbitration could not be reached. One unknown volume does not affect the entries of the
    // others.
    const Dictionary& gone = *drives[2].dictionary();
    EXPECT_EQ(str(gone, "_name"), "disk9s9");
    for (const char* key : { "drive_type", "detatchable_drive", "removable_media", "writable", "bootDrive" })
        EXPECT_FALSE(gone.contains(key)) << key;
}

TEST(QSXDataObject, SetDrivesWritesEntriesInOrderAndCutsNames)
{
    QSXDataObject object;
    QSXData& data = *object.qsxdata();
    const qsx::Uuid kept = qsx::Uuid::generate();
    // Stored beforehand in the slot the second dictionary will fill, whose uuid is unreadable.
    // Here the old uuid survives, whereas setUsers writes zeros in the same situation.
    std::memcpy(data.volume[1].uuid, kept.bytes().data(), 16);
    // Lies beyond the two entries given. Unlike the setters for users and Keepvaults, setDrives
    // leaves later slots as they are.
    std::strcpy(data.volume[2].apple_name, "Untouched");
    const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    object.setDrives(Array {
        Dictionary { { "bsd_sub_name", "disk10s12345" }, { "pm_name", std::string(40, 'v') }, { "isFrozen", true },
            { "pdb_drive", true }, { "pdb_volume", false }, { "uuid", uuid } },
        Dictionary { { "bsd_sub_name", "disk0s3" }, { "pm_name", "Data" }, { "uuid", "nonsense" } },
    });
    EXPECT_EQ(std::string(data.volume[0].bsd_name), "disk10s12") << "9 bytes and a terminator";
    // The volume name is cut as well, from 40 bytes to 35.
    EXPECT_EQ(std::string(data.volume[0].apple_name), std::string(35, 'v'));
    EXPECT_EQ(data.volume[0].isFrozen, 1);
    EXPECT_EQ(data.volume[0].pdb_drive, 1);
    EXPECT_EQ(data.volume[0].pdb_volume, 0);
    EXPECT_EQ(qsx::Uuid::fromRaw(data.volume[0].uuid).string(), uuid);
    EXPECT_EQ(qsx::Uuid::fromRaw(data.volume[1].uuid), kept) << "a uuid that does not parse keeps the stored one";
    EXPECT_STREQ(data.volume[2].apple_name, "Untouched");

    // The second argument is the slot. 29 is the last valid one; 30 lies outside the table and
    // must leave the record unchanged to the byte.
    object.addThawedVolume("Scratch", 29);
    EXPECT_STREQ(data.volume[29].apple_name, "Scratch");
    const QSXData before = data;
    object.addThawedVolume("Nowhere", 30);
    EXPECT_TRUE(sameRecord(data, before));
}

TEST(QSXScheduleObject, WarningPairAndRoundTrip)
{
    struct Case {
        std::uint16_t stored;
        bool warns;
        std::uint64_t minutes;
    };
    // Warnings count from 5 to 999 minutes. Anything outside, such as 4 or 1000, reads as no
    // warning, and the minutes then show 5 so that a usable number is there if the warning is
    // switched on.
    const Case cases[] = { { 0, false, 5 }, { 4, false, 5 }, { 5, true, 5 }, { 15, true, 15 }, { 999, true, 999 }, { 1000, false, 5 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        QSXScheduleObject object;
        QSXSchedule& record = *object.qsxschedule();
        // The count has to be set by hand, because schedules() goes by it and not by the contents
        // of the slots.
        record.numberOfSchedules = 1;
        record.schedules[0].warningMinutes = c.stored;
        const Array schedules = object.schedules();
        ASSERT_EQ(schedules.size(), 1u);
        const Dictionary& dict = *schedules[0].dictionary();
        EXPECT_EQ(at(dict, kScheduleItemWarnUserKey).boolValue(), c.warns);
        EXPECT_EQ(at(dict, kScheduleItemWarningMinutesKey).uint64Value(), c.minutes);
        // The dictionary says 5 minutes with the warning off, and the flag wins on the way back. A
        // stored 4 or 1000 is therefore not preserved but becomes 0.
        if (!c.warns) {
            QSXScheduleItem back {};
            qsxScheduleItemFill(dict, &back);
            EXPECT_EQ(back.warningMinutes, 0) << "no warning goes back as 0 minutes";
        }
    }
}

TEST(QSXScheduleObject, ItemsBecomeDictionariesAndBack)
{
    QSXScheduleObject object;
    QSXSchedule& record = *object.qsxschedule();
    record.numberOfSchedules = 2;
    QSXScheduleItem& item = record.schedules[0];
    item.warningMinutes = 15;
    item.dayOfWeek = 0x06;
    item.startHour = 22;
    item.startMinute = 30;
    item.endHour = 2;
    item.endMinute = 15;
    // Three flags are on and the once-only and shutdown flags stay 0, so a flag read under the
    // wrong key would fail below.
    item.active = item.installUpdates = item.takeOverMachine = 1;
    const qsx::Uuid uuid = qsx::Uuid::generate();
    std::memcpy(item.uuid, uuid.bytes().data(), 16);
    std::strcpy(item.name, "nightly");
    std::strcpy(item.message, "Back soon");
    std::strcpy(item.scriptName, "clean.sh");
    std::strcpy(record.schedules[1].name, "second");

    const Array schedules = object.schedules();
    ASSERT_EQ(schedules.size(), 2u);
    const Dictionary& dict = *schedules[0].dictionary();
    EXPECT_EQ(str(dict, kScheduleItemNameKey), "nightly");
    // Times are given in minutes since midnight: 22:30 is 1350 and 2:15 is 135. The end lies
    // before the start here, and the two numbers are passed on without being put in order.
    EXPECT_EQ(at(dict, kScheduleItemStartTimeKey).uint64Value(), 22u * 60 + 30);
    EXPECT_EQ(at(dict, kScheduleItemEndTimeKey).uint64Value(), 2u * 60 + 15);
    EXPECT_EQ(at(dict, kScheduleItemDayOfWeekKey).uint64Value(), 0x06u);
    EXPECT_TRUE(at(dict, kScheduleItemActivateScheduleKey).boolValue());
    EXPECT_TRUE(at(dict, kScheduleItemInstallUpdatesKey).boolValue());
    EXPECT_TRUE(at(dict, kScheduleItemTakeoverMachineKey).boolValue());
    EXPECT_FALSE(at(dict, kScheduleItemOnceOnlyKey).boolValue());
    EXPECT_FALSE(at(dict, kScheduleItemShutdownAfterKey).boolValue());
    // The record was given no flag for this. The key is true for the item that has a script name
    // and false for the one that has none.
    EXPECT_TRUE(at(dict, kScheduleItemRunScriptKey).boolValue());
    EXPECT_FALSE(at(*schedules[1].dictionary(), kScheduleItemRunScriptKey).boolValue());
    EXPECT_EQ(str(dict, kScheduleItemMessageKey), "Back soon");
    EXPECT_EQ(str(dict, kScheduleItemScriptNameKey), "clean.sh");
    EXPECT_EQ(str(dict, kScheduleItemUUIDKey), uuid.string());

    // Back into a fresh object: the same record.
    QSXScheduleObject copy;
    copy.qsxschedule()->schedules[5].active = 1; // stale: cleared by the setter
    copy.setSchedules(schedules);
    // Compares all bytes, so the two unused slots' neighbours, the cleared slot 5 and the second
    // item's zero uuid must all match as well. The zero uuid must come back as zeros and not be
    // replaced by a new one.
    EXPECT_EQ(std::memcmp(copy.qsxschedule(), &record, sizeof(QSXSchedule)), 0);

    // The record is a reference into the first object, so this changes what its getter sees. With
    // 11 the whole list is refused, not shortened to the ten slots that exist.
    record.numberOfSchedules = 11;
    EXPECT_TRUE(object.schedules().empty()) << "a count past ten is not believed";

    // More than ten dictionaries: ten go in and the count says so.
    Array many(12, schedules[1]);
    copy.setSchedules(many);
    // The count is lowered to what was stored. Writing 12 would make the getter treat the record
    // as damaged and return nothing.
    EXPECT_EQ(copy.qsxschedule()->numberOfSchedules, 10);
}
