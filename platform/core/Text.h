#pragma once
// Text helpers: Unicode normalisation and byte-bounded UTF-8.
#include <string>
#include <string_view>

namespace qsx {

// NFC form of UTF-8 text (invalid sequences are replaced by U+FFFD).
std::string toNFC(std::string_view utf8);

// The longest prefix of `utf8` that fits in `maxBytes` bytes without cutting a character in two.
// Invalid bytes count as one-byte characters, so the cut never grows the text.
std::string truncateUtf8(std::string_view utf8, std::size_t maxBytes);

// Whether `utf8` is well-formed UTF-8 throughout (no overlong forms, surrogates or cut sequences).
bool isWellFormedUtf8(std::string_view utf8);

// Copies `utf8`, cut on a character boundary, into a fixed field of `fieldSize` bytes: at most
// fieldSize - 1 bytes of text, always NUL-terminated, the rest zero-filled.
void copyToField(std::string_view utf8, char* field, std::size_t fieldSize);

// Reads a NUL-padded field that need not be terminated when the text fills it.
std::string readField(const char* field, std::size_t fieldSize);

} // namespace qsx
