#include "platform/ipc/Frame.h"

#include "platform/core/Errors.h"

#include <cstring>
#include <string>

namespace qsx::ipc {

namespace {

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

Result<EncodedFrame> encodeFrame(const Value& value)
{
    QSX_TRY_ASSIGN(auto envelope, encodeEnvelope(value));
    const std::size_t length = envelope.bytes.size();
    if (length > kMaxFrameLength) {
        ErrorObject e = cocoaError(CocoaError::PropertyListWriteInvalid);
        e.userInfo[kDebugDescriptionErrorKey] = Value("envelope of " + std::to_string(length) + " bytes exceeds the frame limit");
        return e;
    }
    EncodedFrame frame;
    frame.bytes.reserve(kFrameHeaderLength + length);
    frame.bytes.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.bytes.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.bytes.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.bytes.push_back(static_cast<std::uint8_t>(length));
    frame.bytes.insert(frame.bytes.end(), envelope.bytes.begin(), envelope.bytes.end());
    frame.fds = std::move(envelope.fds);
    return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes, std::vector<FileDescriptor> fds)
{
    if (m_error)
        return; // the descriptors close as `fds` goes out of scope
    // Compact before growing so the buffer holds at most one partial frame plus one receive.
    if (m_start > 0 && (m_start == m_buffer.size() || m_start >= m_buffer.size() / 2)) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    for (auto& fd : fds)
        m_fds.push_back(std::move(fd));
    if (m_fds.size() > kMaxEnvelopeDescriptors)
        (void)fail(std::to_string(m_fds.size()) + " descriptors received ahead of their frames");
}

Result<void> FrameReader::fail(std::string reason)
{
    if (!m_error)
        m_error = corrupt(std::move(reason));
    m_fds.clear();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    m_start = 0;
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
    if (length < kEnvelopeHeaderLength || length > kMaxFrameLength)
        return fail("frame length " + std::to_string(length) + " outside 9.." + std::to_string(kMaxFrameLength)).error();
    // The whole envelope is present only when all of it was received: nothing is allocated for a
    // length the peer merely announced.
    if (available - kFrameHeaderLength < length)
        return std::optional<Value>();

    const std::span<const std::uint8_t> envelope(p + kFrameHeaderLength, length);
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

    auto value = decodeEnvelope(envelope, fds);
    if (!value) {
        const Value* why = value.error().userInfo.count(kDebugDescriptionErrorKey) ? &value.error().userInfo.at(kDebugDescriptionErrorKey) : nullptr;
        return fail("envelope does not decode" + (why && why->string() ? ": " + *why->string() : std::string())).error();
    }
    // Descriptors may only run ahead of bytes that are still to come.
    if (m_start == m_buffer.size() && !m_fds.empty())
        return fail(std::to_string(m_fds.size()) + " descriptors received without a frame").error();
    return std::optional<Value>(std::move(value).value());
}

Result<void> FrameReader::finish()
{
    if (m_error)
        return *m_error;
    if (const std::size_t left = m_buffer.size() - m_start; left > 0)
        return fail("stream ended inside a frame (" + std::to_string(left) + " bytes left)");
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
        if (!next.has_value())
            break;
        values.push_back(std::move(*next));
    }
    QSX_TRY(reader.finish());
    return values;
}

} // namespace qsx::ipc
