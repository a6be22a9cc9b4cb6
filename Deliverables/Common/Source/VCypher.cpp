// The data file's keystream.
#include "VCypher.h"

// Reset() puts state back to kSeed; the cypher calls leave both that state and their buffers
// untouched.
VCypher::VCypher() = default;
VCypher::VCypher(const std::uint8_t*, std::size_t) { }
void VCypher::Reset() { state = kSeed; }
void VCypher::Cypher(const std::uint8_t*, std::size_t) { }
void VCypher::CypherBuf(std::uint8_t*, std::size_t) { }
std::uint32_t VCypher::Random16Basic() { return 0; }
