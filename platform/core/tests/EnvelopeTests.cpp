/*
 * Checks the binary envelope that carries a Value, and the file descriptors in it, between
 * processes. Values go through encodeEnvelope to bytes plus a list of descriptor numbers, the
 * fixture's passAcross plays the transfer by duplicating those numbers, and decodeEnvelope joins
 * both again. The tests hold the format to one encoding per value, with dictionary keys in
 * strictly ascending order and a nesting limit that applies in both directions. Input that breaks
 * a rule is refused with a Cocoa error: a write error when encoding, a corrupt-read error when
 * decoding.
 */
#include "platform/core/Envelope.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unistd.h>

using namespace qsx;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Empty when the key is absent or its value is not a string, so it can be streamed into an
// assertion message unchecked.
std::string debugDescription(const ErrorObject& e)
{
    auto* d = find(e.userInfo, kDebugDescriptionErrorKey);
    return d && d->string() ? *d->string() : std::string();
}

bool isCorrupt(const ErrorObject& e)
{
    return isError(e, kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::CoderReadCorrupt));
}

// The header of an envelope that carries `fds` descriptors.
Bytes header(std::uint8_t fds = 0) { return { 'Q', 'S', 'X', 'E', 1, 0, 0, 0, fds }; }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts the innermost empty array as a level: nestedArrays(1) is [] and nestedArrays(3) is
// [[[]]], after two passes of the loop.
Value nestedArrays(int levels)
{
    Value v(Array {});
    for (int i = 1; i < levels; ++i)
        v = Value(Array { v });
    return v;
}

TEST(Envelope, EveryKindRoundTripsIdentically)
{
    ErrorObject posix { "NSPOSIXErrorDomain", 2, { { "NSFilePath", Value("/Library/Preferences/x.plist") } } };
    ErrorObject cocoa { "NSCocoaErrorDomain", -260, {
        { ErrorObject::kUnderlyingErrorKey, Value(posix) },
        { ErrorObject::kLocalizedDescriptionKey, Value("The file couldn\u2019t be opened.") },
    } };
    struct Case {
        const char* name;
        Value value;
    };
    // Some of these values are easily confused: -0.0 equals 0.0 and NaN differs from itself under
    // ==, and the flags array holds true, 1, 1u and 1.0, which a loose numeric comparison would
    // treat as the same. The string gives its length, 3, because a C string would end at the NUL.
    // The mixed dictionary lists flags before error, though the envelope's keys ascend.
    const Case cases[] = {
        { "nil", Value() },
        { "YES", Value(true) },
        { "NO", Value(false) },
        { "-1", Value(-1) },
        { "INT64_MIN", Value(std::numeric_limits<std::int64_t>::min()) },
        { "unsigned 5", Value(5u) },
        { "UINT64_MAX", Value(std::numeric_limits<std::uint64_t>::max()) },
        { "reals", Value(Array { Value(2.5), Value(-0.0), Value(std::nan("")), Value(HUGE_VAL) }) },
        { "date", Value(Date { 3124137600.000001 }) },
        { "data", Value(Data { 0, 1, 0xFF }) },
        { "string with NUL and bytes that are not UTF-8", Value(std::string("a\0\xFF", 3)) },
        { "URL", Value(Url { "file:///Volumes/Holdbay/" }) },
        { "error with underlying error", Value(cocoa) },
        { "empty descriptor", Value(FileDescriptor()) },
        { "mixed", Value(Dictionary {
                       { "", Value() },
                       { "flags", Value(Array { Value(true), Value(1), Value(1u), Value(1.0) }) },
                       { "error", Value(cocoa) },
                       { "\xC3\xA9", Value(Dictionary {}) },
                   }) },
        { "deepest nesting allowed", nestedArrays(kMaxEnvelopeDepth) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = encodeEnvelope(c.value);
        ASSERT_TRUE(encoded.ok()) << debugDescription(encoded.error());
        // Even the empty descriptor takes no slot, so none of these envelopes needs descriptors to
        // decode.
        EXPECT_TRUE(encoded->fds.empty());
        auto decoded = decodeEnvelope(encoded->bytes, {});
        ASSERT_TRUE(decoded.ok()) << debugDescription(decoded.error());
        EXPECT_TRUE(decoded->identical(c.value)) << decoded->description();
        // One encoding per value: encoding what was decoded gives the same bytes.
        auto again = encodeEnvelope(*decoded);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->bytes, encoded->bytes);
    }
    auto decoded = decodeEnvelope(encodeEnvelope(Value(cocoa))->bytes, {});
    ASSERT_TRUE(decoded.ok());
    ASSERT_NE(decoded->error()->underlying(), nullptr);
    EXPECT_EQ(decoded->error()->underlying()->code, 2);
}

class Pipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        m_read = FileDescriptor::adopt(fds[0]);
        m_write = FileDescriptor::adopt(fds[1]);
    }

    // What the IPC layer does with received descriptors: the kernel hands over new numbers for the same
    // open files, which it adopts.
    static std::vector<FileDescriptor> passAcross(const std::vector<int>& fds)
    {
        std::vector<FileDescriptor> received;
        // dup gives a new number for the same open file, which is all that decoding may rely on:
        // the sender's numbers mean nothing to a receiver.
        for (int fd : fds)
            received.push_back(FileDescriptor::adopt(::dup(fd)));
        return received;
    }

    FileDescriptor m_read;
    FileDescriptor m_write;
};

TEST_F(Pipe, DescriptorsTravelInSlotsAndStillReferToTheSameFile)
{
    Value message(Dictionary {
        { "in", Value(m_read) },
        { "out", Value(m_write) },
        { "outAgain", Value(m_write) }, // a copy of one descriptor takes one slot
        { "none", Value(FileDescriptor()) },
    });
    auto encoded = encodeEnvelope(message);
    ASSERT_TRUE(encoded.ok()) << debugDescription(encoded.error());
    // Slots follow the order in which descriptors are first met: in gets slot 0, out gets slot 1,
    // and outAgain refers to slot 1 again, so three valid values send two descriptors.
    EXPECT_EQ(encoded->fds, (std::vector<int> { m_read.fd(), m_write.fd() }));

    auto received = passAcross(encoded->fds);
    auto decoded = decodeEnvelope(encoded->bytes, received);
    ASSERT_TRUE(decoded.ok()) << debugDescription(decoded.error());
    const FileDescriptor* out = decoded->find("out")->fileDescriptor();
    const FileDescriptor* in = decoded->find("in")->fileDescriptor();
    ASSERT_TRUE(out && in);
    // The sender's descriptors are still open here, so a duplicate can't have the same number;
    // equal numbers would mean that decoding had used the sender's.
    EXPECT_NE(out->fd(), m_write.fd());
    EXPECT_EQ(*out, *decoded->find("outAgain")->fileDescriptor());
    EXPECT_FALSE(decoded->find("none")->fileDescriptor()->valid());

    // Written through the received descriptor, read from the original pipe, and the other way round.
    ASSERT_EQ(::write(out->fd(), "ping", 4), 4);
    char buffer[8] = {};
    ASSERT_EQ(::read(m_read.fd(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(::write(m_write.fd(), "pong", 4), 4);
    ASSERT_EQ(::read(in->fd(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

// A message encoded from its entries must read back exactly as the Dictionary of them would: same
// bytes, same descriptor slots, same depth limit, and keys that only one order makes canonical.
TEST_F(Pipe, ADictionaryEncodedFromItsEntriesIsThatDictionarysEnvelope)
{
    // The write end occurs twice and comes first in key order, so it takes slot 0 and the read end
    // under fd takes slot 1; the second use in args adds none.
    const Value args(Array { Value(m_write), Value("text"), Value(std::uint64_t { 7 }), Value(m_write) });
    const Value id(std::uint64_t { 42 }), selector("ping:reply:"), descriptor(m_read);
    auto entries = encodeEnvelopeDictionary({ { "args", args }, { "fd", descriptor }, { "id", id }, { "selector", selector } });
    auto whole = encodeEnvelope(Value(Dictionary { { "args", args }, { "fd", descriptor }, { "id", id }, { "selector", selector } }));
    ASSERT_TRUE(entries.ok()) << debugDescription(entries.error());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(entries->bytes, whole->bytes);
    EXPECT_EQ(entries->fds, whole->fds);

    // The enclosing dictionary is itself a level: around kMaxEnvelopeDepth - 1 arrays it reaches
    // the limit exactly, around kMaxEnvelopeDepth it goes one past it.
    const Value deepest = nestedArrays(kMaxEnvelopeDepth - 1), tooDeep = nestedArrays(kMaxEnvelopeDepth);
    EXPECT_TRUE(encodeEnvelopeDictionary({ { "a", deepest } }).ok());
    EXPECT_TRUE(encodeEnvelope(Value(Dictionary { { "a", deepest } })).ok());
    EXPECT_FALSE(encodeEnvelopeDictionary({ { "a", tooDeep } }).ok());
    EXPECT_FALSE(encodeEnvelope(Value(Dictionary { { "a", tooDeep } })).ok());

    // The first list has id before args, the second has id twice; neither is strictly ascending,
    // so both are refused with the write error.
    for (auto refused : { encodeEnvelopeDictionary({ { "id", id }, { "args", args } }),
             encodeEnvelopeDictionary({ { "id", id }, { "id", id } }) }) {
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(isError(refused.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::PropertyListWriteInvalid)));
    }
}

TEST_F(Pipe, DescriptorSlotsMustMatchWhatWasReceived)
{
    auto encoded = encodeEnvelope(Value(Array { Value(m_read), Value(m_write) }));
    ASSERT_TRUE(encoded.ok());
    auto received = passAcross(encoded->fds);

    std::vector<FileDescriptor> oneMissing(received.begin(), received.begin() + 1);
    auto decoded = decodeEnvelope(encoded->bytes, oneMissing);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(isCorrupt(decoded.error()));

    // A slot index past the descriptors received.
    Bytes outOfRange = header(1) + Bytes { 0x0D, 0, 0, 0, 1 };
    // The count in the header matches the one descriptor passed, so only the index is wrong: with
    // one descriptor, slot 0 is the only valid slot.
    decoded = decodeEnvelope(outOfRange, std::span(received).first(1));
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(debugDescription(decoded.error()).find("slot 1 out of range"), std::string::npos);
}

TEST(Envelope, RefusesToEncodeWhatItCannotDecode)
{
    auto tooDeep = encodeEnvelope(Value(Array { nestedArrays(kMaxEnvelopeDepth) }));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_TRUE(isError(tooDeep.error(), kCocoaErrorDomain, static_cast<std::int64_t>(CocoaError::PropertyListWriteInvalid)));

    // Error objects count as a level: an underlying-error chain is bounded too.
    Value chain(ErrorObject { "D", 0, {} });
    // The chain starts with one error and gains kMaxEnvelopeDepth more, which puts it one level
    // over the limit.
    for (int i = 1; i <= kMaxEnvelopeDepth; ++i)
        chain = Value(ErrorObject { "D", i, { { ErrorObject::kUnderlyingErrorKey, chain } } });
    EXPECT_FALSE(encodeEnvelope(chain).ok());
}

TEST(Envelope, MalformedInputIsRefused)
{
    Value sample(Dictionary {
        { "a", Value(Array { Value(1), Value("text"), Value(Url { "file:///" }) }) },
        { "b", Value(ErrorObject { "D", 7, { { "k", Value(Data { 1, 2 }) } } }) },
        { "c", Value(Date { 1.5 }) },
    });
    Bytes valid = encodeEnvelope(sample)->bytes;

    // Every proper prefix of a valid envelope is refused.
    for (std::size_t n = 0; n < valid.size(); ++n) {
        // Starts with zero bytes and stops one short of the full length, so cuts fall in the
        // header, in length fields and inside contents.
        auto decoded = decodeEnvelope(std::span(valid).first(n), {});
        ASSERT_FALSE(decoded.ok()) << "prefix of " << n << " bytes";
        EXPECT_TRUE(isCorrupt(decoded.error()));
    }

    Bytes deep = header();
    // Adds kMaxEnvelopeDepth + 1 arrays of one element each; the 0x00 after the loop completes the
    // innermost one, so nothing but the depth is wrong.
    for (int i = 0; i <= kMaxEnvelopeDepth; ++i)
        deep = deep + Bytes { 0x09, 0, 0, 0, 1 };
    deep.push_back(0x00);

    struct Case {
        const char* name;
        Bytes input;
    };
    // In the two key cases the entries are complete, and only their order, b before a or a twice,
    // is wrong. The counts of 0xFFFFFFFF and 0x10000000 claim far more than the few bytes left, so
    // the decoder has to refuse them instead of relying on the number.
    const Case cases[] = {
        { "bad magic", Bytes { 'Q', 'S', 'X', 'F', 1, 0, 0, 0, 0, 0x00 } },
        { "unknown version", Bytes { 'Q', 'S', 'X', 'E', 2, 0, 0, 0, 0, 0x00 } },
        { "descriptors expected but none received", header(1) + Bytes { 0x00 } },
        { "trailing byte", valid + Bytes { 0x00 } },
        { "unknown tag", header() + Bytes { 0x0E } },
        { "string length past the end", header() + Bytes { 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 'a' } },
        { "array count past the end", header() + Bytes { 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 } },
        { "dictionary count past the end", header() + Bytes { 0x0A, 0x10, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00 } },
        { "keys out of order", header() + Bytes { 0x0A, 0, 0, 0, 2, 0, 0, 0, 1, 'b', 0x00, 0, 0, 0, 1, 'a', 0x00 } },
        { "duplicate keys", header() + Bytes { 0x0A, 0, 0, 0, 2, 0, 0, 0, 1, 'a', 0x00, 0, 0, 0, 1, 'a', 0x00 } },
        { "descriptor slot without descriptors", header() + Bytes { 0x0D, 0, 0, 0, 0 } },
        { "nested one level too deep", deep },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeEnvelope(c.input, {});
        ASSERT_FALSE(decoded.ok()) << decoded->description();
        EXPECT_TRUE(isCorrupt(decoded.error()));
        // These refusals share one error code, so the debug description is what tells them apart.
        EXPECT_FALSE(debugDescription(decoded.error()).empty());
    }
}

} // namespace
