#pragma once
// The keystream that scrambles the data file's two records. Scrambling and unscrambling are the same
// operation: a fresh VCypher and one CypherBuf over the whole section.
#include <cstddef>
#include <cstdint>

class VCypher {
public:
    static constexpr std::int16_t kSeed = 17326;

    VCypher();
    // Scrambles `len` bytes of `src` into a new `buffer`, which the caller frees with delete[].
    VCypher(const std::uint8_t* src, std::size_t len);

    void Reset();
    // buffer[i] = src[i] ^ next key byte; nothing without a buffer or source, or for len 0.
    void Cypher(const std::uint8_t* src, std::size_t len);
    void CypherBuf(std::uint8_t* buf, std::size_t len);
    // Advances the state once and returns the step's 32-bit product (its low byte is the key byte).
    std::uint32_t Random16Basic();

    std::uint8_t* buffer = nullptr;
    std::int16_t state = kSeed;
};
