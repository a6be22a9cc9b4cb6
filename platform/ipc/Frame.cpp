/*
 * Turns Values into length-prefixed frames and a received byte stream back into Values. For
 * sending, a Value is encoded as an envelope, checked against the frame limit and given its 4-byte
 * header. For receiving, append() copies bytes into one buffer and queues descriptors, and next()
 * takes frames off the front by advancing m_start, so unconsumed bytes move only when append()
 * makes room. A caller appends, calls next() until it yields nothing, and calls finish() once the
 * stream has ended, as decodeFrames() does. The first failure is stored, drops everything
 * buffered, and is what later calls to next() and finish() return.
 */
#include "platform/ipc/Frame.h"

#include "platform/core/Errors.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace qsx::ipc {

namespace {

// Each byte is widened before its shift, as a plain byte would be promoted to a signed int, which
// a shift by 24 can overflow. The bytes 0, 0, 1, 2 give 258. The caller must have four bytes at p.
std::uint32_t readBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

ErrorObject corrupt(std::string reason)
{
    ErrorObject e = cocoaError(CocoaError::CoderReadCorrupt);
    e.userInfo[kDebugDescriptionErrorKey] = Value(std::move(reason));
    return e;
}

// The envelope header: "QSXE", version, u32 descriptor count.
constexpr std::size_t kEnvelopeHeaderLength = 9;

} // namespace

namespace detail {

void* allocateFrameBuffer(std::size_t bytes)
{
    // The size alone picks the allocator and freeFrameBuffer() repeats the test, so a block must
    // be freed with the exact size it was requested with: 131072 bytes are mapped, 131071 come
    // from operator new.
    if (bytes < kMappedBufferBytes)
        return ::operator new(bytes);
    // Raw mmap(2): pages of its own, so that munmap gives them back (see Frame.h, Memory).
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; throwing makes both branches fail the same
    // way.
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    return p;
}

void freeFrameBuffer(void* p, std::size_t bytes) noexcept
{
    if (!p)
        return;
    if (bytes < kMappedBufferBytes)
        ::operator delete(p);
    else
        ::munmap(p, bytes);
}

void FrameBuffer::append(const std::uint8_t* bytes, std::size_t n)
{
    // A null pointer is not allowed in memcpy even for zero bytes, and both an empty span and a
    // buffer that has no block yet may have one.
    if (n > 0)
        std::memcpy(m_data + m_size, bytes, n);
    m_size += n;
}

void FrameBuffer::dropFront(std::size_t n)
{
    // The ranges can overlap, hence memmove: dropping 3 of 10 bytes shifts the other 7 down by 3.
    if (n < m_size)
        std::memmove(m_data, m_data + n, m_size - n);
    m_size -= std::min(n, m_size);
}

void FrameBuffer::reallocate(std::size_t capacity, std::size_t from)
{
    // Allocated before the old block is touched, so that a throw leaves the buffer as it was. The
    // caller keeps `from` within the size and `capacity` large enough for what is kept.
    auto* grown = static_cast<std::uint8_t*>(allocateFrameBuffer(capacity));
    const std::size_t kept = m_size - from;
    if (kept > 0)
        std::memcpy(grown, m_data + from, kept);
    freeFrameBuffer(m_data, m_capacity);
    m_data = grown;
    m_size = kept;
    m_capacity = capacity;
}

void FrameBuffer::release()
{
    freeFrameBuffer(m_data, m_capacity);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

} // namespace detail

Result<void> checkFrameEnvelope(const EncodedEnvelope& envelope)
{
    const std::size_t length = envelope.bytes.size();
    // The limit itself still passes: 16777216 bytes are accepted, one more is refused.
    if (length > kMaxFrameLength) {
        ErrorObject e = cocoaError(CocoaError::PropertyListWriteInvalid);
        e.userInfo[kDebugDescriptionErrorKey] = Value("envelope of " + std::to_string(length) + " bytes exceeds the frame limit");
        return e;
    }
    return {};
}

Result<EncodedEnvelope> encodeFrameEnvelope(const Value& value)
{
    QSX_TRY_ASSIGN(auto envelope, encodeEnvelope(value));
    QSX_TRY(checkFrameEnvelope(envelope));
    return envelope;
}

std::array<std::uint8_t, kFrameHeaderLength> frameHeader(std::size_t length)
{
    // Each cast keeps the low 8 bits, so 258 becomes 0, 0, 1, 2. The length must fit 32 bits,
    // which the envelope check guarantees.
    return { static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length) };
}

Result<EncodedFrame> encodeFrame(const Value& value)
{
    QSX_TRY_ASSIGN(auto envelope, encodeFrameEnvelope(value));
    const auto header = frameHeader(envelope.bytes.size());
    EncodedFrame frame;
    frame.bytes.reserve(kFrameHeaderLength + envelope.bytes.size());
    frame.bytes.insert(frame.bytes.end(), header.begin(), header.end());
    frame.bytes.insert(frame.bytes.end(), envelope.bytes.begin(), envelope.bytes.end());
    frame.fds = std::move(envelope.fds);
    return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes, std::vector<FileDescriptor> fds)
{
    if (m_error)
        return; // the descriptors close as `fds` goes out of scope
    reserveFor(bytes.size());
    m_buffer.append(bytes.data(), bytes.size());
    for (auto& fd : fds)
        m_fds.push_back(std::move(fd));
    // Counts everything queued, including descriptors that frames already buffered would take. The
    // result can be dropped because next() repeats the stored error.
    if (m_fds.size() > kMaxEnvelopeDescriptors)
        (void)fail(std::to_string(m_fds.size()) + " descriptors received ahead of their frames");
}

// Makes room for `incoming` more bytes. The buffer holds at most one partial frame plus one receive:
// consumed bytes are dropped before it grows, and it grows by doubling, but never past the end of the
// frame under way or the receive that brings it, so an announced length costs nothing until its bytes
// are here.
void FrameReader::reserveFor(std::size_t incoming)
{
    const std::size_t buffered = m_buffer.size() - m_start;
    const std::size_t needed = buffered + incoming;
    if (m_buffer.size() + incoming <= m_buffer.capacity()) {
        // There is room at the end already, so moving is optional. It is done only when the bytes
        // to keep are no more than those dropped: with 100 bytes held, a start of 60 moves 40,
        // while a start of 20 moves nothing.
        if (m_start > 0 && (m_start == m_buffer.size() || m_start >= m_buffer.size() / 2)) {
            m_buffer.dropFront(m_start);
            m_start = 0;
        }
        return;
    }
    std::size_t limit = needed; // no length known yet: only what arrives
    if (buffered >= kFrameHeaderLength) {
        const std::size_t length = readBigEndian32(m_buffer.data() + m_start);
        // A longer announcement will be refused by next(), so it earns no extra room.
        if (length <= m_largest)
            limit = std::max(needed, kFrameHeaderLength + length);
    }
    // With 6000 bytes buffered from offset 0, 1000 incoming, a capacity of 6500 and an announced
    // length of 10000, 7000 are needed, doubling gives 13000 and the limit of 10004 wins. The
    // limit is never below what is needed, so the receive always fits.
    m_buffer.reallocate(std::min(std::max(needed, 2 * m_buffer.capacity()), limit), m_start);
    m_start = 0;
}

void FrameReader::setLargestFrame(std::size_t bytes) { m_largest = std::min(bytes, kMaxFrameLength); }

void FrameReader::discard()
{
    // m_error is left alone, so discarding does not revive a failed reader.
    m_fds.clear();
    m_buffer.release();
    m_start = 0;
}

Result<void> FrameReader::fail(std::string reason)
{
    if (!m_error)
        m_error = corrupt(std::move(reason));
    discard();
    return *m_error;
}

Result<std::optional<Value>> FrameReader::next()
{
    if (m_error)
        return *m_error;
    const std::size_t available = m_buffer.size() - m_start;
    if (available < kFrameHeaderLength)
        return std::optional<Value>();
    const std::uint8_t* p = m_buffer.data() + m_start;
    const std::uint32_t length = readBigEndian32(p);
    // Tested before waiting for the rest, so a bad length fails as soon as its four bytes are in.
    // The lower bound also keeps the read of the descriptor count below inside the envelope.
    if (length < kEnvelopeHeaderLength || length > m_largest)
        return fail("frame length " + std::to_string(length) + " outside 9.." + std::to_string(m_largest)).error();
    // The whole envelope is present only when all of it was received: nothing is allocated for a
    // length the peer merely announced.
    if (available - kFrameHeaderLength < length)
        return std::optional<Value>();

    const std::span<const std::uint8_t> envelope(p + kFrameHeaderLength, length);
    // The count follows four bytes of magic and one of version, so it occupies bytes 5 to 8 of the
    // envelope.
    const std::uint32_t declared = readBigEndian32(envelope.data() + 5);
    if (declared > m_fds.size())
        return fail("frame declares " + std::to_string(declared) + " descriptors, " + std::to_string(m_fds.size()) + " received").error();
    std::vector<FileDescriptor> fds;
    fds.reserve(declared);
    for (std::uint32_t i = 0; i < declared; ++i) {
        fds.push_back(std::move(m_fds.front()));
        m_fds.pop_front();
    }
    m_start += kFrameHeaderLength + length;

    // The envelope span still points into m_buffer although m_start has moved past it, so the
    // buffer must not be moved or released until decoding is done.
    auto value = decodeEnvelope(envelope, fds);
    if (!value) {
        const Value* why = value.error().userInfo.count(kDebugDescriptionErrorKey) ? &value.error().userInfo.at(kDebugDescriptionErrorKey) : nullptr;
        return fail("envelope does not decode" + (why && why->string() ? ": " + *why->string() : std::string())).error();
    }
    // While bytes remain, queued descriptors may belong to a later frame, so they are judged only
    // once the buffer is used up.
    if (m_start == m_buffer.size()) {
        // Descriptors may only run ahead of bytes that are still to come.
        if (!m_fds.empty())
            return fail(std::to_string(m_fds.size()) + " descriptors received without a frame").error();
        // Everything consumed: a large buffer goes back rather than waiting for the next large frame.
        if (m_buffer.capacity() >= detail::kMappedBufferBytes)
            m_buffer.release();
        else
            m_buffer.clear();
        m_start = 0;
    }
    return std::optional<Value>(std::move(value).value());
}

Result<void> FrameReader::finish()
{
    if (m_error)
        return *m_error;
    if (const std::size_t left = m_buffer.size() - m_start; left > 0)
        return fail("stream ended inside a frame (" + std::to_string(left) + " bytes left)");
    // next() finds leftovers only after completing a frame; this catches descriptors that arrived
    // with no bytes after the last one.
    if (!m_fds.empty())
        return fail(std::to_string(m_fds.size()) + " descriptors received without a frame");
    return {};
}

Result<std::vector<Value>> decodeFrames(std::span<const std::uint8_t> stream, std::vector<FileDescriptor> fds)
{
    FrameReader reader;
    reader.append(stream, std::move(fds));
    std::vector<Value> values;
    for (;;) {
        QSX_TRY_ASSIGN(auto next, reader.next());
        // No value means either a clean end or a frame cut short; finish() tells them apart.
        if (!next.has_value())
            break;
        values.push_back(std::move(*next));
    }
    QSX_TRY(reader.finish());
    return values;
}

} // namespace qsx::ipc
