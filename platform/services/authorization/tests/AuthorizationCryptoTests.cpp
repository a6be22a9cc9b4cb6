// Random bytes and PBKDF2 against published vectors (RFC 6070 for SHA-1; the same inputs for SHA-256).
#include "platform/services/authorization/KeyDerivation.h"
#include "platform/services/authorization/SecRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

using namespace qsx;

namespace {

// Checks key derivation and random bytes from the outside: derived keys are turned into hex and
// compared with known vectors, and both functions are tried with bad and with empty input. Random
// output has no expected value, so it is only compared with a second draw and with zeros.
std::string hex(const std::uint8_t* p, std::size_t n)
{
    std::string out;
    // Two digits and the terminating NUL that snprintf writes for each byte.
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        out += buf;
    }
    return out;
}

TEST(AuthorizationCryptoTests, PBKDF2MatchesPublishedVectors)
{
    struct Case {
        CCPseudoRandomAlgorithm prf;
        // Strings with a length of their own, so a password or salt can contain a NUL.
        // "pass\0word" is 4 + 1 + 4 = 9 bytes and would end after 4 as a C string.
        std::string password, salt;
        unsigned rounds;
        std::size_t length;
        const char* expected;
    };
    const Case cases[] = {
        { kCCPRFHmacAlgSHA1, "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6" },
        { kCCPRFHmacAlgSHA1, "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633" },
        { kCCPRFHmacAlgSHA1, std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3" },
        { kCCPRFHmacAlgSHA256, "password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af" },
        { kCCPRFHmacAlgSHA256, "password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43" },
    };
    for (const auto& c : cases) {
        // Larger than the longest key asked for, 32 bytes; only the first c.length bytes are
        // compared.
        std::array<std::uint8_t, 64> key {};
        ASSERT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, c.password.data(), c.password.size(), reinterpret_cast<const std::uint8_t*>(c.salt.data()),
                      c.salt.size(), c.prf, c.rounds, key.data(), c.length),
            kCCSuccess);
        EXPECT_EQ(hex(key.data(), c.length), c.expected) << c.password << " " << c.rounds;
    }
}

// Each refused call changes one argument of an otherwise valid one, so a failure points to that
// argument.
TEST(AuthorizationCryptoTests, PBKDF2RefusesBadParameters)
{
    std::uint8_t key[16];
    const std::uint8_t salt[] = { 1, 2 };
    EXPECT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, "pw", 2, salt, 2, 99, 1, key, sizeof key), kCCParamError);
    EXPECT_EQ(CCKeyDerivationPBKDF(1, "pw", 2, salt, 2, kCCPRFHmacAlgSHA1, 1, key, sizeof key), kCCParamError);
    EXPECT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, "pw", 2, salt, 2, kCCPRFHmacAlgSHA1, 0, key, sizeof key), kCCParamError);
    EXPECT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, nullptr, 2, salt, 2, kCCPRFHmacAlgSHA1, 1, key, sizeof key), kCCParamError);
    EXPECT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, "pw", 2, salt, 2, kCCPRFHmacAlgSHA1, 1, nullptr, 16), kCCParamError);
    // A null password and salt are accepted when their lengths are zero; the null password above
    // is refused because its length is 2.
    EXPECT_EQ(CCKeyDerivationPBKDF(kCCPBKDF2, nullptr, 0, nullptr, 0, kCCPRFHmacAlgSHA256, 1, key, sizeof key), kCCSuccess);
}

TEST(AuthorizationCryptoTests, RandomBytesFillTheBufferAndDiffer)
{
    std::array<std::uint8_t, 64> a {}, b {};
    ASSERT_EQ(SecRandomCopyBytes(kSecRandomDefault, a.size(), a.data()), errSecSuccess);
    ASSERT_EQ(SecRandomCopyBytes(kSecRandomDefault, b.size(), b.data()), errSecSuccess);
    EXPECT_NE(a, b);
    // Catches a call that reports success without writing: the array would still be all zeros.
    EXPECT_NE(a, decltype(a) {});
    // Null is an error only together with a non-zero count.
    EXPECT_EQ(SecRandomCopyBytes(kSecRandomDefault, 0, nullptr), errSecSuccess);
    EXPECT_EQ(SecRandomCopyBytes(kSecRandomDefault, 1, nullptr), errSecParam);
}

} // namespace
