#include "apfs/daemon/ProductPasswords.h"

#include "QSXConstants.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/services/authorization/KeyDerivation.h"
#include "platform/services/authorization/SecRandom.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace qsx::quiescord {

namespace {

constexpr std::int64_t kDerivationFailed = 3101;
constexpr std::int64_t kRandomFailed = 3102;
constexpr std::int64_t kNoCanonicalForm = 3103;
constexpr std::int64_t kTooManyPasswords = 3104;
constexpr std::int64_t kMissingArgument = 3105;
constexpr std::int64_t kNoSuchPassword = 3106;

ErrorObject passwordError(std::int64_t code) { return ErrorObject { kQSXPreferenceErrorDomain, code, {} }; }

std::mutex g_seamLock;
SaltSource g_saltSource;
KeyDeriver g_keyDeriver;

bool realSalt(std::uint8_t* bytes, std::size_t count)
{
    return SecRandomCopyBytes(kSecRandomDefault, count, bytes) == errSecSuccess;
}

bool realDerive(const std::string& input, const std::uint8_t* salt, std::size_t saltSize, std::uint8_t* key,
    std::size_t keySize)
{
    return CCKeyDerivationPBKDF(kCCPBKDF2, input.data(), input.size(), salt, saltSize, kCCPRFHmacAlgSHA256,
               kPasswordRounds, key, keySize)
        == kCCSuccess;
}

bool makeSalt(std::uint8_t* bytes, std::size_t count)
{
    SaltSource source;
    {
        std::lock_guard lock(g_seamLock);
        source = g_saltSource;
    }
    return source ? source(bytes, count) : realSalt(bytes, count);
}

bool derive(const std::string& input, const std::uint8_t* salt, std::uint8_t* key)
{
    KeyDeriver deriver;
    {
        std::lock_guard lock(g_seamLock);
        deriver = g_keyDeriver;
    }
    return deriver ? deriver(input, salt, kPasswordSaltSize, key, kPasswordHashSize)
                   : realDerive(input, salt, kPasswordSaltSize, key, kPasswordHashSize);
}

// The bytes the key is derived from: the NFC form in UTF-8, cut to 128 bytes (even inside a character)
// and read as a C string, so an embedded NUL ends it. nullopt when there is no canonical form.
std::optional<std::string> derivationInput(const std::string& password)
{
    // Text that is not well-formed UTF-8 has no canonical form: normalising would turn every bad byte
    // into U+FFFD, and distinct passwords would then derive the same key.
    if (!isWellFormedUtf8(password))
        return std::nullopt;
    std::string composed = toNFC(password);
    composed.resize(std::min({ composed.size(), kPasswordInputLimit, composed.find('\0') }));
    return composed;
}

// A new {"Type", "Hash", "Salt"} for `password`, or the error of the failing step.
std::optional<ErrorObject> makeRecord(const std::string& password, Dictionary& record)
{
    auto input = derivationInput(password);
    if (!input)
        return passwordError(kNoCanonicalForm);
    Data salt(kPasswordSaltSize);
    if (!makeSalt(salt.data(), salt.size()))
        return passwordError(kRandomFailed);
    Data hash(kPasswordHashSize);
    if (!derive(*input, salt.data(), hash.data()))
        return passwordError(kDerivationFailed);
    record = Dictionary {
        { kPreferenceTypeKey, Data { 0x20, 0x20, 0x20, 0x30 } },
        { kPreferenceHashKey, std::move(hash) },
        { kPreferenceSaltKey, std::move(salt) },
    };
    return std::nullopt;
}

const Array* storedEntries(const Dictionary& preferences)
{
    const Value* v = find(preferences, kPreferencePasswordsKey);
    return v ? v->array() : nullptr;
}

const std::string* stringIn(const Value& entry, const char* key)
{
    const Value* v = entry.find(key);
    return v ? v->string() : nullptr;
}

// Index of the first entry whose description is exactly `description`.
std::optional<std::size_t> firstWithDescription(const Array& entries, const std::string& description)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string* d = stringIn(entries[i], kPreferenceDescKey);
        if (d && *d == description)
            return i;
    }
    return std::nullopt;
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

} // namespace

PasswordMatch matchPassword(const Dictionary& preferences, const std::optional<std::string>& password)
{
    PasswordMatch result;
    if (!password)
        return result;
    auto input = derivationInput(*password);
    if (!input)
        return result;
    const Array* entries = storedEntries(preferences);
    if (!entries)
        return result;
    for (const Value& entry : *entries) {
        const Value* record = entry.find(kPreferencePasswordKey);
        if (!record)
            continue;
        const Value* salt = record->find(kPreferenceSaltKey);
        const Value* hash = record->find(kPreferenceHashKey);
        // Only a record of the sizes written here is compared; anything else would be read past its end.
        if (!salt || !salt->data() || salt->data()->size() != kPasswordSaltSize || !hash || !hash->data()
            || hash->data()->size() != kPasswordHashSize)
            continue;
        std::array<std::uint8_t, kPasswordHashSize> key {};
        if (!derive(*input, salt->data()->data(), key.data()))
            continue;
        // Every entry is tried and compared in constant time, so the time taken tells nothing about
        // which entry or how much of a hash matched.
        if (CRYPTO_memcmp(key.data(), hash->data()->data(), kPasswordHashSize) == 0) {
            result.matched = true;
            const std::string* d = stringIn(entry, kPreferenceDescKey);
            result.description = d ? std::optional<std::string>(*d) : std::nullopt;
        }
    }
    return result;
}

std::optional<ErrorObject> addPassword(Dictionary& preferences, const std::optional<std::string>& password,
    const std::optional<std::string>& description)
{
    if (!present(description) || !present(password))
        return passwordError(kMissingArgument);
    // A "Passwords" value that is not an array holds no entry; it is replaced like a missing one.
    const Array* stored = storedEntries(preferences);
    Array entries = stored ? *stored : Array {};
    if (entries.size() >= kMaximumPasswords)
        return passwordError(kTooManyPasswords);
    Dictionary record;
    if (auto error = makeRecord(*password, record))
        return error;
    entries.push_back(Dictionary {
        { kPreferenceDescKey, *description },
        { kPreferenceUUIDKey, Uuid::generate().string() },
        { kPreferencePasswordKey, std::move(record) },
    });
    preferences[kPreferencePasswordsKey] = std::move(entries);
    return std::nullopt;
}

std::optional<ErrorObject> deletePassword(Dictionary& preferences, const std::optional<std::string>& description,
    bool* lastDeleted)
{
    if (lastDeleted)
        *lastDeleted = false;
    if (!description)
        return passwordError(kMissingArgument);
    const Array* stored = storedEntries(preferences);
    if (!stored)
        return passwordError(kNoSuchPassword);
    auto index = firstWithDescription(*stored, *description);
    if (!index)
        return passwordError(kNoSuchPassword);
    Array entries = *stored;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index));
    bool emptied = entries.empty();
    preferences[kPreferencePasswordsKey] = std::move(entries);
    if (emptied)
        preferences[kPreferenceEnablePassKey] = false;
    if (lastDeleted)
        *lastDeleted = emptied;
    return std::nullopt;
}

std::optional<ErrorObject> editPassword(Dictionary& preferences, const std::optional<std::string>& newPassword,
    const std::optional<std::string>& description, const std::optional<std::string>& newDescription)
{
    if (!present(newDescription) || !present(newPassword))
        return passwordError(kMissingArgument);
    const Array* stored = storedEntries(preferences);
    if (!stored || stored->empty() || !description)
        return passwordError(kNoSuchPassword);
    auto index = firstWithDescription(*stored, *description);
    if (!index)
        return passwordError(kNoSuchPassword);
    Dictionary record;
    if (auto error = makeRecord(*newPassword, record))
        return error;
    Array entries = *stored;
    Dictionary& entry = *entries[*index].dictionary(); // found by its description, so a dictionary
    entry[kPreferenceDescKey] = *newDescription;
    entry[kPreferencePasswordKey] = std::move(record);
    preferences[kPreferencePasswordsKey] = std::move(entries);
    return std::nullopt;
}

void setPasswordsEnabled(Dictionary& preferences, bool enabled) { preferences[kPreferenceEnablePassKey] = enabled; }

void replacePasswords(Dictionary& preferences, const std::optional<Array>& passwords, bool enabled)
{
    preferences[kPreferenceEnablePassKey] = enabled;
    preferences[kPreferencePasswordsKey] = passwords.value_or(Array {});
}

Array listPasswords(const Dictionary& preferences)
{
    Array list;
    const Array* entries = storedEntries(preferences);
    if (!entries)
        return list;
    // An entry stored by a replace may lack keys or not be a dictionary at all: what is not a
    // dictionary is left out, and a description or UUID that is not a string is not listed.
    for (const Value& entry : *entries) {
        if (!entry.isDictionary())
            continue;
        Dictionary shown;
        for (const char* key : { kPreferenceDescKey, kPreferenceUUIDKey }) {
            if (const std::string* s = stringIn(entry, key))
                shown[key] = *s;
        }
        list.push_back(std::move(shown));
    }
    return list;
}

bool passwordsEnabled(const Dictionary& preferences)
{
    const Value* v = find(preferences, kPreferenceEnablePassKey);
    return v && v->boolValue();
}

void setSaltSourceForTesting(SaltSource source)
{
    std::lock_guard lock(g_seamLock);
    g_saltSource = std::move(source);
}

void setKeyDeriverForTesting(KeyDeriver deriver)
{
    std::lock_guard lock(g_seamLock);
    g_keyDeriver = std::move(deriver);
}

} // namespace qsx::quiescord
