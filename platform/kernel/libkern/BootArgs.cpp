/*
 * Keeps one process-wide boot-args string behind a mutex and parses it afresh on every lookup, so
 * a new string takes effect from the next call. A lookup scans a private copy word by word and
 * stops at the first name that matches. The value is tried as a number first and falls back to
 * text when it does not parse or the buffer size is no integer width.
 */
#include "platform/kernel/libkern/BootArgs.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace qsx::kernel {
namespace {

struct BootArgsState {
    std::mutex mutex;
    std::string text;
};

BootArgsState& state()
{
    // Allocated once and never deleted, so lookups during static destruction still find a live
    // mutex and string.
    static auto* instance = new BootArgsState;
    return *instance;
}

// A whole word that is a number: decimal, 0x hexadecimal, with an optional leading '-'.
std::optional<std::int64_t> parseNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    // Needs a digit after the prefix: a bare "0x" stays decimal, fails on the 'x' and ends up
    // stored as text.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Catches an empty value and a lone "-", which would otherwise read as 0.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // A number that does not fit 64 bits is no number: read as one, it would be some other value.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
            return std::nullopt;
        value = value * base + digit;
    }
    if (negative && value > static_cast<std::uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    // Unsigned negation: -(2^63) is representable only as the two's complement of its magnitude.
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

bool storeInteger(std::int64_t value, void* buffer, int size)
{
    // Narrower sizes keep only the low bits without an error: 300 stored in one byte becomes 44.
    // An unsupported size writes nothing, so the caller can still store text.
    switch (size) {
    case 1: { auto v = static_cast<std::int8_t>(value); std::memcpy(buffer, &v, 1); return true; }
    case 2: { auto v = static_cast<std::int16_t>(value); std::memcpy(buffer, &v, 2); return true; }
    case 4: { auto v = static_cast<std::int32_t>(value); std::memcpy(buffer, &v, 4); return true; }
    case 8: std::memcpy(buffer, &value, 8); return true;
    default: return false;
    }
}

void storeString(std::string_view value, void* buffer, int size)
{
    if (size <= 0)
        return;
    const std::size_t n = std::min<std::size_t>(value.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, value.data(), n);
    static_cast<char*>(buffer)[n] = '\0';
}

} // namespace

void setBootArgs(std::string bootArgs)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.text = std::move(bootArgs);
}

std::string bootArgs()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.text;
}

} // namespace qsx::kernel

bool PE_parse_boot_argn(const char* argName, void* argPointer, int maxLength)
{
    if (!argName || !*argName)
        return false;
    // The views below point into this copy, so a concurrent setBootArgs cannot invalidate them.
    const std::string text = qsx::kernel::bootArgs();
    const std::string_view name(argName);
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        const std::string_view word(text.data() + pos, end - pos);
        pos = end;
        // Only trailing separators give an empty word; the loop condition then ends the scan.
        if (word.empty())
            continue;
        const std::size_t equals = word.find('=');
        // For a bare flag equals is npos, and substr then yields the whole word.
        if (word.substr(0, equals) != name)
            continue;
        if (!argPointer)
            return true;
        if (equals == std::string_view::npos) {
            if (!qsx::kernel::storeInteger(1, argPointer, maxLength))
                qsx::kernel::storeString("", argPointer, maxLength);
            return true;
        }
        const std::string_view value = word.substr(equals + 1);
        // With "n=0x10", a 4-byte buffer receives 16, while a 16-byte one receives the text
        // "0x10".
        if (auto number = qsx::kernel::parseNumber(value); number && qsx::kernel::storeInteger(*number, argPointer, maxLength))
            return true;
        qsx::kernel::storeString(value, argPointer, maxLength);
        return true;
    }
    return false;
}
