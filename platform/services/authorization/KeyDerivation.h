#pragma once
// Password-based key derivation (PBKDF2, RFC 8018) with HMAC-SHA1 or HMAC-SHA256, through OpenSSL.
//
//     std::uint8_t key[32];
//     CCKeyDerivationPBKDF(kCCPBKDF2, pw.data(), pw.size(), salt.data(), salt.size(),
//                          kCCPRFHmacAlgSHA256, 75187, key, sizeof key);
//
// Error contract: kCCSuccess; kCCParamError for an unknown algorithm or pseudo-random function, zero
// rounds, a null or empty output, or a null input pointer with a non-zero length (an empty password or
// salt is allowed).
#include <cstddef>
#include <cstdint>

namespace qsx {

using CCPBKDFAlgorithm = std::uint32_t;
using CCPseudoRandomAlgorithm = std::uint32_t;

inline constexpr CCPBKDFAlgorithm kCCPBKDF2 = 2;
inline constexpr CCPseudoRandomAlgorithm kCCPRFHmacAlgSHA1 = 1;
inline constexpr CCPseudoRandomAlgorithm kCCPRFHmacAlgSHA256 = 3;

inline constexpr int kCCSuccess = 0;
inline constexpr int kCCParamError = -4300;

int CCKeyDerivationPBKDF(CCPBKDFAlgorithm algorithm, const char* password, std::size_t passwordLen,
    const std::uint8_t* salt, std::size_t saltLen, CCPseudoRandomAlgorithm prf, unsigned rounds,
    std::uint8_t* derivedKey, std::size_t derivedKeyLen);

} // namespace qsx
