// Boot arguments, digests and random bytes, allocation failures, the log sinks and atomics.
#include "platform/kernel/libkern/Atomics.h"
#include "platform/kernel/libkern/BootArgs.h"
#include "platform/kernel/libkern/Crypto.h"
#include "platform/kernel/libkern/Log.h"
#include "platform/kernel/libkern/Memory.h"

#include "platform/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives two lower-case digits for each byte, with leading zeros kept, so that a digest compares
// directly with the usual printed form: the bytes 0x00 0x0f become "000f".
std::string hex(const unsigned char* bytes, std::size_t n)
{
    std::string s;
    // Room for two digits and the terminator that snprintf adds.
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        s += buf;
    }
    return s;
}

TEST(KernelServicesTests, BootArgumentsAreParsedAsTheKernelReadsThem)
{
    // The double space and the tab must both separate arguments, and rdx must not be taken for rd.
    // Slashes, commas, colons and @ belong to the value of rootdev.
    qsx::kernel::setBootArgs("-v  rd=disk0s2 debug=0x144 rootdev=*/PCI0@0/SATA@1f,2/@0:2 neg=-3\tserverperfmode rdx=no empty=");
    struct StringCase {
        const char* name;
        int size;
        bool found;
        std::string expected;
    };
    // The size counts the terminator: with 5 bytes, disk0s2 is cut to the four characters "disk"
    // and the call still reports success.
    const StringCase strings[] = {
        { "rd", 128, true, "disk0s2" },
        { "rootdev", 128, true, "*/PCI0@0/SATA@1f,2/@0:2" },
        { "rd", 5, true, "disk" },              // cut to the buffer
        { "debug", 128, true, "0x144" },         // a number in a string-sized buffer stays text
        { "empty", 16, true, "" },
        { "serverperfmode", 16, true, "" },      // a bare flag in a string buffer
        { "r", 128, false, "untouched" },        // names match whole
        { "disk0s2", 128, false, "untouched" },  // values are no names
        { "absent", 128, false, "untouched" },
    };
    for (const auto& c : strings) {
        std::vector<char> buffer(static_cast<std::size_t>(c.size), 'x');
        std::strcpy(buffer.data(), "untouched");
        if (c.size < 10)
            std::memset(buffer.data(), 'x', buffer.size());
        EXPECT_EQ(PE_parse_boot_argn(c.name, buffer.data(), c.size), c.found) << c.name;
        if (c.found || c.size >= 10)
            EXPECT_EQ(std::string(buffer.data()), c.expected) << c.name;
    }

    struct IntegerCase {
        const char* name;
        long long expected;
    };
    // The same call gives a number when the buffer has the size of an integer, here 4 or 8 bytes.
    // So debug, which was text in a 128-byte buffer above, now reads as 0x144, and a flag without
    // a value reads as 1.
    const IntegerCase integers[] = { { "debug", 0x144 }, { "neg", -3 }, { "-v", 1 }, { "serverperfmode", 1 } };
    for (const auto& c : integers) {
        int value32 = 0;
        long long value64 = 0;
        EXPECT_TRUE(PE_parse_boot_argn(c.name, &value32, sizeof value32)) << c.name;
        EXPECT_TRUE(PE_parse_boot_argn(c.name, &value64, sizeof value64)) << c.name;
        EXPECT_EQ(value32, c.expected) << c.name;
        // The 8-byte read of neg shows that the sign is carried through the upper half;
        // 0x00000000fffffffd would fail here.
        EXPECT_EQ(value64, c.expected) << c.name;
    }
    // Numbers past 64 bits are text, never a wrapped value; the extremes that fit are read exactly.
    qsx::kernel::setBootArgs("big=0x1ffffffffffffffff huge=99999999999999999999 top=0xffffffffffffffff low=-9223372036854775808");
    // The hexadecimal number needs 65 bits and the decimal one is above 18446744073709551615. Each
    // falls back to text, and an 8-byte buffer then holds its first seven characters.
    for (const char* name : { "big", "huge" }) {
        char bytes[8] = {};
        EXPECT_TRUE(PE_parse_boot_argn(name, bytes, sizeof bytes)) << name;
        EXPECT_EQ(std::string(bytes, 7), std::string(name == std::string("big") ? "0x1ffff" : "9999999")) << name;
    }
    // With all 64 bits set, top reads as -1 in a signed variable. The magnitude of low is one more
    // than the largest positive long long, so a parser that built it as a positive signed value
    // first would overflow.
    long long top = 0, low = 0;
    EXPECT_TRUE(PE_parse_boot_argn("top", &top, sizeof top));
    EXPECT_EQ(top, -1);
    EXPECT_TRUE(PE_parse_boot_argn("low", &low, sizeof low));
    EXPECT_EQ(low, INT64_MIN);

    qsx::kernel::setBootArgs("");
    // A failed lookup must leave the buffer alone, so that callers can put their default there
    // beforehand.
    char buffer[8] = "keep";
    EXPECT_FALSE(PE_parse_boot_argn("rd", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "keep");
}

// Feeds each input in two pieces, so the result is right only if the context carries its partial
// data from one update to the next.
TEST(KernelServicesTests, DigestsMatchKnownVectorsAcrossSplitUpdates)
{
    struct Case {
        std::string input;
        const char* md5;
        const char* sha1;
    };
    const Case cases[] = {
        { "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
        { "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d" },
        { "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
            "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12" },
    };
    for (const auto& c : cases) {
        MD5_CTX md5;
        SHA1_CTX sha1;
        MD5Init(&md5);
        SHA1Init(&sha1);
        // "abc" is split into "a" and "bc", and the 43-character sentence into 21 and 22
        // characters. Both fit in one 64-byte block, so the first piece has to wait in the context
        // until the digest is finished.
        const std::size_t half = c.input.size() / 2;
        MD5Update(&md5, c.input.data(), static_cast<unsigned>(half));
        MD5Update(&md5, c.input.data() + half, static_cast<unsigned>(c.input.size() - half));
        SHA1Update(&sha1, c.input.data(), half);
        SHA1Update(&sha1, c.input.data() + half, c.input.size() - half);
        unsigned char md5Digest[MD5_DIGEST_LENGTH];
        unsigned char sha1Digest[SHA_DIGEST_LENGTH];
        // The digest comes first and the context second here, the reverse of the update calls.
        MD5Final(md5Digest, &md5);
        SHA1Final(sha1Digest, &sha1);
        EXPECT_EQ(hex(md5Digest, sizeof md5Digest), c.md5) << c.input;
        EXPECT_EQ(hex(sha1Digest, sizeof sha1Digest), c.sha1) << c.input;
    }
}

TEST(KernelServicesTests, SeededRandomBytesRepeatAndSystemOnesDoNot)
{
    unsigned char a[16], b[16], c[16], d[16];
    qsx::kernel::seedRandom(42);
    read_random(a, sizeof a);
    // Seeding again restarts the sequence; without this, the second read would carry on where the
    // first one stopped.
    qsx::kernel::seedRandom(42);
    read_random(b, sizeof b);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // The seed outlives the calls that set it, so this also keeps later tests in the same process
    // from drawing the seeded sequence.
    qsx::kernel::useSystemRandom();
    read_random(c, sizeof c);
    read_random(d, sizeof d);
    EXPECT_NE(std::memcmp(c, d, sizeof c), 0);
    EXPECT_NE(std::memcmp(a, c, sizeof a), 0);
}

TEST(KernelServicesTests, AllocationsFailAsTheControlSays)
{
    {
        // Counting starts at 1 and runs across the different allocation functions, so the aligned
        // request, second in line, is the one that fails.
        qsx::kernel::FailAllocations control({ .failNth = 2, .failAboveBytes = std::nullopt });
        void* first = IOMalloc(64);
        void* second = IOMallocAligned(64, PAGE_SIZE);
        void* third = IOMallocZero(64);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(second, nullptr);
        ASSERT_NE(third, nullptr);
        // The last byte shows that the zero fill covers the whole block.
        EXPECT_EQ(static_cast<unsigned char*>(third)[63], 0);
        // A refused request still counts as an attempt: three attempts, one failure.
        EXPECT_EQ(control.attempts(), 3u);
        EXPECT_EQ(control.failures(), 1u);
        IOFree(first, 64);
        IOFree(third, 64);
    }
    {
        // The limit itself is allowed: 4096 bytes succeed and 4097 fail.
        qsx::kernel::FailAllocations control({ .failNth = std::nullopt, .failAboveBytes = 4096 });
        void* small = IOMallocAligned(4096, PAGE_SIZE);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small) % PAGE_SIZE, 0u);
        EXPECT_EQ(IOMalloc(4097), nullptr);
        EXPECT_EQ(IOMallocAligned(1 << 20, PAGE_SIZE), nullptr);
        IOFreeAligned(small, 4096);
    }
    // The control acts only while it is in scope, so a size refused just above is granted again
    // here.
    void* after = IOMalloc(1 << 20);
    EXPECT_NE(after, nullptr);
    IOFree(after, 1 << 20);
}

TEST(KernelServicesTests, BothSinksAreCapturedInOrderAndReachTheLog)
{
    // Two captures watch the same calls: this one sees the records that reach the system log, the
    // other sees the kernel lines with their sink and their order.
    qsx::CaptureSink systemLog;
    systemLog.install();
    qsx::kernel::KernelLogCapture capture;
    IOLog("Quiescor %s failed (%d)\n", "write", 5);
    kprintf("Quiescor free space initialization complete (%llu ms) (sort %llu ms)\n", 12ull, 3ull);
    const auto lines = capture.lines();
    // Must stop the test on failure, because the entries are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sink, qsx::kernel::KernelLogSink::IOLog);
    EXPECT_EQ(lines[0].text, "Quiescor write failed (5)\n");
    EXPECT_EQ(lines[1].sink, qsx::kernel::KernelLogSink::Kprintf);
    EXPECT_EQ(lines[1].text, "Quiescor free space initialization complete (12 ms) (sort 3 ms)\n");
    EXPECT_EQ(capture.texts(qsx::kernel::KernelLogSink::IOLog).size(), 1u);
    // Part of a line is enough for a match, and a line logged before the call counts too.
    EXPECT_TRUE(capture.waitFor("sort 3 ms"));

    // Each kernel sink has its own category under one subsystem, which is why each query finds a
    // single record although two lines were logged.
    const auto records = systemLog.records({ .subsystem = "com.qsx.platform.kernel", .category = "iolog" });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Quiescor write failed (5)\n");
    EXPECT_EQ(systemLog.records({ .subsystem = "com.qsx.platform.kernel", .category = "kprintf" }).size(), 1u);
}

TEST(KernelServicesTests, AtomicsReturnTheOldValue)
{
    // The counter goes 5, 6, 16, 15, while the calls return 5, 6 and 16. Code that needs the new
    // value must apply the change to the result itself.
    volatile SInt32 counter = 5;
    EXPECT_EQ(OSIncrementAtomic(&counter), 5);
    EXPECT_EQ(OSAddAtomic(10, &counter), 6);
    EXPECT_EQ(OSDecrementAtomic(&counter), 16);
    EXPECT_EQ(counter, 15);
    // A value beyond 32 bits, so an operation on only the lower half would be noticed.
    volatile SInt64 big = 1ll << 40;
    EXPECT_EQ(OSAddAtomic64(-1, &big), 1ll << 40);
    EXPECT_EQ(big, (1ll << 40) - 1);

    volatile UInt64 stamp = 0;
    // The arguments are the expected value, the new value and the address. The second call still
    // expects 0 but finds 99, so it stores nothing.
    EXPECT_TRUE(OSCompareAndSwap64(0, 99, &stamp));
    EXPECT_FALSE(OSCompareAndSwap64(0, 100, &stamp));
    EXPECT_EQ(stamp, 99u);
    int target = 0;
    // The pointer itself is volatile, not what it points to, since the swap acts on the slot.
    void* volatile slot = nullptr;
    EXPECT_TRUE(OSCompareAndSwapPtr(nullptr, &target, &slot));
    int other = 0;
    EXPECT_FALSE(OSCompareAndSwapPtr(nullptr, &other, &slot));
    EXPECT_EQ(slot, &target);
}

} // namespace
