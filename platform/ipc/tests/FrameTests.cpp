/*
 * Tests how values become length-prefixed frames and how a reader turns a byte stream, with
 * descriptors arriving beside it, back into values. The usual path is append() for what arrived,
 * next() until it fails or has no whole frame, then finish() to learn whether the stream may end
 * there. Malformed input is put together from hand-written prefixes and envelopes, so it does not
 * depend on the encoder. Besides the values, the tests check the reader's memory and the
 * descriptors it owns.
 */
#include "platform/ipc/Frame.h"

#include "platform/core/Errors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

using namespace qsx;
using namespace qsx::ipc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian: prefix(40) is 0, 0, 0, 40. Each cast keeps only the low byte of the shifted number.
Bytes prefix(std::uint32_t n) { return { std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n) }; }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns only the bytes; a descriptor inside the value has to be handed to the reader separately.
// A failed encoding is recorded but does not stop the test, which goes on with no bytes.
Bytes frameOf(const Value& v)
{
    auto f = encodeFrame(v);
    EXPECT_TRUE(f.ok());
    return f.ok() ? f->bytes : Bytes {};
}

// An envelope header declaring `fds` descriptors followed by a nil value.
Bytes nilEnvelope(std::uint8_t fds) { return { 'Q', 'S', 'X', 'E', 1, 0, 0, 0, fds, 0x00 }; }

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A fresh descriptor (one end of a pipe), adopted; the other end is closed.
FileDescriptor freshDescriptor()
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return {};
    ::close(p[1]);
    return FileDescriptor::adopt(p[0]);
}

// Gives an empty string when the description is absent or not a string, so a search for the
// expected text fails instead of dereferencing null.
std::string reason(const ErrorObject& e)
{
    auto* d = find(e.userInfo, kDebugDescriptionErrorKey);
    return d && d->string() ? *d->string() : std::string();
}

TEST(Frame, ConsecutiveFramesDecodeAtEverySplitPoint)
{
    FileDescriptor fd = freshDescriptor();
    // 1 << 63 does not fit a signed 64-bit integer, the nil value must still count as a value
    // received, and "é" takes two bytes, so one cut falls inside the character.
    const Value values[] = {
        Value(Dictionary { { "fd", Value(fd) }, { "n", Value(std::uint64_t(1) << 63) } }),
        Value(),
        Value(Array { Value(true), Value("é") }),
    };
    Bytes stream;
    for (const auto& v : values)
        stream = stream + frameOf(v);

    // However the stream is cut into two receives (the descriptor arriving with the first), the same
    // values come out.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameReader reader;
        std::vector<Value> out;
        std::vector<FileDescriptor> fds;
        // The reader takes ownership of what it is given, so each round hands over a duplicate and
        // keeps the original for the next cut.
        fds.push_back(FileDescriptor::adopt(::dup(fd.fd())));
        reader.append(std::span(stream.data(), cut), std::move(fds));
        // next() has three outcomes: an error, success without a value (more bytes needed), or a
        // value. A failing ASSERT leaves only this lambda; the checks after the second drain still
        // run.
        auto drain = [&] {
            for (;;) {
                auto n = reader.next();
                ASSERT_TRUE(n.ok()) << reason(n.error());
                if (!n->has_value())
                    return;
                out.push_back(std::move(**n));
            }
        };
        // With no bytes yet, the descriptor is simply waiting for its frame.
        drain();
        // At the last cut this span is empty, as the first one is at cut 0; appending no bytes
        // must be harmless.
        reader.append(std::span(stream.data() + cut, stream.size() - cut));
        drain();
        ASSERT_TRUE(reader.finish().ok());
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(out[1].identical(values[1]));
        EXPECT_TRUE(out[2].identical(values[2]));
        // The descriptor received has a number of its own, so this dictionary is checked entry by
        // entry instead of against values[0].
        ASSERT_NE(out[0].find("fd"), nullptr);
        EXPECT_TRUE(out[0].find("fd")->fileDescriptor()->valid());
        EXPECT_TRUE(out[0].find("n")->identical(Value(std::uint64_t(1) << 63)));
    }
}

TEST(Frame, BadInputIsAnErrorAndReleasesDescriptors)
{
    struct Case {
        const char* name;
        Bytes bytes;
        int fds;
        const char* reasonText;
    };
    const Bytes good = frameOf(Value("hello"));
    // Each case breaks one rule. Prefix 40 with 10 bytes leaves the frame 30 short. "GET " read as
    // a length is 0x47455420, far past the limit. The envelope with a trailing byte has a correct
    // prefix, 10 + 1 = 11, so the fault shows only in decoding.
    const Case cases[] = {
        { "truncated frame", prefix(40) + Bytes(10, 0), 0, "ended inside a frame" },
        { "truncated prefix", Bytes { 0, 0 }, 0, "ended inside a frame" },
        { "length past the limit", prefix(kMaxFrameLength + 1), 0, "frame length" },
        { "length 0xFFFFFFFF", prefix(0xFFFFFFFFu) + Bytes(100, 0xAA), 0, "frame length" },
        { "length 0", prefix(0), 0, "frame length" },
        { "garbage text", Bytes { 'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P' }, 0, "frame length" },
        { "bad envelope", prefix(10) + Bytes { 'Q', 'S', 'X', 'X', 1, 0, 0, 0, 0, 0 }, 0, "does not decode" },
        { "trailing bytes in envelope", prefix(11) + nilEnvelope(0) + Bytes { 0 }, 0, "does not decode" },
        { "declares more descriptors than came", prefix(10) + nilEnvelope(2), 1, "declares 2 descriptors" },
        { "descriptors without a frame", good, 1, "without a frame" },
        { "only descriptors", Bytes {}, 1, "without a frame" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileDescriptor> fds;
        // The plain numbers are kept because the owning objects are moved into the reader; they
        // are looked up again once it is gone.
        std::vector<int> raw;
        {
            for (int i = 0; i < c.fds; ++i) {
                fds.push_back(freshDescriptor());
                raw.push_back(fds.back().fd());
            }
            FrameReader reader;
            reader.append(c.bytes, std::move(fds));
            Result<void> outcome;
            // A bad length or envelope surfaces from next(), while a stream that merely stops
            // short surfaces from finish(). Whole values met on the way are dropped.
            for (;;) {
                auto n = reader.next();
                if (!n) {
                    outcome = std::move(n).error();
                    break;
                }
                if (!n->has_value()) {
                    outcome = reader.finish();
                    break;
                }
            }
            ASSERT_FALSE(outcome.ok());
            EXPECT_TRUE(isError(outcome.error(), kCocoaErrorDomain, 4864));
            // Every case has the same domain and code, so only the text shows that the intended
            // check refused the input.
            EXPECT_NE(reason(outcome.error()).find(c.reasonText), std::string::npos) << reason(outcome.error());
            // The reader holds nothing after failing and keeps failing.
            EXPECT_TRUE(reader.failed());
            EXPECT_EQ(reader.pendingDescriptors(), 0u);
            reader.append(good, {});
            EXPECT_FALSE(reader.next().ok());
        }
        // This runs after the inner block has destroyed the reader and before the next case opens
        // descriptors that could reuse these numbers.
        for (int fd : raw)
            EXPECT_FALSE(isOpen(fd)) << "descriptor " << fd << " leaked";
    }
}

TEST(Frame, AnnouncedLengthIsNotAllocatedBeforeItArrives)
{
    FrameReader reader;
    reader.append(prefix(static_cast<std::uint32_t>(kMaxFrameLength)) + Bytes { 'Q', 'S', 'X' });
    auto n = reader.next();
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE(n->has_value());
    // Four prefix bytes and the three that followed.
    EXPECT_EQ(reader.bufferedBytes(), 7u);
    EXPECT_FALSE(reader.finish().ok());
}

// The buffer, received in pieces as a socket gives them: it never holds more than the frame under way
// and the piece that brings it, a length past what the reader takes fails before the frame is held,
// and the memory goes back once the frames are consumed or the reader is discarded.
TEST(Frame, TheBufferHoldsWhatArrivedAndGivesItBack)
{
    constexpr std::size_t kPiece = 64 * 1024;
    // 3 MiB is exactly 48 pieces, so the end of this frame spills into a 49th, which also brings
    // the start of whatever follows.
    const Bytes large = frameOf(Value(Data(3 * 1024 * 1024 + 5, 0x5A)));
    const Bytes small = frameOf(Value("small"));
    struct Case {
        const char* name;
        std::size_t largest;
        Bytes bytes;
        std::size_t values; // whole values out
        bool fails;
        std::size_t mostHeld; // the most capacity ever held
        std::size_t heldAfter;
    };
    // The sizes are upper bounds. 1000 bytes after a prefix make 1004, held until the frame is
    // complete. In the second case the last piece completes both frames, so both may be held at
    // once, then nothing. 8192 exceeds the 4096 allowed and fails on the first piece. The last
    // case shows that the limit is inclusive and does not count the prefix.
    const Case cases[] = {
        { "16 MiB announced, 1000 bytes sent", kMaxFrameLength, prefix(kMaxFrameLength) + Bytes(1000, 0), 0, false,
            1004, 1004 },
        { "a large frame and a small one", kMaxFrameLength, large + small, 2, false, large.size() + small.size(), 0 },
        { "a large frame and half of another", kMaxFrameLength,
            large + Bytes(large.begin(), large.begin() + large.size() / 2), 1, false, large.size() + kPiece,
            large.size() },
        { "longer than the reader takes", 4096, prefix(8192) + Bytes(kPiece, 0), 0, true, kPiece, 0 },
        { "a frame as long as the reader takes", small.size() - kFrameHeaderLength, small, 1, false, small.size(),
            small.size() },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        reader.setLargestFrame(c.largest);
        std::size_t values = 0, mostHeld = 0;
        bool failed = false;
        for (std::size_t at = 0; at < c.bytes.size() && !failed; at += kPiece) {
            reader.append(std::span(c.bytes).subspan(at, std::min(kPiece, c.bytes.size() - at)));
            // Measured before next() consumes anything, while the buffer is at its fullest.
            mostHeld = std::max(mostHeld, reader.capacityBytes());
            for (;;) {
                auto n = reader.next();
                if (!n) {
                    failed = true;
                    EXPECT_NE(reason(n.error()).find("frame length"), std::string::npos) << reason(n.error());
                    break;
                }
                if (!n->has_value())
                    break;
                ++values;
            }
        }
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(failed, c.fails);
        EXPECT_LE(mostHeld, c.mostHeld);
        EXPECT_LE(reader.capacityBytes(), c.heldAfter);
        // Must empty the reader from any state, including half a frame still buffered.
        reader.discard();
        EXPECT_EQ(reader.capacityBytes(), 0u);
        EXPECT_EQ(reader.bufferedBytes(), 0u);
    }
}

TEST(Frame, EncodeRejectsWhatTheEnvelopeCannotCarry)
{
    Value deep(Array {});
    // Runs kMaxEnvelopeDepth + 1 times around an array that already exists, giving
    // kMaxEnvelopeDepth + 2 nested arrays.
    for (int i = 0; i < kMaxEnvelopeDepth + 1; ++i)
        deep = Value(Array { deep });
    auto f = encodeFrame(deep);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(isError(f.error(), kCocoaErrorDomain, 3852));

    // The data alone fills the largest frame, so the envelope around it goes over.
    auto big = encodeFrame(Value(Data(kMaxFrameLength, 0)));
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(isError(big.error(), kCocoaErrorDomain, 3852));
}

} // namespace
