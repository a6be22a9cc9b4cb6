#pragma once
// The IPC envelope: one Value as bytes plus the file descriptors it carries.
//
// A binary property list cannot hold nil, URLs, error objects or descriptors, and some readers fold
// booleans and small unsigned values into integers, so the envelope has a tagged encoding of its own in
// which every kind is explicit and every Value comes back identical (Value::identical).
//
// Layout (all numbers big-endian):
//   "QSXE", version byte 1, u32 descriptor count, one value, nothing after it.
//   value := tag byte, then
//     0x00 nil
//     0x01 false, 0x02 true
//     0x03 signed integer    8 bytes, two's complement
//     0x04 unsigned integer  8 bytes
//     0x05 real              8 bytes, IEEE double bits
//     0x06 date              8 bytes, IEEE double bits of the seconds since 2001
//     0x07 data              u32 length, bytes
//     0x08 string            u32 length, bytes (carried exactly as given)
//     0x09 array             u32 count, values
//     0x0A dictionary        u32 count, then per entry: u32 key length, key bytes, value;
//                            keys strictly ascending bytewise (so every Value has one encoding)
//     0x0B URL               u32 length, text bytes
//     0x0C error             u32 domain length, domain bytes, 8-byte signed code, then the user info
//                            as a dictionary body (u32 count, entries); the underlying error is an
//                            error value under "NSUnderlyingError" in it
//     0x0D file descriptor   u32 slot index into the descriptors, 0xFFFFFFFF for an empty descriptor
//
// Bounds: arrays, dictionaries and error objects nest at most kMaxEnvelopeDepth levels; every length and
// count is checked against the bytes that remain before anything is allocated; at most
// kMaxEnvelopeDescriptors descriptors (what one Unix-socket message can pass).
//
// Descriptors. encodeEnvelope lists the descriptors in slot order; the ints are borrowed from the
// Value, which must stay alive until they have been sent. Copies of one FileDescriptor (one open
// descriptor) share one slot. decodeEnvelope takes the received descriptors already adopted
// (FileDescriptor::adopt, done by the IPC layer as they arrive), so none leaks whether decoding
// succeeds or not: each one closes with the last copy. The count in the header must equal the number
// received, and a slot index out of range is an error.
//
// Error contract: errors are in NSCocoaErrorDomain with the reason under "NSDebugDescription".
// Encoding fails with 3852 (PropertyListWriteInvalid) on nesting deeper than kMaxEnvelopeDepth, a
// string, data or count longer than 2^32-1, or more than kMaxEnvelopeDescriptors descriptors;
// decoding fails with 4864 (CoderReadCorrupt) on any malformed, truncated or non-canonical input.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace qsx {

inline constexpr int kMaxEnvelopeDepth = 64;
inline constexpr std::size_t kMaxEnvelopeDescriptors = 253;

struct EncodedEnvelope {
    std::vector<std::uint8_t> bytes;
    std::vector<int> fds; // in slot order; borrowed from the encoded Value
};

Result<EncodedEnvelope> encodeEnvelope(const Value&);

// One entry of a dictionary given by reference (see encodeEnvelopeDictionary).
struct EnvelopeEntry {
    std::string_view key;
    const Value& value;
};
// The envelope of the Dictionary of these entries, byte for byte what encodeEnvelope would make of it,
// without the Dictionary being built first (a message's fields are encoded where they are). The keys
// must be strictly ascending bytewise; otherwise, or for the reasons encodeEnvelope gives, 3852.
Result<EncodedEnvelope> encodeEnvelopeDictionary(std::initializer_list<EnvelopeEntry> entries);
Result<Value> decodeEnvelope(std::span<const std::uint8_t> bytes, std::span<const FileDescriptor> fds);

} // namespace qsx
