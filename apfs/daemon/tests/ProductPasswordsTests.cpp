// Product passwords: the stored record, the derivation input, the gate and the changes to the list.
#include "apfs/daemon/ProductPasswords.h"

#include "QSXConstants.h"
#include "platform/core/Uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qsx::quiescord {
namespace {

// Eight bytes, the length of salt that the gate accepts; the malformed-entry test tries seven and
// nine.
const Data kFixedSalt { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };

// A cheap stand-in for the 75187-round derivation where the test is about the list, not the hash: the
// input's first 32 bytes mixed with the salt, so distinct short passwords and salts give distinct keys.
bool cheapDerive(const std::string& input, const std::uint8_t* salt, std::size_t saltSize, std::uint8_t* key,
    std::size_t keySize)
{
    // With kFixedSalt the input "p" (0x70) gives 0x71 as its first byte; past the end of the input
    // the key just repeats the salt, so the next byte is 0x23. Inputs that differ only beyond
    // `keySize` bytes give the same key.
    for (std::size_t i = 0; i < keySize; ++i)
        key[i] = static_cast<std::uint8_t>((i < input.size() ? input[i] : 0) ^ salt[i % saltSize]);
    return true;
}

// The salt source and the key deriver are process-wide hooks. Tests put in what they need and use
// the real ones otherwise; the helpers read the stored entries without going through the code
// under test.
class ProductPasswordsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A hook left behind would reach the next test: a cheap derivation would spoil the tests
        // that need the real one, and some hooks refer to local variables of the test that set
        // them.
        setSaltSourceForTesting({});
        setKeyDeriverForTesting({});
    }
    static void useCheapDerivation() { setKeyDeriverForTesting(cheapDerive); }
    static void useFixedSalt()
    {
        // Fills at most the eight bytes of kFixedSalt; a larger request would leave the rest of
        // the buffer as it was.
        setSaltSourceForTesting([](std::uint8_t* bytes, std::size_t count) {
            std::copy_n(kFixedSalt.begin(), std::min(count, kFixedSalt.size()), bytes);
            return true;
        });
    }
    // Gives an empty array when the key is absent or holds something else. Otherwise the reference
    // points into `preferences` and must not be used after the list is replaced, so tests that
    // compare before and after take a copy.
    static const Array& entries(const Dictionary& preferences)
    {
        static const Array none;
        const Value* v = find(preferences, kPreferencePasswordsKey);
        return v && v->array() ? *v->array() : none;
    }
    // The marker keeps a missing or non-text field apart from one that holds an empty string.
    static std::string field(const Value& entry, const char* key)
    {
        const Value* v = entry.find(key);
        return v && v->string() ? *v->string() : "<absent>";
    }
    // Missing or wrongly typed data comes back empty, so that a comparison with the expected bytes
    // fails in place of a null being followed.
    static Data recordData(const Value& entry, const char* key)
    {
        const Value* record = entry.find(kPreferencePasswordKey);
        const Value* v = record ? record->find(key) : nullptr;
        return v && v->data() ? *v->data() : Data {};
    }
    // ASSERT_FALSE returns from this helper only; the calling test is marked as failed but runs
    // on.
    static void add(Dictionary& preferences, const std::string& password, const std::string& description)
    {
        auto error = addPassword(preferences, password, description);
        ASSERT_FALSE(error) << error->code;
    }
};

::testing::AssertionResult isPasswordError(const std::optional<ErrorObject>& error, std::int64_t code)
{
    if (!error)
        return ::testing::AssertionFailure() << "no error, expected " << code;
    // The extra information must be empty too: a password error carries its domain and code and
    // nothing else.
    if (error->domain != kQSXPreferenceErrorDomain || error->code != code || !error->userInfo.empty())
        return ::testing::AssertionFailure() << error->domain << " " << error->code << ", expected " << code;
    return ::testing::AssertionSuccess();
}

TEST_F(ProductPasswordsTest, StoredRecordMatchesAnIndependentVectorAndEitherSpellingMatches)
{
    useFixedSalt();
    Dictionary preferences;
    // The password is stored in its decomposed spelling while the expected hash was made from the
    // composed one (C3 A9), so the hash can agree only if the text is composed before it is
    // derived.
    add(preferences, "cafe\xCC\x81", "Lab"); // decomposed: e + combining acute
    ASSERT_EQ(entries(preferences).size(), 1u);
    const Value& entry = entries(preferences)[0];

    // python3 -c 'import hashlib, unicodedata; print(hashlib.pbkdf2_hmac("sha256",
    //   unicodedata.normalize("NFC", "caf\u00e9").encode(), bytes.fromhex("0123456789abcdef"), 75187, 32).hex())'
    const Data expectedHash { 0x00, 0xe6, 0xcd, 0x6d, 0x91, 0x26, 0xce, 0x7e, 0x36, 0x8f, 0xce, 0x3c, 0x1a, 0xde, 0x29,
        0x39, 0x79, 0x2f, 0xde, 0x2d, 0x22, 0x9d, 0x5a, 0xca, 0x24, 0xe2, 0xd3, 0xb1, 0x3c, 0x66, 0xaa, 0xba };
    EXPECT_EQ(recordData(entry, kPreferenceHashKey), expectedHash);
    EXPECT_EQ(recordData(entry, kPreferenceSaltKey), kFixedSalt);
    EXPECT_EQ(recordData(entry, kPreferenceTypeKey), (Data { 0x20, 0x20, 0x20, 0x30 }));
    // Hash, salt and type make up the whole record; a fourth key would be a change of the stored
    // format.
    EXPECT_EQ(entry.find(kPreferencePasswordKey)->dictionary()->size(), 3u);

    EXPECT_EQ(field(entry, kPreferenceDescKey), "Lab");
    auto uuid = Uuid::parse(field(entry, kPreferenceUUIDKey));
    ASSERT_TRUE(uuid) << field(entry, kPreferenceUUIDKey);
    EXPECT_EQ(uuid->string(), field(entry, kPreferenceUUIDKey)); // upper case

    struct Case {
        const char* attempt;
        bool matched;
    } cases[] = {
        { "caf\xC3\xA9", true },    // precomposed
        { "cafe\xCC\x81", true },   // decomposed, as stored
        { "cafe", false },
    };
    for (const auto& c : cases) {
        auto match = matchPassword(preferences, std::string(c.attempt));
        EXPECT_EQ(match.matched, c.matched) << c.attempt;
        EXPECT_EQ(match.description, c.matched ? std::optional<std::string>("Lab") : std::nullopt) << c.attempt;
    }
}

TEST_F(ProductPasswordsTest, DerivationInputIsTheComposedTextCutAt128BytesAndAtANul)
{
    std::vector<std::string> inputs;
    // Notes each input before passing it on to the cheap derivation, so the test sees exactly the
    // bytes that would be hashed.
    setKeyDeriverForTesting([&](const std::string& input, const std::uint8_t* salt, std::size_t saltSize,
                                std::uint8_t* key, std::size_t keySize) {
        inputs.push_back(input);
        return cheapDerive(input, salt, saltSize, key, keySize);
    });
    // 127 bytes leave room for one more below the limit of 128. The composed letter is C3 A9, so
    // only C3 fits. The decomposed one takes 130 bytes in all; cutting before composing would keep
    // a plain "e" as byte 128, so the expected C3 proves the order.
    const std::string a127(127, 'a');
    struct Case {
        std::string password, input;
    } cases[] = {
        { std::string(200, 'x'), std::string(128, 'x') },
        { std::string(128, 'x'), std::string(128, 'x') },
        { a127 + "\xC3\xA9", a127 + "\xC3" },                     // the cut may split a character
        { a127 + "e\xCC\x81", a127 + "\xC3" },                    // composed first, then cut
        { std::string("ab\0cd", 5), "ab" },                       // a NUL ends the input
        { "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C" }, // Hangul jamo compose
    };
    for (const auto& c : cases) {
        inputs.clear();
        Dictionary preferences;
        add(preferences, c.password, "d");
        // Adding derives once, and matching against a list of one entry derives once; the list is
        // cleared in between so that each call is judged by its own input.
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], c.input) << c.password;
        inputs.clear();
        matchPassword(preferences, c.password);
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0], c.input) << c.password;
    }
}

TEST_F(ProductPasswordsTest, PasswordsEqualInTheirFirst128BytesMatchWithTheRealDerivation)
{
    const std::string head(128, 'p');
    Dictionary preferences;
    add(preferences, head + "first tail", "long");
    EXPECT_TRUE(matchPassword(preferences, head + "another tail").matched);
    EXPECT_TRUE(matchPassword(preferences, head).matched);
    // Here the "q" is byte 128, the last one that counts, so the two inputs differ. In the
    // attempts above the difference begins at byte 129 and is cut off.
    EXPECT_FALSE(matchPassword(preferences, std::string(127, 'p') + "q" + "first tail").matched);
}

// Two entries share a password, so the expected "later" shows that the search does not stop at the
// first match but goes through the list to its end.
TEST_F(ProductPasswordsTest, TheGateAnswersTheLastOfSeveralMatchesAndIgnoresTheSwitchAndType)
{
    useCheapDerivation();
    Dictionary preferences;
    add(preferences, "shared", "first");
    add(preferences, "other", "middle");
    add(preferences, "shared", "later");
    // With the switch off and the type of each record overwritten below, the gate is still
    // expected to match: it compares only the hash made with the stored salt.
    setPasswordsEnabled(preferences, false);
    for (Value& entry : *preferences[kPreferencePasswordsKey].array())
        (*(*entry.dictionary())[kPreferencePasswordKey].dictionary())[kPreferenceTypeKey] = Data { 1 };

    auto match = matchPassword(preferences, std::string("shared"));
    EXPECT_TRUE(match.matched);
    EXPECT_EQ(match.description, "later");
    EXPECT_EQ(matchPassword(preferences, std::string("other")).description, "middle");

    // No password, a wrong one, an empty one and one with the byte FF, which never occurs in
    // UTF-8: each is a plain miss without a description, not an error.
    for (const auto& attempt : { std::optional<std::string>(), std::optional<std::string>("nothing"),
             std::optional<std::string>(""), std::optional<std::string>("shared\xFF") }) {
        auto miss = matchPassword(preferences, attempt);
        EXPECT_FALSE(miss.matched);
        EXPECT_FALSE(miss.description);
    }
    EXPECT_FALSE(matchPassword({}, std::string("shared")).matched);
}

TEST_F(ProductPasswordsTest, MalformedEntriesNeverMatchAndListOnlyTheirTextKeys)
{
    useCheapDerivation();
    useFixedSalt();
    Dictionary good;
    // A real entry supplies a salt and a hash that belong together, so the entries built from them
    // below fail through their shape and not through a wrong password.
    add(good, "secret", "good");
    const Value& wellFormed = entries(good)[0];
    const Data salt = recordData(wellFormed, kPreferenceSaltKey);
    const Data hash = recordData(wellFormed, kPreferenceHashKey);
    // Wraps a record in an otherwise usable entry described as "bad", so a wrong match would give
    // itself away by its description.
    auto entryWith = [&](Value record) {
        return Value(Dictionary { { kPreferenceDescKey, "bad" }, { kPreferenceUUIDKey, "U" }, { kPreferencePasswordKey, record } });
    };
    // Both helpers take a copy, so `salt` and `hash` keep their proper lengths for the other
    // entries.
    auto longer = [](Data d) { d.push_back(0); return d; };
    auto shorter = [](Data d) { d.pop_back(); return d; };

    // Each entry has a defect of its own: no dictionary, no record, a record that is text, half a
    // record, a salt of 7 or 9 bytes, a hash of 31 or 33, or a field of the wrong type. The
    // well-formed entry comes after them, so the search must get past each one to reach it.
    Array stored {
        Value("not a dictionary"),
        Value(Dictionary { { kPreferenceDescKey, "no record" } }),
        entryWith(Value("record is text")),
        entryWith(Dictionary { { kPreferenceHashKey, hash } }),
        entryWith(Dictionary { { kPreferenceSaltKey, salt } }),
        entryWith(Dictionary { { kPreferenceSaltKey, shorter(salt) }, { kPreferenceHashKey, hash } }),
        entryWith(Dictionary { { kPreferenceSaltKey, salt }, { kPreferenceHashKey, shorter(hash) } }),
        entryWith(Dictionary { { kPreferenceSaltKey, longer(salt) }, { kPreferenceHashKey, hash } }),
        entryWith(Dictionary { { kPreferenceSaltKey, salt }, { kPreferenceHashKey, longer(hash) } }),
        entryWith(Dictionary { { kPreferenceSaltKey, "salt" }, { kPreferenceHashKey, hash } }),
        Value(Dictionary { { kPreferenceDescKey, 7 }, { kPreferenceUUIDKey, Data { 1 } } }),
        wellFormed,
        Value(Dictionary {}),
    };
    Dictionary preferences;
    replacePasswords(preferences, stored, true);
    ASSERT_EQ(entries(preferences).size(), stored.size()); // stored unchecked

    auto match = matchPassword(preferences, std::string("secret"));
    EXPECT_TRUE(match.matched);
    EXPECT_EQ(match.description, "good");
    // Since the last match wins, the well-formed entry would hide a malformed one that matched
    // before it. Taking off the empty dictionary and then the well-formed entry leaves only the
    // malformed ones to be tried.
    stored.pop_back();
    stored.pop_back(); // without the well-formed entry nothing matches
    replacePasswords(preferences, stored, true);
    EXPECT_FALSE(matchPassword(preferences, std::string("secret")).matched);

    replacePasswords(preferences, Array { Value(wellFormed), Value(Dictionary { { kPreferenceDescKey, "" } }), Value(3),
                                          Value(Dictionary { { kPreferenceDescKey, 7 }, { kPreferenceUUIDKey, "V" } }) },
        true);
    // Four entries go in and three come out: the number is dropped, the empty description is kept,
    // and the description 7 is left out while its entry stays with the UUID alone.
    Array expected {
        Dictionary { { kPreferenceDescKey, "good" }, { kPreferenceUUIDKey, field(wellFormed, kPreferenceUUIDKey) } },
        Dictionary { { kPreferenceDescKey, "" } },
        Dictionary { { kPreferenceUUIDKey, "V" } },
    };
    EXPECT_TRUE(Value(listPasswords(preferences)).identical(Value(expected))) << Value(listPasswords(preferences)).description();

    // Text in place of the array is treated as an empty list by both the gate and the listing.
    Dictionary notAnArray { { kPreferencePasswordsKey, "text" } };
    EXPECT_FALSE(matchPassword(notAnArray, std::string("secret")).matched);
    EXPECT_TRUE(listPasswords(notAnArray).empty());
}

TEST_F(ProductPasswordsTest, ListingCarriesDescriptionAndUuidOnly)
{
    useCheapDerivation();
    Dictionary preferences;
    add(preferences, "one", "First");
    add(preferences, "two", "Second");
    Array list = listPasswords(preferences);
    ASSERT_EQ(list.size(), 2u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Dictionary& shown = *list[i].dictionary();
        // Exactly two keys: this would also catch a key that the loop below does not name.
        EXPECT_EQ(shown.size(), 2u);
        for (const char* hidden : { kPreferencePasswordKey, kPreferenceHashKey, kPreferenceSaltKey, kPreferenceTypeKey })
            EXPECT_FALSE(find(shown, hidden)) << hidden;
        // Comparing by position checks the order too, so the listing has to follow the stored
        // list.
        EXPECT_EQ(field(list[i], kPreferenceDescKey), field(entries(preferences)[i], kPreferenceDescKey));
        EXPECT_EQ(field(list[i], kPreferenceUUIDKey), field(entries(preferences)[i], kPreferenceUUIDKey));
    }
    EXPECT_NE(field(list[0], kPreferenceUUIDKey), field(list[1], kPreferenceUUIDKey));
}

TEST_F(ProductPasswordsTest, AddRefusesInOrderAndLeavesThePreferencesAsTheyWere)
{
    useCheapDerivation();
    // Four passwords is the most that addPassword allows, so this one is full, while `one` has
    // room and lets the later checks be reached.
    Dictionary four { { kPreferenceEnablePassKey, true } };
    for (const char* d : { "a", "b", "c", "d" })
        add(four, d, d);
    Dictionary one;
    add(one, "x", "x");

    // Each row but the last leaves the salt source failing, and all leave the derivation failing,
    // so a code of 3103 or above also proves that its check comes before any random bytes are
    // drawn. The row for 3102 shows that the salt is drawn before the derivation.
    struct Case {
        const char* name;
        const Dictionary& preferences;
        std::optional<std::string> password, description;
        bool saltFails, deriveFails;
        std::int64_t code;
    } cases[] = {
        { "nil description", one, "p", std::nullopt, true, true, 3105 },
        { "empty description", one, "p", "", true, true, 3105 },
        { "nil password", one, std::nullopt, "d", true, true, 3105 },
        { "empty password", one, "", "d", true, true, 3105 },
        { "fifth password", four, "p", "e", true, true, 3104 },
        { "no canonical form", one, "p\xC3", "d", true, true, 3103 },
        { "no random bytes", one, "p", "d", true, true, 3102 },
        { "derivation fails", one, "p", "d", false, true, 3101 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On success the bytes are left unwritten, which does no harm here: the only row with a
        // working salt source goes on to fail in the derivation.
        setSaltSourceForTesting([&](std::uint8_t*, std::size_t) { return !c.saltFails; });
        setKeyDeriverForTesting([&](const std::string& i, const std::uint8_t* s, std::size_t ss, std::uint8_t* k,
                                    std::size_t ks) { return !c.deriveFails && cheapDerive(i, s, ss, k, ks); });
        // Each row works on a copy, so the original is there to compare with and the next row
        // starts from the same state.
        Dictionary preferences = c.preferences;
        EXPECT_TRUE(isPasswordError(addPassword(preferences, c.password, c.description), c.code));
        EXPECT_TRUE(Value(preferences).identical(Value(c.preferences))) << Value(preferences).description();
    }
}

TEST_F(ProductPasswordsTest, AddAppendsWithoutADuplicateCheckAndReplacesANonArray)
{
    useCheapDerivation();
    // Starts with text where the array belongs. The first add has to put an array in its place,
    // and the second has to append to that array.
    Dictionary preferences { { kPreferencePasswordsKey, "garbage" } };
    add(preferences, "p1", "same");
    add(preferences, "p2", "same");
    ASSERT_EQ(entries(preferences).size(), 2u);
    EXPECT_EQ(field(entries(preferences)[1], kPreferenceDescKey), "same");
    // The description need not be unique; the UUID is what tells the two entries apart.
    EXPECT_NE(field(entries(preferences)[0], kPreferenceUUIDKey), field(entries(preferences)[1], kPreferenceUUIDKey));
    EXPECT_FALSE(find(preferences, kPreferenceEnablePassKey)); // adding does not switch passwords on
}

TEST_F(ProductPasswordsTest, DeleteRemovesTheFirstMatchAndTheLastSwitchesOff)
{
    useCheapDerivation();
    Dictionary preferences { { kPreferenceEnablePassKey, true } };
    add(preferences, "p1", "twin");
    add(preferences, "p2", "twin");
    // The UUID of the second twin, to prove below that it was the first one that went.
    std::string laterUuid = field(entries(preferences)[1], kPreferenceUUIDKey);

    // Starts as true so that the false expected below must have been written by the call.
    bool last = true;
    ASSERT_FALSE(deletePassword(preferences, std::string("twin"), &last));
    EXPECT_FALSE(last);
    ASSERT_EQ(entries(preferences).size(), 1u);
    EXPECT_EQ(field(entries(preferences)[0], kPreferenceUUIDKey), laterUuid);
    EXPECT_TRUE(passwordsEnabled(preferences));

    Dictionary before = preferences;
    EXPECT_TRUE(isPasswordError(deletePassword(preferences, std::nullopt, &last), 3105));
    // Descriptions are compared with regard to case, so "Twin" is not found. A missing description
    // is an argument error, 3105, while an empty one is searched for and not found, 3106.
    EXPECT_TRUE(isPasswordError(deletePassword(preferences, std::string("Twin"), &last), 3106));
    EXPECT_TRUE(isPasswordError(deletePassword(preferences, std::string(""), &last), 3106));
    EXPECT_FALSE(last);
    EXPECT_TRUE(Value(preferences).identical(Value(before)));

    ASSERT_FALSE(deletePassword(preferences, std::string("twin"), &last));
    EXPECT_TRUE(last);
    EXPECT_TRUE(entries(preferences).empty());
    // The emptied list stays as an array and its key is not removed; the switch is stored as a
    // true boolean false, so no gate is left on without a password to open it.
    EXPECT_TRUE(find(preferences, kPreferencePasswordsKey)->isArray());
    EXPECT_TRUE(Value(*find(preferences, kPreferenceEnablePassKey)).identical(Value(false)));
    // The out parameter may be left away. An emptied list and, below, preferences without any list
    // give the same answer as an unknown description.
    EXPECT_TRUE(isPasswordError(deletePassword(preferences, std::string("twin")), 3106));

    Dictionary none;
    EXPECT_TRUE(isPasswordError(deletePassword(none, std::string("twin")), 3106));
    // An empty description is a description like any other.
    replacePasswords(preferences, Array { Value(Dictionary { { kPreferenceDescKey, "" } }) }, true);
    // The entry has no password record, which shows that deleting goes by the description alone.
    EXPECT_FALSE(deletePassword(preferences, std::string("")));
}

TEST_F(ProductPasswordsTest, EditKeepsUuidAndPlaceAndActsOnTheFirstMatch)
{
    useCheapDerivation();
    Dictionary preferences;
    add(preferences, "old", "twin");
    add(preferences, "other", "twin");
    // A copy, because the edit changes the array that entries() refers to.
    Array before = entries(preferences);
    int salts = 0;
    // Each draw has its own filling: 0xA0 + 1 gives 0xA1 for the first. The eight bytes of 0xA1
    // expected below show that the edit drew a new salt and drew it just once.
    setSaltSourceForTesting([&](std::uint8_t* bytes, std::size_t count) {
        std::fill_n(bytes, count, static_cast<std::uint8_t>(0xA0 + ++salts));
        return true;
    });

    ASSERT_FALSE(editPassword(preferences, std::string("new"), std::string("twin"), std::string("renamed")));
    const Array& after = entries(preferences);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(field(after[0], kPreferenceDescKey), "renamed");
    EXPECT_EQ(field(after[0], kPreferenceUUIDKey), field(before[0], kPreferenceUUIDKey));
    EXPECT_EQ(recordData(after[0], kPreferenceSaltKey), Data(8, 0xA1));
    EXPECT_NE(recordData(after[0], kPreferenceHashKey), recordData(before[0], kPreferenceHashKey));
    EXPECT_EQ(recordData(after[0], kPreferenceTypeKey), (Data { 0x20, 0x20, 0x20, 0x30 }));
    // The second twin has the same description and must come through unchanged, its salt and hash
    // included.
    EXPECT_TRUE(after[1].identical(before[1]));
    EXPECT_EQ(matchPassword(preferences, std::string("new")).description, "renamed");
    EXPECT_FALSE(matchPassword(preferences, std::string("old")).matched);
}

TEST_F(ProductPasswordsTest, EditRefusesInOrderAndLeavesThePreferencesAsTheyWere)
{
    useCheapDerivation();
    Dictionary stored;
    add(stored, "p", "known");
    // An empty list and, in `none`, no list at all are different states that must both end in
    // 3106.
    Dictionary emptyList { { kPreferencePasswordsKey, Array {} } };
    Dictionary none;

    // The row with an empty new password and no list gives 3105, so the arguments are checked
    // before the entry is looked up. A missing description gives 3106 here, where deletePassword
    // answers 3105. As with adding, the failing hooks show that the earlier checks come before the
    // salt and the derivation.
    struct Case {
        const char* name;
        const Dictionary& preferences;
        std::optional<std::string> password, description, newDescription;
        bool saltFails, deriveFails;
        std::int64_t code;
    } cases[] = {
        { "nil new description", stored, "n", "known", std::nullopt, true, true, 3105 },
        { "empty new description", stored, "n", "known", "", true, true, 3105 },
        { "nil new password", stored, std::nullopt, "known", "m", true, true, 3105 },
        { "empty new password", none, "", "known", "m", true, true, 3105 },
        { "no list", none, "n", "known", "m", true, true, 3106 },
        { "empty list", emptyList, "n", "known", "m", true, true, 3106 },
        { "no such description", stored, "n", "unknown", "m", true, true, 3106 },
        { "nil description", stored, "n", std::nullopt, "m", true, true, 3106 },
        { "no canonical form", stored, "\xFFn", "known", "m", true, true, 3103 },
        { "no random bytes", stored, "n", "known", "m", true, true, 3102 },
        { "derivation fails", stored, "n", "known", "m", false, true, 3101 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setSaltSourceForTesting([&](std::uint8_t*, std::size_t) { return !c.saltFails; });
        setKeyDeriverForTesting([&](const std::string& i, const std::uint8_t* s, std::size_t ss, std::uint8_t* k,
                                    std::size_t ks) { return !c.deriveFails && cheapDerive(i, s, ss, k, ks); });
        Dictionary preferences = c.preferences;
        EXPECT_TRUE(isPasswordError(editPassword(preferences, c.password, c.description, c.newDescription), c.code));
        // A refused edit must not leave a new description beside an old hash, so the whole
        // dictionary is compared.
        EXPECT_TRUE(Value(preferences).identical(Value(c.preferences))) << Value(preferences).description();
    }
}

TEST_F(ProductPasswordsTest, SwitchAndReplaceStoreWhatTheyAreGiven)
{
    Dictionary preferences;
    EXPECT_FALSE(passwordsEnabled(preferences));
    setPasswordsEnabled(preferences, true); // accepted with no password stored
    EXPECT_TRUE(Value(*find(preferences, kPreferenceEnablePassKey)).identical(Value(true)));
    EXPECT_TRUE(passwordsEnabled(preferences));
    // The number 1 counts as on, so reading the switch is looser than writing it, which stores a
    // boolean.
    EXPECT_TRUE(passwordsEnabled({ { kPreferenceEnablePassKey, 1 } }));

    // One more than addPassword would allow, with entries that have no password record, to show
    // that replacing checks neither the count nor the contents.
    Array five(5, Value(Dictionary { { kPreferenceDescKey, "d" } }));
    replacePasswords(preferences, five, false);
    EXPECT_FALSE(passwordsEnabled(preferences));
    EXPECT_EQ(entries(preferences).size(), 5u); // unchecked, even past four
    // No list is stored as an empty array, and the switch follows its argument even so: unlike
    // deleting the last password, replacing does not turn it off.
    replacePasswords(preferences, std::nullopt, true);
    EXPECT_TRUE(Value(*find(preferences, kPreferencePasswordsKey)).identical(Value(Array {})));
    EXPECT_TRUE(passwordsEnabled(preferences));
}

} // namespace
} // namespace qsx::quiescord
