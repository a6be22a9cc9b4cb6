// The data file's keystream.
//
// One step: q = s / 177 (truncated), r = s - 177q, t = 171r - 2q, p = 79543t; the new state is the
// low 16 bits of p read as signed, the key byte its low 8 bits. |r| < 177 and |q| < 186 keep t inside
// 32 bits, but 79543t does not fit: the product is taken modulo 2^32 in unsigned arithmetic, which
// gives the same low bits a wrapping signed multiply would, without the undefined overflow.
#include "VCypher.h"

#include <new>

VCypher::VCypher() = default;

VCypher::VCypher(const std::uint8_t* src, std::size_t len)
{
    if (len == 0)
        return;
    buffer = new (std::nothrow) std::uint8_t[len]();
    Cypher(src, len);
}

void VCypher::Reset() { state = kSeed; }

std::uint32_t VCypher::Random16Basic()
{
    const std::int32_t s = state;
    const std::int32_t q = s / 177;
    const std::int32_t r = s - 177 * q;
    const std::int32_t t = 171 * r - 2 * q;
    const std::uint32_t p = static_cast<std::uint32_t>(t) * 79543u;
    state = static_cast<std::int16_t>(static_cast<std::uint16_t>(p & 0xFFFFu));
    return p;
}

void VCypher::Cypher(const std::uint8_t* src, std::size_t len)
{
    if (!src || !buffer || len == 0)
        return;
    for (std::size_t i = 0; i < len; ++i)
        buffer[i] = static_cast<std::uint8_t>(src[i] ^ (Random16Basic() & 0xFFu));
}

void VCypher::CypherBuf(std::uint8_t* buf, std::size_t len)
{
    if (!buf)
        return;
    for (std::size_t i = 0; i < len; ++i)
        buf[i] = static_cast<std::uint8_t>(buf[i] ^ (Random16Basic() & 0xFFu));
}
