#pragma once
// 16-byte UUIDs. Text is always the canonical, hyphenated, upper-case form, because stored records
// and peers compare UUID strings with plain string equality.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qsx {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Bytes& bytes) : m_bytes(bytes) { }

    // A fresh random (version 4) UUID.
    static Uuid generate();
    // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);
    static Uuid fromRaw(const std::uint8_t* sixteenBytes);

    std::string string() const; // upper case
    const Bytes& bytes() const { return m_bytes; }
    bool isNull() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes m_bytes {};
};

} // namespace qsx
