#pragma once
// Paths as the root tasks take them apart: the file manager's path components.
#include <string>
#include <string_view>
#include <vector>

namespace qsx::common {

// A path's components as the file manager gives them: "/" first for an absolute path, and "/" last for
// one that ends in a slash.
inline std::vector<std::string> pathComponents(std::string_view path)
{
    std::vector<std::string> parts;
    if (path.starts_with('/'))
        parts.emplace_back("/");
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (path.size() > 1 && path.ends_with('/'))
        parts.emplace_back("/");
    return parts;
}

} // namespace qsx::common
