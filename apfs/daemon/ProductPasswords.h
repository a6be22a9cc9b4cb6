#pragma once
// Product passwords: up to four named passwords stored in the preferences ("Passwords"), each as an
// 8-byte salt and a 32-byte PBKDF2-HMAC-SHA256 hash (75187 rounds) of the password's NFC form, cut to
// 128 UTF-8 bytes. Only the daemon ever sees hashes and salts.
//
// These functions work on a preferences dictionary the caller read (a copy) and writes back; the
// caller owns the queue hop and the read and write. Every change function returns the error to reply
// (domain "com.tessaril.apfs.preference", codes 3101 to 3106) and leaves `preferences` unchanged on
// failure. A nil argument of the protocol is std::nullopt here.
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qsx::quiescord {

inline constexpr unsigned kPasswordRounds = 75187;
inline constexpr std::size_t kPasswordSaltSize = 8;
inline constexpr std::size_t kPasswordHashSize = 32;
inline constexpr std::size_t kPasswordInputLimit = 128;
inline constexpr std::size_t kMaximumPasswords = 4;

struct PasswordMatch {
    bool matched = false;
    std::optional<std::string> description; // of the last matching entry
};

// The gate: whether `password` matches any stored entry (every entry is tried; the last match's
// description is answered). Malformed entries never match.
PasswordMatch matchPassword(const Dictionary& preferences, const std::optional<std::string>& password);

std::optional<ErrorObject> addPassword(Dictionary& preferences, const std::optional<std::string>& password,
    const std::optional<std::string>& description);
// `lastDeleted` (when given) is set when the array became empty (and "EnablePassword" was switched off).
std::optional<ErrorObject> deletePassword(Dictionary& preferences, const std::optional<std::string>& description,
    bool* lastDeleted = nullptr);
std::optional<ErrorObject> editPassword(Dictionary& preferences, const std::optional<std::string>& newPassword,
    const std::optional<std::string>& description, const std::optional<std::string>& newDescription);
void setPasswordsEnabled(Dictionary& preferences, bool enabled);
void replacePasswords(Dictionary& preferences, const std::optional<Array>& passwords, bool enabled);

// {"Description", "UUID"} per entry, in stored order; never a hash or a salt.
Array listPasswords(const Dictionary& preferences);
bool passwordsEnabled(const Dictionary& preferences);

// Test seams: replace the salt source and the key derivation (both return false on failure).
using SaltSource = std::function<bool(std::uint8_t* bytes, std::size_t count)>;
using KeyDeriver = std::function<bool(const std::string& input, const std::uint8_t* salt, std::size_t saltSize,
    std::uint8_t* key, std::size_t keySize)>;
void setSaltSourceForTesting(SaltSource source);   // empty restores the real one
void setKeyDeriverForTesting(KeyDeriver deriver);  // empty restores the real one

} // namespace qsx::quiescord
