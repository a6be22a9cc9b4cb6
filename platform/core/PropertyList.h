#pragma once
// Property lists: Value <-> XML 1.0 or binary ("bplist00") bytes, as a Mac reads and writes them.
//
// Model. Binary is the canonical form: Value <-> binary is done here, with every offset, count and
// length checked against the input before anything is allocated. XML goes through libplist in both
// directions by way of the binary form (libplist parses and prints the XML text; the node tree it builds
// is handed over as binary), so the kinds survive exactly as in binary:
//   - booleans stay booleans (<true/>, <false/>), never integers;
//   - signed integers keep their sign (-1, INT64_MIN); unsigned values above INT64_MAX are stored as
//     16-byte integers, as a Mac stores them, and read back as unsigned; an unsigned value that fits a
//     signed one reads back as a signed integer, as it would on a Mac;
//   - reals are IEEE doubles (a binary 4-byte real widens);
//   - dates are absolute time (seconds since 2001) as a double: exact in binary; XML holds whole seconds
//     only ("2100-01-01T00:00:00Z"), so a fraction is dropped (rounded down) when writing XML;
//   - strings are UTF-8 in a Value (ASCII or UTF-16 in binary); keys are strings;
//   - a keyed-archive UID reads as the dictionary { "CF$UID" = n }, which is how XML spells it.
// Nil, URLs, error objects and file descriptors exist only in the IPC envelope (Envelope.h): writing
// them into a property list fails.
//
// Error contract. Every function returns a Result; its error is in NSCocoaErrorDomain with the reason
// and place under "NSDebugDescription" (for example: root["Rights"][2]: a value of kind URL cannot be
// stored in a property list):
//   - readPropertyList: 3840 (PropertyListReadCorrupt) for malformed bytes, 3841
//     (PropertyListReadUnknownVersion) for a binary version other than "bplist00";
//   - writePropertyList: 3852 (PropertyListWriteInvalid) for a value a property list cannot hold;
//   - readPropertyListFile: as readPropertyList, or 260 (no such file), 257 (no permission), 263 (larger
//     than kMaxPropertyListFileSize), 256 (other) with the POSIX error under "NSUnderlyingError" and the
//     path under "NSFilePath".
// Hostile bytes (truncated, wrong magic, offsets or counts out of range, reference cycles, an array or
// dictionary referenced twice, which no writer produces, nesting deeper than kMaxPropertyListDepth)
// are refused with an error, never a crash; what a property list may expand into is bounded as well.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qsx {

enum class PropertyListFormat { Xml, Binary };

// Nesting of arrays and dictionaries a property list may have.
inline constexpr int kMaxPropertyListDepth = 256;
// The largest property list file readPropertyListFile reads.
inline constexpr std::size_t kMaxPropertyListFileSize = 64u << 20;

// Reads XML or binary, told apart by the "bplist" magic. `format`, when given, receives which it was.
Result<Value> readPropertyList(std::span<const std::uint8_t> bytes, PropertyListFormat* format = nullptr);
Result<Value> readPropertyList(std::string_view bytes, PropertyListFormat* format = nullptr);
Result<Value> readPropertyListFile(const std::filesystem::path&, PropertyListFormat* format = nullptr);

// XML is written as a Mac writes it: the <?xml?> declaration, the plist DOCTYPE, <plist version="1.0">,
// tab indentation. Writing files atomically is the atomic writer's job; this only makes the bytes.
Result<std::vector<std::uint8_t>> writePropertyList(const Value&, PropertyListFormat);

} // namespace qsx
