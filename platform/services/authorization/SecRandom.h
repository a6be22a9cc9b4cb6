#pragma once
// Cryptographically strong random bytes from the kernel (getrandom), for keys, salts and tokens.
//
// Error contract: errSecSuccess with `count` bytes written, or errSecParam for a null buffer with a
// non-zero count; a kernel failure other than an interruption is errSecNotAvailable (nothing partial
// is reported as success).
#include "platform/core/Errors.h"

#include <cstddef>

namespace qsx {

struct SecRandomOpaque;
using SecRandomRef = const SecRandomOpaque*;
inline constexpr SecRandomRef kSecRandomDefault = nullptr;

OSStatus SecRandomCopyBytes(SecRandomRef rnd, std::size_t count, void* bytes);

} // namespace qsx
