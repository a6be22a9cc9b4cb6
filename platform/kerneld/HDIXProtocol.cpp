/*
 * Turns the bytes of attach and detach requests into checked strings, and attach replies into
 * bytes and back. Paths and disk names are validated here, so that code behind these functions
 * sees one spelling of each. The functions share no state, and decoding a reply relies on the same
 * disk-name check that requests go through.
 */
#include "platform/kerneld/HDIXProtocol.h"

#include <algorithm>
#include <vector>

namespace qsx::hdix {

std::optional<std::string> canonicalMachinePath(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty() || bytes.size() > kHDIXMaxPath || bytes[0] != '/'
        || std::find(bytes.begin(), bytes.end(), 0) != bytes.end())
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        // At the last component find gives npos, which the clamp turns into the text's end; the
        // step past it then ends the loop. "/Volumes/./x/../lab1/" leaves "Volumes" and "lab1",
        // hence "/Volumes/lab1".
        const std::size_t end = std::min(text.find('/', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string path;
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return path.empty() ? std::string("/") : path;
}

std::string encodeAttachReply(const AttachReply& reply)
{
    std::string bytes = reply.bsdName;
    bytes += '\0';
    // No NUL follows the mount point, as the reply's length ends it: "disk1" and "/Volumes/lab1"
    // make 5 + 1 + 13 = 19 bytes.
    bytes += reply.mountPoint;
    return bytes;
}

std::optional<AttachReply> decodeAttachReply(std::span<const std::uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos)
        return std::nullopt;
    const std::string_view mountPoint = text.substr(nul + 1);
    auto bsdName = wholeDiskName(text.substr(0, nul));
    // The comparison refuses "/dev/disk1", which wholeDiskName accepts by dropping its prefix: a
    // reply must hold the bare name.
    if (!bsdName || *bsdName != text.substr(0, nul) || mountPoint.empty() || mountPoint[0] != '/'
        || mountPoint.find('\0') != std::string_view::npos)
        return std::nullopt;
    return AttachReply { std::move(*bsdName), std::string(mountPoint) };
}

std::optional<std::string> wholeDiskName(std::string_view text)
{
    if (text.starts_with("/dev/"))
        text.remove_prefix(5);
    // Between one and ten digits may follow "disk". The check below refuses leading zeros, so
    // "disk01" is no second spelling of "disk1".
    if (!text.starts_with("disk") || text.size() == 4 || text.size() > 14)
        return std::nullopt;
    const std::string_view digits = text.substr(4);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })
        || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    return std::string(text);
}

} // namespace qsx::hdix
