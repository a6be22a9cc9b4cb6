#pragma once
// The internals PropertyList.cpp (reading, XML, files) and PropertyListWriter.cpp (writing binary) share.
// Not for use outside platform/core.
#include "platform/core/Errors.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::detail::plist {

constexpr std::string_view kBinaryMagic = "bplist00";

ErrorObject describedError(CocoaError code, std::string message);

// Decodes one well-formed UTF-8 sequence (no overlongs, no surrogates, at most U+10FFFF).
bool nextCodePoint(std::string_view s, std::size_t& i, char32_t& cp);
bool isValidUtf8(std::string_view s);

// The binary form of `root`. For XML (`forXml`), the two things XML cannot hold are settled first:
// dates become whole seconds within years 1 to 9999, and NUL characters are refused (XML text cannot
// carry them; they would be cut off).
Result<std::vector<std::uint8_t>> writeBinary(const Value& root, bool forXml);

} // namespace qsx::detail::plist
