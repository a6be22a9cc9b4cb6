// The extended attributes the file-system layer keeps for what this host's files cannot hold
// themselves: an item's access-control list and its Finder information.
#include "platform/core/Files.h"

#include "platform/core/Errors.h"
#include "platform/core/FilePrimitives.h"
#include "platform/core/PathMapper.h"

#include <cctype>
#include <string_view>
#include <vector>

namespace qsx::files {

namespace {

// Named apart from Files.cpp's own, with which a unity build may compile this file.
Result<std::string> attributeHost(const std::string& macPath) { return PathMapper::map(macPath); }

// The extended attribute that keeps an item's access-control list.
constexpr const char* kAccessControlAttribute = "user.qsx.acl";
// The extended attribute that keeps an item's Finder information, by the name a Mac gives it.
constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";

std::vector<std::string_view> splitText(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// One entry of the text form: kind, uuid, name, id, allow or deny, permissions.
bool isAccessControlEntry(std::string_view line)
{
    const auto fields = splitText(line, ':');
    if (fields.size() != 6 || (fields[0] != "user" && fields[0] != "group") || fields[1].size() != 36)
        return false;
    for (std::size_t i = 0; i < fields[1].size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? fields[1][i] != '-' : !std::isxdigit(static_cast<unsigned char>(fields[1][i])))
            return false;
    }
    if (fields[4] != "allow" && fields[4] != "deny")
        return false;
    for (std::string_view permission : splitText(fields[5], ','))
        if (permission.empty())
            return false;
    return true;
}

bool isAccessControlText(std::string_view text)
{
    const auto lines = splitText(text, '\n');
    if (lines.front() != "!#acl 1")
        return false;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty() && !isAccessControlEntry(lines[i]))
            return false;
    return true;
}

} // namespace

Result<void> setAccessControlList(const std::string& macPath, std::string_view text)
{
    if (!isAccessControlText(text))
        return posixError(DarwinErrno::kEINVAL, "not an access-control list for " + macPath);
    QSX_TRY_ASSIGN(auto host, attributeHost(macPath));
    return sys::setExtendedAttribute(host, kAccessControlAttribute, text);
}

Result<std::optional<std::string>> accessControlList(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, attributeHost(macPath));
    return sys::extendedAttribute(host, kAccessControlAttribute);
}

Result<std::array<std::uint8_t, 32>> finderInfo(const std::string& macPath)
{
    QSX_TRY_ASSIGN(auto host, attributeHost(macPath));
    QSX_TRY_ASSIGN(auto value, sys::extendedAttribute(host, kFinderInfoAttribute));
    std::array<std::uint8_t, 32> info {};
    if (!value)
        return info;
    if (value->size() != info.size())
        return posixError(DarwinErrno::kEIO, "the Finder information of " + macPath + " is not 32 bytes");
    std::copy(value->begin(), value->end(), info.begin());
    return info;
}

Result<void> setFinderInfo(const std::string& macPath, const std::array<std::uint8_t, 32>& info)
{
    QSX_TRY_ASSIGN(auto host, attributeHost(macPath));
    return sys::setExtendedAttribute(
        host, kFinderInfoAttribute, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
}

} // namespace qsx::files
