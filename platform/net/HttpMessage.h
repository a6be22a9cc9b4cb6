#pragma once
// What an HTTP exchange hands back, and how it fails.
//
// A response (HttpResponse) is any answer with a status line: a status of 400 or above is still a
// response, not an error, so that a caller tells "the server said no" from "no server answered".
//
// Errors are NSURLErrorDomain objects with Foundation's codes, so a caller reads them as it would read
// a data task's error. Each carries the URL under "NSErrorFailingURLStringKey" (when known), the detail
// under "NSDebugDescription" and, where a system call failed, the POSIX error under
// "NSUnderlyingError". The codes used:
// - BadURL (-1000): the URL does not parse (HttpClient.h, parseHttpUrl);
// - UnsupportedURL (-1002): a scheme other than "http" (https included: there is no TLS here);
// - TimedOut (-1001): the whole exchange did not end within the request's time-out;
// - CannotFindHost (-1003): the host name does not resolve;
// - CannotConnectToHost (-1004): no address of the host accepted the connection (refused, unreachable);
// - NetworkConnectionLost (-1005): the connection ended before a whole response arrived (reset, or
//   closed without an answer or in the middle of one);
// - BadServerResponse (-1011): bytes that are not an HTTP/1.x response (HttpResponseParser.h);
// - DataLengthExceedsMaximum (-1103): a response longer than the request allows.
#include "platform/core/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qsx::net {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

enum class URLError : std::int64_t {
    BadURL = -1000,
    TimedOut = -1001,
    UnsupportedURL = -1002,
    CannotFindHost = -1003,
    CannotConnectToHost = -1004,
    NetworkConnectionLost = -1005,
    BadServerResponse = -1011,
    DataLengthExceedsMaximum = -1103,
};

// An NSURLErrorDomain error; `url` and `underlying` are left out when empty.
ErrorObject urlError(URLError code, std::string_view debugDescription, std::string_view url = {},
    std::optional<ErrorObject> underlying = std::nullopt);
bool isURLError(const ErrorObject& error, URLError code);

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpResponse {
    int status = 0; // 100-599
    std::string reason; // the status line's text, possibly empty
    std::vector<HttpHeader> headers; // as received, in order (the final response's, not a 1xx one's)
    Data body; // decoded from chunked transfer coding when it came that way

    // The first header of that name, compared without regard to case; nullptr when absent.
    const std::string* header(std::string_view name) const;
};

// ASCII case-insensitive comparison, as HTTP compares header names and tokens.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// A token (RFC 9110): what a method or a header name is made of; never empty.
bool isHttpToken(std::string_view s);
// A header field value without control characters (tab allowed), so it cannot end its line early.
bool isHttpFieldValue(std::string_view s);

} // namespace qsx::net
