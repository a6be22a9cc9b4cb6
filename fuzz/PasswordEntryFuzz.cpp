// fuzz-libs: apfs-common qsxauthorization OpenSSL::Crypto
// fuzz-sources: apfs/daemon/ProductPasswords.cpp
// Outside bytes as quiescord's preferences, as a replace of the password list can leave them: the gate
// and the listing must cope with any shape of "Passwords" without crashing or reading past a salt or
// hash, the listing must never show a secret, and a refused delete or edit must change nothing.
#include "QSXConstants.h"
#include "apfs/daemon/ProductPasswords.h"
#include "platform/core/PropertyList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using namespace qsx;
using namespace qsx::quiescord;

namespace {

[[noreturn]] void failed(const char* what, const Value& v)
{
    std::fprintf(stderr, "%s: %s\n", what, v.description().c_str());
    std::abort();
}

// The real derivation costs 75187 rounds per entry; the fuzzer is after the walk over the entries, so
// a cheap mix of input and salt stands in (an input can then be built to match, too).
bool cheapDerive(const std::string& input, const std::uint8_t* salt, std::size_t saltSize, std::uint8_t* key,
    std::size_t keySize)
{
    for (std::size_t i = 0; i < keySize; ++i)
        key[i] = static_cast<std::uint8_t>((i < input.size() ? input[i] : 0) ^ salt[i % saltSize]);
    return true;
}

void checkListing(const Dictionary& preferences)
{
    Value list(listPasswords(preferences));
    for (const Value& shown : *list.array()) {
        const Dictionary* d = shown.dictionary();
        if (!d)
            failed("a listed password is not a dictionary", list);
        for (const auto& [key, value] : *d) {
            if ((key != kPreferenceDescKey && key != kPreferenceUUIDKey) || !value.isString())
                failed("the listing shows more than descriptions and UUIDs", list);
        }
    }
}

// A refused change leaves the preferences exactly as they were.
void checkRefusalChangesNothing(const Dictionary& preferences, const std::optional<std::string>& description)
{
    Dictionary copy = preferences;
    if (deletePassword(copy, description) && !Value(copy).identical(Value(preferences)))
        failed("a refused delete changed the preferences", Value(copy));
    copy = preferences;
    if (editPassword(copy, std::string("fuzz"), description, std::string("new")) && !Value(copy).identical(Value(preferences)))
        failed("a refused edit changed the preferences", Value(copy));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool seamsSet = [] {
        setKeyDeriverForTesting(cheapDerive);
        return true;
    }();
    (void)seamsSet;

    auto value = readPropertyList(std::span<const std::uint8_t>(data, size));
    if (!value || !value->dictionary())
        return 0;
    const Dictionary& preferences = *value->dictionary();

    for (const auto& password : { std::optional<std::string>("fuzz"), std::optional<std::string>(),
             std::optional<std::string>(std::string(200, 'f')) }) {
        PasswordMatch match = matchPassword(preferences, password);
        if (!match.matched && match.description)
            failed("a description without a match", *value);
    }
    checkListing(preferences);
    checkRefusalChangesNothing(preferences, std::string("fuzz"));
    checkRefusalChangesNothing(preferences, std::nullopt);
    return 0;
}
