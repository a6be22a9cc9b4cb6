/*
 * Fills a buffer with random bytes from the kernel, looping until it is full or the call fails.
 */
#include "platform/services/authorization/SecRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace qsx {

OSStatus SecRandomCopyBytes(SecRandomRef, std::size_t count, void* bytes)
{
    if (count == 0)
        return errSecSuccess;
    if (!bytes)
        return errSecParam;
    auto* out = static_cast<std::uint8_t*>(bytes);
    std::size_t done = 0;
    while (done < count) {
        // May deliver less than asked: if 256 of 300 bytes arrive, the next pass asks for 44 at
        // offset 256.
        ssize_t n = ::getrandom(out + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errSecNotAvailable;
        }
        done += static_cast<std::size_t>(n);
    }
    return errSecSuccess;
}

} // namespace qsx
