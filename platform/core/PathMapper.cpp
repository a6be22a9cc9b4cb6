/*
 * Turns absolute Mac paths into host paths by working on the text alone, without asking the file
 * system. The root comes from s_explicitRoot, guarded by s_mutex, or else from QSX_ROOT, which is
 * read and cleaned again on each lookup. map fetches that root and hands over to mapBelow, which
 * normalises the path before putting the root in front, so that ".." cannot climb out of the
 * prefix.
 */
#include "platform/core/PathMapper.h"

#include "platform/core/Errors.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace qsx {

namespace {

std::mutex s_mutex;
std::optional<std::string> s_explicitRoot; // "/" for identity

// A normalised root without trailing slash, "/" for identity; nothing for an unusable value.
std::optional<std::string> cleanRoot(std::string_view dir)
{
    if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Turns "/srv/m/" into "/srv/m"; a root that climbs above "/" is unusable.
    auto normalized = PathMapper::normalize(dir);
    if (!normalized)
        return std::nullopt;
    return normalized.value();
}

std::optional<std::string> currentRoot()
{
    {
        std::lock_guard lock(s_mutex);
        if (s_explicitRoot)
            return s_explicitRoot;
    }
    // A variable that is set but empty or relative gives no root, so map then fails with EPERM for
    // a valid path.
    if (const char* env = std::getenv("QSX_ROOT"))
        return cleanRoot(env);
    return std::nullopt;
}

} // namespace

Result<void> PathMapper::setRoot(std::string_view hostDir)
{
    // Only the text is checked, not whether the folder exists.
    auto root = cleanRoot(hostDir);
    if (!root)
        return posixError(DarwinErrno::kEINVAL, "machine root must be an absolute folder: " + std::string(hostDir));
    std::lock_guard lock(s_mutex);
    s_explicitRoot = std::move(root);
    return {};
}

void PathMapper::setIdentity()
{
    std::lock_guard lock(s_mutex);
    s_explicitRoot = "/";
}

void PathMapper::reset()
{
    std::lock_guard lock(s_mutex);
    s_explicitRoot.reset();
}

std::optional<std::string> PathMapper::root()
{
    return currentRoot();
}

Result<std::string> PathMapper::normalize(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return posixError(DarwinErrno::kEINVAL, "not an absolute path: " + std::string(path));
    if (path.find('\0') != std::string_view::npos)
        return posixError(DarwinErrno::kEINVAL, "path contains a NUL byte");

    // The parts are views into the caller's text, joined into a new string before returning.
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(i, end - i);
        i = end + 1;
        // The leading slash gives an empty first part, dropped here like those from doubled or
        // trailing slashes.
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // Refuses "/a/../.." instead of stopping at "/" as the kernel would.
            if (parts.empty())
                return posixError(DarwinErrno::kEPERM, "path climbs above the root: " + std::string(path));
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }

    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    // Paths such as "/" and "/a/.." leave no parts and become "/".
    return out.empty() ? std::string("/") : out;
}

Result<std::string> PathMapper::map(std::string_view macPath)
{
    auto root = currentRoot();
    if (!root) {
        // The path's own faults come first, as they would with a root.
        if (auto normalized = normalize(macPath); !normalized)
            return std::move(normalized).error();
        return posixError(DarwinErrno::kEPERM,
            "no machine root: call PathMapper::setRoot or setIdentity, or set QSX_ROOT to an absolute folder");
    }
    return mapBelow(*root, macPath);
}

Result<std::string> PathMapper::mapBelow(std::string_view root, std::string_view macPath)
{
    QSX_TRY_ASSIGN(auto normalized, normalize(macPath));
    std::string base(root);
    // Callers may pass a root that cleanRoot has not seen; "/srv/m//" becomes "/srv/m", while a
    // lone "/" is kept for the identity test.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (base == "/")
        return normalized;
    if (normalized == "/")
        return base;
    // The normalised path brings its own leading slash: "/srv/m" and "/Users/a" give
    // "/srv/m/Users/a".
    return base + normalized;
}

} // namespace qsx
