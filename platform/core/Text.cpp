#include "platform/core/Text.h"

#include <algorithm>
#include <cstring>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace qsx {

namespace {

// Length of the well-formed UTF-8 character at the start of `s`, or 0 when the bytes there are not one
// (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut sequence).
std::size_t characterLength(std::string_view s)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        else if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

} // namespace

std::string toNFC(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(utf8); // ICU data missing: better unnormalised than nothing
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status))
        return std::string(utf8);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

std::string truncateUtf8(std::string_view utf8, std::size_t maxBytes)
{
    if (utf8.size() <= maxBytes)
        return std::string(utf8);
    std::size_t end = 0;
    while (end < utf8.size()) {
        std::size_t length = characterLength(utf8.substr(end));
        if (length == 0)
            length = 1; // an invalid byte is a character of its own
        if (end + length > maxBytes)
            break;
        end += length;
    }
    return std::string(utf8.substr(0, end));
}

bool isWellFormedUtf8(std::string_view utf8)
{
    for (std::size_t at = 0; at < utf8.size();) {
        std::size_t length = characterLength(utf8.substr(at));
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

void copyToField(std::string_view utf8, char* field, std::size_t fieldSize)
{
    if (fieldSize == 0)
        return;
    std::string text = truncateUtf8(utf8, fieldSize - 1);
    std::memcpy(field, text.data(), text.size());
    std::memset(field + text.size(), 0, fieldSize - text.size());
}

std::string readField(const char* field, std::size_t fieldSize)
{
    return std::string(field, strnlen(field, fieldSize));
}

} // namespace qsx
