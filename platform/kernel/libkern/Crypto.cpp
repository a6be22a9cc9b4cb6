// The digest contexts are opaque storage in the kernel's spelling; OpenSSL's contexts live inside.
// Its MD5_CTX has the same name as ours, so this file sees ours under other names (the functions have
// C linkage, so the names of the parameter types do not matter to the linker).
#define MD5_CTX QsxKernelMD5Storage
#define SHA1_CTX QsxKernelSHA1Storage
#include "platform/kernel/libkern/Crypto.h"
#undef MD5_CTX
#undef SHA1_CTX
#undef MD5_DIGEST_LENGTH
#undef SHA_DIGEST_LENGTH

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

static_assert(sizeof(MD5_CTX) <= sizeof(QsxKernelMD5Storage));
static_assert(sizeof(SHA_CTX) <= sizeof(QsxKernelSHA1Storage));

extern "C" {

void MD5Init(QsxKernelMD5Storage* context)
{
    MD5_Init(reinterpret_cast<MD5_CTX*>(context->opaque));
}

void MD5Update(QsxKernelMD5Storage* context, const void* data, unsigned int length)
{
    MD5_Update(reinterpret_cast<MD5_CTX*>(context->opaque), data, length);
}

void MD5Final(unsigned char digest[16], QsxKernelMD5Storage* context)
{
    MD5_Final(digest, reinterpret_cast<MD5_CTX*>(context->opaque));
}

void SHA1Init(QsxKernelSHA1Storage* context)
{
    SHA1_Init(reinterpret_cast<SHA_CTX*>(context->opaque));
}

void SHA1Update(QsxKernelSHA1Storage* context, const void* data, std::size_t length)
{
    SHA1_Update(reinterpret_cast<SHA_CTX*>(context->opaque), data, length);
}

void SHA1Final(void* digest, QsxKernelSHA1Storage* context)
{
    SHA1_Final(static_cast<unsigned char*>(digest), reinterpret_cast<SHA_CTX*>(context->opaque));
}

} // extern "C"

namespace {

struct RandomSource {
    std::mutex mutex;
    std::optional<std::mt19937_64> seeded;
};

RandomSource& randomSource()
{
    static auto* instance = new RandomSource;
    return *instance;
}

} // namespace

namespace qsx::kernel {

void seedRandom(std::uint64_t seed)
{
    auto& r = randomSource();
    std::lock_guard lock(r.mutex);
    r.seeded.emplace(seed);
}

void useSystemRandom()
{
    auto& r = randomSource();
    std::lock_guard lock(r.mutex);
    r.seeded.reset();
}

} // namespace qsx::kernel

extern "C" int read_random(void* buffer, unsigned int numBytes)
{
    auto& r = randomSource();
    {
        std::lock_guard lock(r.mutex);
        if (r.seeded) {
            auto* bytes = static_cast<unsigned char*>(buffer);
            for (unsigned int i = 0; i < numBytes; ++i)
                bytes[i] = static_cast<unsigned char>((*r.seeded)() >> 56);
            return 0;
        }
    }
    // The kernel's source never fails; if OpenSSL's cannot deliver, nothing sensible remains.
    if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(numBytes)) != 1)
        std::abort();
    return 0;
}
