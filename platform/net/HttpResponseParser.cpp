/*
 * Turns the bytes of a response, cut into pieces of whatever size, into a status, headers and a
 * decoded body. feed() appends to a buffer and drives step(), a state machine that takes one line
 * or one run of body bytes at a time, until the input runs short or the response is complete.
 * endOfHeaders() picks the framing that decides how the body ends. finish() reports that the
 * connection closed, which completes a body without a length and is an error in other unfinished
 * states. A failure is final: later calls return the same error.
 */
#include "platform/net/HttpResponseParser.h"

#include <algorithm>
#include <charconv>

namespace qsx::net {

namespace {

std::string_view trimmedField(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

ErrorObject badResponse(std::string_view why) { return urlError(URLError::BadServerResponse, why); }

} // namespace

// The answer to HEAD may announce a length yet carries no body, so the parser has to know the
// method. Methods are compared with case.
HttpResponseParser::HttpResponseParser(std::size_t maxBodyBytes, std::string_view requestMethod)
    : m_maxBodyBytes(maxBodyBytes), m_headRequest(requestMethod == "HEAD")
{
}

// Clearing the buffer invalidates views that nextLine() returned, so callers return at once after
// this.
Result<void> HttpResponseParser::fail(ErrorObject error)
{
    m_state = State::Failed;
    m_error = std::move(error);
    m_buffer.clear();
    m_offset = 0;
    return *m_error;
}

Result<void> HttpResponseParser::feed(std::span<const std::uint8_t> bytes)
{
    if (m_state == State::Failed)
        return *m_error;
    if (m_state == State::Complete || bytes.empty())
        return {};
    m_started = true;
    m_buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // One feed may hold many steps: "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi" takes four,
    // for the status line, the header, the blank line and the body. A step that makes no progress
    // needs more input and ends the loop.
    for (bool progressed = true; progressed && m_state != State::Complete;) {
        progressed = false;
        // Errors from nextLine() arrive without having gone through fail(), so the state is set
        // here; the others are already recorded.
        if (auto stepped = step(progressed); !stepped)
            return m_state == State::Failed ? *m_error : fail(std::move(stepped).error());
    }
    // Keep only what is not consumed yet; a complete response needs nothing more.
    if (m_state == State::Complete)
        m_buffer.clear();
    else
        m_buffer.erase(0, m_offset);
    m_offset = 0;
    return {};
}

Result<void> HttpResponseParser::finish()
{
    switch (m_state) {
    case State::Failed:
        return *m_error;
    case State::Complete:
        return {};
    case State::Body:
        // Without a length or chunks, the close is the regular end of the body, even of an empty
        // one.
        if (m_framing == Framing::UntilClose) {
            m_state = State::Complete;
            return {};
        }
        break;
    default:
        break;
    }
    return fail(urlError(URLError::NetworkConnectionLost,
        m_started ? "the connection closed in the middle of the response"
                  : "the connection closed without a response"));
}

// Gives a line without its line end, nothing when the line is not whole yet, or an error when it
// exceeds the limit. The view points into m_buffer and holds until the buffer changes. A bare "\n"
// ends a line as well.
Result<std::optional<std::string_view>> HttpResponseParser::nextLine(std::size_t limit)
{
    const bool chunkLine = m_state == State::ChunkSize || m_state == State::ChunkDataEnd;
    const std::size_t end = m_buffer.find('\n', m_offset);
    // Without a line end, everything buffered counts, so a line that never ends is refused once it
    // passes the limit and cannot grow the buffer further.
    const std::size_t length = end == std::string::npos ? m_buffer.size() - m_offset : end + 1 - m_offset;
    if (length > limit)
        return chunkLine ? badResponse(
                   m_state == State::ChunkSize ? "a chunk-size line is too long" : "a chunk is longer than its size")
                         : urlError(URLError::DataLengthExceedsMaximum, "the header section is too long");
    if (end == std::string::npos)
        return std::optional<std::string_view> {};
    std::string_view line(m_buffer.data() + m_offset, end - m_offset);
    // Counted over status lines, headers and trailers together, and not reset after an interim
    // answer, so a run of 1xx answers uses up the same allowance.
    if (!chunkLine)
        m_headerBytes += end + 1 - m_offset;
    m_offset = end + 1;
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return std::optional<std::string_view>(line);
}

// Success with `progressed` still false means that the state needs more bytes than are buffered.
Result<void> HttpResponseParser::step(bool& progressed)
{
    const std::size_t available = m_buffer.size() - m_offset;
    switch (m_state) {
    case State::StatusLine:
    case State::Headers:
    case State::Trailers: {
        // What is left of the header allowance; std::min() keeps the subtraction from wrapping
        // below zero.
        QSX_TRY_ASSIGN(auto line, nextLine(kMaxHeaderBytes - std::min(m_headerBytes, kMaxHeaderBytes)));
        if (!line)
            return {};
        progressed = true;
        if (m_state == State::StatusLine)
            return parseStatusLine(*line);
        if (!line->empty())
            return parseHeaderLine(*line, m_state == State::Headers);
        if (m_state == State::Trailers) {
            m_state = State::Complete;
            return {};
        }
        return endOfHeaders();
    }
    case State::Body: {
        if (available == 0)
            return {};
        std::size_t take = available;
        // Takes no more than the announced length, so bytes after it never reach the body; feed()
        // drops them on completion. Without a length, all that is there belongs to the body.
        if (m_framing == Framing::ContentLength)
            take = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, available));
        QSX_TRY(appendBody({ reinterpret_cast<const std::uint8_t*>(m_buffer.data() + m_offset), take }));
        m_offset += take;
        progressed = true;
        if (m_framing == Framing::ContentLength) {
            m_remaining -= take;
            if (m_remaining == 0)
                m_state = State::Complete;
        }
        return {};
    }
    case State::ChunkSize: {
        QSX_TRY_ASSIGN(auto line, nextLine(kMaxChunkLineBytes));
        if (!line)
            return {};
        progressed = true;
        return parseChunkSize(*line);
    }
    case State::ChunkData: {
        if (available == 0)
            return {};
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, available));
        QSX_TRY(appendBody({ reinterpret_cast<const std::uint8_t*>(m_buffer.data() + m_offset), take }));
        m_offset += take;
        m_remaining -= take;
        progressed = true;
        if (m_remaining == 0)
            m_state = State::ChunkDataEnd;
        return {};
    }
    case State::ChunkDataEnd: {
        // Just "\r\n" may follow the chunk's data, hence the limit of 2. A lone "\r" waits for
        // more, "a\n" gives a line that is not empty, and "abc" is over the limit.
        QSX_TRY_ASSIGN(auto line, nextLine(2));
        if (!line)
            return {};
        progressed = true;
        if (!line->empty())
            return fail(badResponse("a chunk is longer than its size"));
        m_state = State::ChunkSize;
        return {};
    }
    case State::Complete:
    case State::Failed:
        return {};
    }
    return {};
}

// The shortest line that passes is "HTTP/1.1 200", 12 characters, which also keeps the fixed
// indexes below in range.
Result<void> HttpResponseParser::parseStatusLine(std::string_view line)
{
    // "HTTP/1.1 200 OK": version, space, three digits, then a space and the reason, or nothing.
    if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !(line[7] >= '0' && line[7] <= '9') || line[8] != ' ')
        return fail(badResponse("the status line is not HTTP/1.x"));
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return fail(badResponse("the status code is not three digits"));
        status = status * 10 + (line[i] - '0');
    }
    if (status < 100 || status > 599)
        return fail(badResponse("the status code is out of range"));
    // Catches a fourth digit, as in "HTTP/1.1 2000".
    if (line.size() > 12 && line[12] != ' ')
        return fail(badResponse("the status code is not three digits"));
    std::string_view reason = line.size() > 13 ? line.substr(13) : std::string_view {};
    if (!isHttpFieldValue(reason))
        return fail(badResponse("the reason phrase holds a control character"));
    // Refused here, since endOfHeaders() would otherwise take 101 for an interim answer and wait
    // for another status line.
    if (status == 101)
        return fail(badResponse("the server switched protocols unasked"));
    m_response.status = status;
    m_response.reason = std::string(reason);
    // Drops the headers of an interim answer that came before this one.
    m_response.headers.clear();
    m_state = State::Headers;
    return {};
}

// The line must not be empty; step() handles blank lines itself. Trailers come with `keep` false:
// they are checked like headers and then dropped.
Result<void> HttpResponseParser::parseHeaderLine(std::string_view line, bool keep)
{
    if (line.front() == ' ' || line.front() == '\t')
        return fail(badResponse("a header field is folded over lines"));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail(badResponse("a header line has no field name"));
    const std::string_view name = line.substr(0, colon);
    // Also refuses a space before the colon, as in "Name : x", because a token holds no space.
    if (!isHttpToken(name))
        return fail(badResponse("a header field name holds a character a name cannot hold"));
    const std::string_view value = trimmedField(line.substr(colon + 1));
    if (!isHttpFieldValue(value))
        return fail(badResponse("a header field value holds a control character"));
    if (keep)
        m_response.headers.push_back({ std::string(name), std::string(value) });
    return {};
}

// Order matters: interim answers first, then those without a body whatever their headers say, then
// chunked, then a length, and last a body that runs until the close.
Result<void> HttpResponseParser::endOfHeaders()
{
    const int status = m_response.status;
    if (status < 200) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows.
        m_state = State::StatusLine;
        return {};
    }
    if (m_headRequest || status == 204 || status == 304) {
        m_framing = Framing::Bodyless;
        m_state = State::Complete;
        return {};
    }
    // Several fields are joined into one list, so "gzip" and "chunked" in separate fields become
    // "gzip,chunked" and are refused below.
    std::string codings;
    std::optional<std::string_view> length;
    for (const auto& h : m_response.headers) {
        if (equalsIgnoringCase(h.name, "Transfer-Encoding")) {
            if (!codings.empty())
                codings += ",";
            codings += h.value;
        } else if (equalsIgnoringCase(h.name, "Content-Length")) {
            // Repeats are accepted when their text is the same; "5" and "05" disagree.
            if (length && *length != h.value)
                return fail(badResponse("the Content-Length fields disagree"));
            length = h.value;
        }
    }
    // Transfer-Encoding overrides Content-Length (RFC 9112 6.3): a server that sends both means chunked.
    if (!codings.empty()) {
        if (!equalsIgnoringCase(trimmedField(codings), "chunked"))
            return fail(badResponse("a transfer coding other than chunked"));
        m_framing = Framing::Chunked;
        m_state = State::ChunkSize;
        return {};
    }
    if (length) {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
        if (length->empty() || ec != std::errc() || end != length->data() + length->size())
            return fail(badResponse("the Content-Length is not a number"));
        // Refused before any of the body is read.
        if (n > m_maxBodyBytes)
            return fail(urlError(URLError::DataLengthExceedsMaximum, "the Content-Length is over the limit"));
        m_framing = Framing::ContentLength;
        m_remaining = n;
        // A length of zero completes at once, because the Body state would wait for bytes that
        // never come.
        m_state = n == 0 ? State::Complete : State::Body;
        return {};
    }
    m_framing = Framing::UntilClose;
    m_state = State::Body;
    return {};
}

Result<void> HttpResponseParser::parseChunkSize(std::string_view line)
{
    // "1a2b[;extension...]", possibly with spaces before the extension.
    const std::size_t semicolon = line.find(';');
    // "1a;x=y" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
    const std::string_view digits = trimmedField(line.substr(0, semicolon));
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-'
        || digits.front() == '+')
        return fail(badResponse("a chunk size is not a hexadecimal number"));
    // The chunk of size zero is the last one; trailer lines and a blank line follow it.
    if (size == 0) {
        m_state = State::Trailers;
        return {};
    }
    // Compared by subtraction, because adding a size such as ffffffffffffffff to the body's could
    // wrap. The difference cannot, since appendBody() keeps the body within the limit.
    if (size > m_maxBodyBytes - m_response.body.size())
        return fail(urlError(URLError::DataLengthExceedsMaximum, "the chunked body is over the limit"));
    m_remaining = size;
    m_state = State::ChunkData;
    return {};
}

Result<void> HttpResponseParser::appendBody(std::span<const std::uint8_t> bytes)
{
    // For a body that runs until the close this is the only size check, as no length was known
    // beforehand.
    if (bytes.size() > m_maxBodyBytes - m_response.body.size())
        return fail(urlError(URLError::DataLengthExceedsMaximum, "the body is over the limit"));
    m_response.body.insert(m_response.body.end(), bytes.begin(), bytes.end());
    return {};
}

} // namespace qsx::net
