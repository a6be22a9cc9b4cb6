/*
 * Builds and recognises the errors of an HTTP exchange, and holds the character rules that both
 * the request check and the response parser apply to methods, header names and values.
 */
#include "platform/net/HttpMessage.h"

#include "platform/core/Errors.h"

#include <algorithm>

namespace qsx::net {

ErrorObject urlError(
    URLError code, std::string_view debugDescription, std::string_view url, std::optional<ErrorObject> underlying)
{
    ErrorObject error { kURLErrorDomain, static_cast<std::int64_t>(code), {} };
    if (!debugDescription.empty())
        error.userInfo[kDebugDescriptionErrorKey] = std::string(debugDescription);
    if (!url.empty())
        error.userInfo[kURLErrorFailingURLStringKey] = std::string(url);
    if (underlying)
        error.userInfo[ErrorObject::kUnderlyingErrorKey] = std::move(*underlying);
    return error;
}

bool isURLError(const ErrorObject& error, URLError code)
{
    return isError(error, kURLErrorDomain, static_cast<std::int64_t>(code));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool isHttpToken(std::string_view s)
{
    auto tokenChar = [](char c) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

bool isHttpFieldValue(std::string_view s)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters, but they are allowed.
    return std::none_of(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

const std::string* HttpResponse::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (equalsIgnoringCase(h.name, name))
            return &h.value;
    return nullptr;
}

} // namespace qsx::net
