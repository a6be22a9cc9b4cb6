#pragma once
// Reading an HTTP/1.x response from the bytes a server sends, without any socket: the client feeds it
// what each read returns, and the fuzz target feeds it anything.
//
// What it accepts. A status line "HTTP/1.<digit> <3 digits>[ <reason>]" with a status of 100-599; header
// fields "name: value" (lines may end in CRLF or a bare LF); interim 1xx responses before the final
// one, which are skipped. The body is framed, in this order of precedence, by:
// - nothing, for 1xx, 204 and 304 answers and answers to HEAD;
// - "Transfer-Encoding: chunked" (chunk extensions ignored, trailer fields read and dropped); any other
//   transfer coding is refused, since the body could not be decoded;
// - "Content-Length" (repeated fields must agree);
// - otherwise the end of the connection (finish()).
// Bytes after a complete response are ignored: requests are sent with "Connection: close".
//
// Limits, checked before anything is kept: the status line and header fields (interim responses and
// trailers included) within kMaxHeaderBytes, a chunk-size line within kMaxChunkLineBytes, the body
// within the maximum given to the constructor (a declared Content-Length over it fails at once).
//
// Error contract (HttpMessage.h): BadServerResponse for bytes that break the grammar above (with the
// reason under "NSDebugDescription"), a 101 answer (no upgrade is ever asked for) or an unknown transfer
// coding; DataLengthExceedsMaximum for a body or header section past its limit; NetworkConnectionLost
// from finish() when the response is not whole. After an error the parser stays failed: every later
// call returns the same error and input is ignored.
#include "platform/core/Result.h"
#include "platform/net/HttpMessage.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qsx::net {

inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxChunkLineBytes = 1024;
inline constexpr std::size_t kDefaultMaxResponseBodyBytes = 1024 * 1024;

class HttpResponseParser {
public:
    enum class Framing { Bodyless, ContentLength, Chunked, UntilClose };

    // `requestMethod` tells whether the answer has a body at all (HEAD's has none).
    explicit HttpResponseParser(
        std::size_t maxBodyBytes = kDefaultMaxResponseBodyBytes, std::string_view requestMethod = "POST");

    // Takes the next bytes of the stream. Fails as the contract says; succeeds when the bytes were
    // consumed, whether or not the response is complete yet.
    Result<void> feed(std::span<const std::uint8_t> bytes);
    // The server closed its side: completes a body read until the close; NetworkConnectionLost when the
    // response is not whole.
    Result<void> finish();

    bool complete() const { return m_state == State::Complete; }
    // Whether any byte arrived (a server that closes without a byte is told from one that broke off).
    bool started() const { return m_started; }
    // How the body is framed; meaningful once the header section has been read.
    Framing framing() const { return m_framing; }
    // The response; whole only once complete().
    const HttpResponse& response() const { return m_response; }
    HttpResponse takeResponse() { return std::move(m_response); }

private:
    enum class State { StatusLine, Headers, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Complete, Failed };

    Result<void> fail(ErrorObject error);
    Result<void> step(bool& progressed);
    // The next line in the buffer (without its line end), or nullopt when no whole line has arrived;
    // fails when the line would pass `limit`.
    Result<std::optional<std::string_view>> nextLine(std::size_t limit);
    Result<void> parseStatusLine(std::string_view line);
    Result<void> parseHeaderLine(std::string_view line, bool keep);
    Result<void> endOfHeaders();
    Result<void> parseChunkSize(std::string_view line);
    Result<void> appendBody(std::span<const std::uint8_t> bytes);

    std::size_t m_maxBodyBytes;
    bool m_headRequest;
    State m_state = State::StatusLine;
    Framing m_framing = Framing::UntilClose;
    bool m_started = false;
    std::string m_buffer; // received bytes not yet consumed, from m_offset on
    std::size_t m_offset = 0;
    std::size_t m_headerBytes = 0; // of every header section so far (interim responses and trailers too)
    std::uint64_t m_remaining = 0; // of the Content-Length body or the current chunk
    HttpResponse m_response;
    std::optional<ErrorObject> m_error;
};

} // namespace qsx::net
