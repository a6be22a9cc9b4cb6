/*
 * Derives a key from a password by checking the arguments and then leaving the whole PBKDF2
 * computation to OpenSSL.
 */
#include "platform/services/authorization/KeyDerivation.h"

#include <openssl/evp.h>

#include <climits>

namespace qsx {

int CCKeyDerivationPBKDF(CCPBKDFAlgorithm algorithm, const char* password, std::size_t passwordLen,
    const std::uint8_t* salt, std::size_t saltLen, CCPseudoRandomAlgorithm prf, unsigned rounds,
    std::uint8_t* derivedKey, std::size_t derivedKeyLen)
{
    if (algorithm != kCCPBKDF2 || rounds == 0 || !derivedKey || derivedKeyLen == 0)
        return kCCParamError;
    if ((!password && passwordLen) || (!salt && saltLen))
        return kCCParamError;
    // OpenSSL takes these values as int, so a larger one would not survive the casts below.
    if (passwordLen > INT_MAX || saltLen > INT_MAX || derivedKeyLen > INT_MAX || rounds > INT_MAX)
        return kCCParamError;
    const EVP_MD* md = prf == kCCPRFHmacAlgSHA1 ? EVP_sha1() : prf == kCCPRFHmacAlgSHA256 ? EVP_sha256() : nullptr;
    if (!md)
        return kCCParamError;
    // After the checks above a null input has length 0. The one-byte buffers only supply a
    // non-null pointer; the length passed on stays 0.
    static const char emptyPassword[1] = { 0 };
    static const std::uint8_t emptySalt[1] = { 0 };
    int ok = PKCS5_PBKDF2_HMAC(password ? password : emptyPassword, static_cast<int>(passwordLen), salt ? salt : emptySalt,
        static_cast<int>(saltLen), static_cast<int>(rounds), md, static_cast<int>(derivedKeyLen), derivedKey);
    return ok == 1 ? kCCSuccess : kCCParamError;
}

} // namespace qsx
