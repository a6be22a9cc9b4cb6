#pragma once
// Frames: how envelopes (platform/core/Envelope.h) travel over a Unix stream socket.
//
// A frame is a 4-byte big-endian length followed by that many bytes of one envelope. The descriptors
// the envelope names travel as SCM_RIGHTS ancillary data attached to the first bytes of the frame (the
// sender passes them with the sendmsg call that carries the frame's start), so they arrive no later
// than the frame's last byte.
//
// FrameReader is the receiving half without any socket: the connection feeds it the bytes and the
// adopted descriptors of each recvmsg, and takes complete Values out. Because it works on plain bytes
// it is also what the fuzz target drives.
//
// Descriptor accounting. Received descriptors queue in arrival order. A completed frame takes as many
// as its envelope header declares from the front of the queue; having fewer is an error. Descriptors
// left over once every buffered byte has been consumed belong to no frame and are an error too, as is
// a queue longer than kMaxEnvelopeDescriptors (no honest sender has that many in flight).
//
// Memory. The buffer grows only as bytes arrive, never to a length the peer merely announced, and never
// past the end of the frame under way (plus the rest of the receive that carries it). Large buffers
// are pages of their own, so that the memory goes back to the system when they are dropped: when the
// buffered frames have all been consumed and on discard().
//
// Error contract: every error is NSCocoaErrorDomain 4864 (CoderReadCorrupt) with the reason under
// "NSDebugDescription": a length of 0 or past the largest frame (kMaxFrameLength unless
// setLargestFrame() says less; checked as soon as the length is here, before the frame is buffered),
// a frame cut short by the end of the stream, an envelope that does not decode, a descriptor count
// that does not match. After an error the reader stays failed: next() repeats the error and further
// input is ignored. Descriptors held by a failed or destroyed reader are closed, never leaked.
// encodeFrame fails with the envelope encoder's 3852 errors, or 3852 when the envelope is longer than
// kMaxFrameLength.
#include "platform/core/Envelope.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace qsx::ipc {

// Largest envelope a frame may carry (the prefix not counted).
inline constexpr std::size_t kMaxFrameLength = 16u * 1024u * 1024u;
inline constexpr std::size_t kFrameHeaderLength = 4;

struct EncodedFrame {
    std::vector<std::uint8_t> bytes; // prefix + envelope
    std::vector<int> fds;            // borrowed from the encoded Value, in slot order
};

// The frame of `value`. The fds are borrowed: keep `value` alive until the frame has been sent.
Result<EncodedFrame> encodeFrame(const Value& value);
// The same in two parts, for a sender that writes the header and the envelope with one call without
// copying them together: the envelope (checked against kMaxFrameLength, errors as encodeFrame's) and
// the header for its length.
Result<EncodedEnvelope> encodeFrameEnvelope(const Value& value);
// Whether an envelope encoded elsewhere (encodeEnvelopeDictionary) fits a frame: encodeFrameEnvelope's
// 3852 error when it is longer than kMaxFrameLength.
Result<void> checkFrameEnvelope(const EncodedEnvelope& envelope);
std::array<std::uint8_t, kFrameHeaderLength> frameHeader(std::size_t envelopeLength);

namespace detail {

// Buffers of at least kMappedBufferBytes are mapped pages of their own, given back whole when freed;
// the allocator's free lists would keep them, and a flood of large partial frames would leave its
// high-water mark behind for good.
inline constexpr std::size_t kMappedBufferBytes = 128 * 1024;
void* allocateFrameBuffer(std::size_t bytes);
void freeFrameBuffer(void* p, std::size_t bytes) noexcept;

// The bytes a FrameReader holds, in one block from allocateFrameBuffer. Bytes are copied in and
// moved with memcpy and memmove: a vector with an allocator of its own would construct and destroy
// them one by one.
class FrameBuffer {
public:
    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() { freeFrameBuffer(m_data, m_capacity); }

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }

    // Appends `n` bytes; the capacity must have room for them.
    void append(const std::uint8_t* bytes, std::size_t n);
    // Drops the first `n` bytes.
    void dropFront(std::size_t n);
    void clear() { m_size = 0; }
    // Moves the bytes from `from` on into a new block of `capacity` bytes.
    void reallocate(std::size_t capacity, std::size_t from);
    // Gives the memory back.
    void release();

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace detail

class FrameReader {
public:
    FrameReader() = default;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Adds the bytes of one receive and the descriptors that came with it (already adopted).
    void append(std::span<const std::uint8_t> bytes, std::vector<FileDescriptor> fds = {});

    // The next complete Value; nullopt when more bytes are needed; an error on a protocol error.
    Result<std::optional<Value>> next();

    // Call at the end of the stream (after next() returned nullopt): an error when a frame was cut
    // short or descriptors are left over, success when the stream ended cleanly between frames.
    Result<void> finish();

    // Frames announcing an envelope longer than `bytes` (at most kMaxFrameLength) are errors.
    void setLargestFrame(std::size_t bytes);
    // Drops every buffered byte and descriptor and gives the buffer's memory back (the stream ended).
    void discard();

    bool failed() const { return m_error.has_value(); }
    std::size_t bufferedBytes() const { return m_buffer.size() - m_start; }
    // The memory the buffer holds (at least bufferedBytes()).
    std::size_t capacityBytes() const { return m_buffer.capacity(); }
    std::size_t pendingDescriptors() const { return m_fds.size(); }

private:
    Result<void> fail(std::string reason);
    void reserveFor(std::size_t incoming);

    detail::FrameBuffer m_buffer;
    std::size_t m_largest = kMaxFrameLength;
    std::size_t m_start = 0; // first unconsumed byte of m_buffer
    std::deque<FileDescriptor> m_fds;
    std::optional<ErrorObject> m_error;
};

// Decodes a whole byte stream (with the descriptors received alongside it) as consecutive frames, as
// a connection would, stopping at the first error. Returns the Values in order, or the error.
Result<std::vector<Value>> decodeFrames(std::span<const std::uint8_t> stream, std::vector<FileDescriptor> fds = {});

} // namespace qsx::ipc
