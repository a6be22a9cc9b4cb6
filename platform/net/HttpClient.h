#pragma once
// An HTTP/1.1 client for plain "http://host[:port]/path" URLs, for the tools that talk to a web
// service: one request per connection, a whole-exchange time-out, the answer as status, headers and
// body bytes.
//
// Model. Each request resolves the host, connects to its addresses in turn, sends the request line,
// "Host", the caller's headers, "Content-Length" (always, also for an empty body) and
// "Connection: close", then the body, and reads the answer (HttpResponseParser.h) until it is whole or
// the server closes. Nothing is retried, no redirect is followed, nothing is cached: what the server
// says is what the caller gets. There is no TLS: an "https" URL is refused.
//
// Time-out. `timeout` bounds the whole exchange, from the name lookup to the last byte of the answer;
// past it the request ends with TimedOut, whatever stage it is in. It counts in real time, not on the
// process clock: the server's silence is real, and a virtual clock that stands still in a test must not
// hold a request forever. A time-out of zero or less lets the exchange wait for nothing.
//
// sendHttpRequest runs the exchange on a thread of its own (a block of the global queue) and delivers
// its one result as a block of the queue the caller names: a tool waiting in its run loop names
// Queue::main(). sendHttpRequestSync blocks the calling thread for the same exchange.
//
// Error contract: the Result holds either a response (any status, 400 and above included) or an
// NSURLErrorDomain error as HttpMessage.h lists them: BadURL / UnsupportedURL for the URL,
// CannotFindHost, CannotConnectToHost, TimedOut, NetworkConnectionLost for the transport,
// BadServerResponse and DataLengthExceedsMaximum for the answer. Errors carry the URL under
// "NSErrorFailingURLStringKey". A request the caller got wrong (see HttpRequest::headers) fails with
// NSPOSIXErrorDomain EINVAL. Nothing here throws.
#include "platform/core/Result.h"
#include "platform/dispatch/Queue.h"
#include "platform/net/HttpMessage.h"
#include "platform/net/HttpResponseParser.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::net {

// A parsed "http://host[:port][/path][?query]" URL. The host is a name (letters, digits, '-', '.'), an
// IPv4 address or a bracketed IPv6 address; the port 1-65535 (80 when absent); the path starts with
// "/" ("/" when absent) and keeps its query; a "#fragment" is dropped, as a client never sends it.
// User information ("user@host") is refused: it would be sent nowhere and mislead the reader.
struct HttpUrl {
    std::string host; // without brackets
    std::uint16_t port = 80;
    std::string path;

    // The "Host" header's value: the host (bracketed when IPv6), and ":port" unless it is 80.
    std::string hostHeader() const;
};

// BadURL for a malformed URL, UnsupportedURL for a scheme other than "http" (compared without case).
Result<HttpUrl> parseHttpUrl(std::string_view url);

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout = std::chrono::seconds(60);

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    // Sent in this order after "Host". "Host", "Content-Length", "Connection" and "Transfer-Encoding"
    // are the client's own; a request that names them, or holds a name or value that would break the
    // header section (a name that is no token, a control character), is the caller's mistake and fails
    // with NSPOSIXErrorDomain EINVAL before anything is sent. So does a method that is no token.
    std::vector<HttpHeader> headers;
    Data body;
    std::chrono::milliseconds timeout = kDefaultHttpTimeout;
    std::size_t maxResponseBodyBytes = kDefaultMaxResponseBodyBytes;
};

using HttpCompletion = std::function<void(Result<HttpResponse>)>;

// Starts the exchange and returns at once; `completion` runs exactly once, as a block of `queue` (which
// must be a valid queue).
void sendHttpRequest(HttpRequest request, dispatch::Queue queue, HttpCompletion completion);

// The same exchange on the calling thread.
Result<HttpResponse> sendHttpRequestSync(const HttpRequest& request);

} // namespace qsx::net
