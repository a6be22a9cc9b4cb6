/*
 * Makes random UUIDs and converts them between 16 raw bytes and the 36-character hyphenated text.
 * Parsing takes either letter case while printing gives upper case, so text that is parsed and
 * printed again may change case.
 */
#include "platform/core/Uuid.h"

#include <cstring>
#include <sys/random.h>

namespace qsx {

Uuid Uuid::generate()
{
    Bytes b {};
    size_t got = 0;
    while (got < b.size()) {
        // getrandom may deliver fewer bytes than asked, so each round requests only the rest.
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    // Marks the UUID as version 4 and, in byte 8, the RFC variant: FF becomes 4F and BF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Bytes b {};
    size_t out = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        // In bounds: the length is 36 and each group between hyphens has an even number of digits.
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        b[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return Uuid(b);
}

Uuid Uuid::fromRaw(const std::uint8_t* sixteenBytes)
{
    Bytes b {};
    std::memcpy(b.data(), sixteenBytes, b.size());
    return Uuid(b);
}

std::string Uuid::string() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        // Counts bytes, not characters: four bytes make eight digits, so the first hyphen lands at
        // position 8, where parse() expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s.push_back('-');
        s.push_back(digits[m_bytes[i] >> 4]);
        s.push_back(digits[m_bytes[i] & 0xF]);
    }
    return s;
}

bool Uuid::isNull() const
{
    for (auto byte : m_bytes)
        if (byte)
            return false;
    return true;
}

} // namespace qsx
