/*
 * Builds the help address from a fixed base and a query put together from product, version,
 * language and page. The base is split first, and a failure there ends the work with nullopt. The
 * query is written with "%2F" already in it and then encoded as plain text, so those escapes
 * arrive encoded twice.
 */
#include "apfs/admin-app/core/HelpURL.h"

#include "apfs/admin-app/core/Strings.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace qsx::app {

namespace {

constexpr std::string_view kRedirectorBase = "http://help.tessaril.com/req/HRXRedirector.aspx";

// Scheme, host and path of an absolute http(s) address without query or fragment.
struct Base {
    std::string scheme;
    std::string host;
    std::string path;
};

std::optional<Base> parseBase(std::string_view text)
{
    const auto colon = text.find("://");
    // Position 0 would mean an empty scheme.
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    Base base;
    base.scheme = std::string(text.substr(0, colon));
    for (char c : base.scheme)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    std::string_view rest = text.substr(colon + 3);
    const auto slash = rest.find('/');
    // Without a slash the length is npos, so the whole rest is the host and the path becomes "/".
    base.host = std::string(rest.substr(0, slash));
    base.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // A base with its own query or fragment is refused, since the caller appends "?" and the query
    // straight after the path.
    if (base.host.empty() || base.path.find_first_of("?#") != std::string::npos)
        return std::nullopt;
    return base;
}

// What URL components leave as it is in a query; everything else, "%" included, is percent-encoded.
bool allowedInQuery(unsigned char c)
{
    if (std::isalnum(c))
        return true;
    // "%" and "#" are missing from the set on purpose of the encoding: a bare "#" would end the
    // query and start a fragment.
    return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encodeQuery(std::string_view plain)
{
    std::string out;
    // Unsigned, so a byte of 0x80 or more stays in the range isalnum accepts and prints as two hex
    // digits.
    for (unsigned char c : plain) {
        if (allowedInQuery(c)) {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two digits and the terminating null.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

} // namespace

std::optional<Url> qsxWebHelpRedirectorURL()
{
    auto base = parseBase(kRedirectorBase);
    if (!base)
        return std::nullopt;
    const std::string productId = "842";
    const std::string productCode = "%2FQSM";
    // Gives "%2F74", which encodeQuery turns into "%252F74".
    const std::string helpVersion = "%2F" + std::to_string(7) + std::to_string(4);
    const std::string empty;
    const std::string language = "%2F" + localized("EN");
    const std::string page = "%2Fwwhelp%2Fwwhimpl%2Fjs%2Fhtml%2Fwwhelp.htm";
    // The query is given plain, as the parts read: encoding it turns each "%" into %25.
    const std::string query = "id=" + productId + "&r=" + productCode + helpVersion + empty + language + page;
    return Url { base->scheme + "://" + base->host + base->path + "?" + encodeQuery(query) };
}

} // namespace qsx::app
