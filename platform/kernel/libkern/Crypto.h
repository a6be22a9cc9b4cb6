#pragma once
// Kernel digests (MD5, SHA-1) and the kernel's random bytes.
//
// The contexts are plain storage the caller keeps (on the stack, as kernel code does); Init prepares
// one, Update may be called any number of times, Final writes the digest. A context needs no cleanup.
//
// read_random fills a buffer from the system's random source, or, after qsx::kernel::seedRandom(), from
// a deterministic generator so that a test can predict salts and identifiers.
#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_LENGTH 16
#define SHA_DIGEST_LENGTH 20
#define SHA1_RESULTLEN SHA_DIGEST_LENGTH

extern "C" {

typedef struct {
    alignas(16) unsigned char opaque[128];
} MD5_CTX;

typedef struct {
    alignas(16) unsigned char opaque[128];
} SHA1_CTX;

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const void* data, unsigned int length);
void MD5Final(unsigned char digest[MD5_DIGEST_LENGTH], MD5_CTX* context);

void SHA1Init(SHA1_CTX* context);
void SHA1Update(SHA1_CTX* context, const void* data, std::size_t length);
void SHA1Final(void* digest, SHA1_CTX* context);

int read_random(void* buffer, unsigned int numBytes);

} // extern "C"

namespace qsx::kernel {

// From now on read_random gives the stream of `seed`.
void seedRandom(std::uint64_t seed);
// Back to the system's random source.
void useSystemRandom();

} // namespace qsx::kernel
