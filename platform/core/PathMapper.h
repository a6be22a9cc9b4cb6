#pragma once
// Where a Mac path lives on this host.
//
// Programs name Mac paths ("/Library/Preferences/x.plist", "/Users/a", "/Volumes/X", "/.qsxdata.dat").
// A simulated Mac's "/" is a folder of the host, the machine root; map() turns a Mac path into the host
// path below that root. Inside a booted machine every process is chrooted into its "/", so the
// mapping is the identity there (setIdentity(), or QSX_ROOT="/").
//
// The setting is process-wide and chosen, in this order, by:
//   1. setRoot(dir) or setIdentity() (tests use a temporary folder; the machine's hosts use identity);
//   2. the environment variable QSX_ROOT (an absolute folder, "/" meaning identity).
// With neither, map() fails: product code must never reach a host path outside a machine, so the
// unconfigured state is the safe one.
//
// Mapping is lexical: "." and empty components are dropped and ".." climbs one component, but never
// above the root. Symbolic links inside the root are the machine's own business.
//
// Error contract (all NSPOSIXErrorDomain, Darwin numbers, reason in "NSDebugDescription"):
//   EINVAL  the path is empty, relative, or contains a NUL byte;
//   EPERM   the path climbs above "/" with "..", or no root is configured.
// All functions are thread-safe.
#include "platform/core/Result.h"

#include <optional>
#include <string>
#include <string_view>

namespace qsx {

class PathMapper {
public:
    // The machine root is `hostDir` (absolute; trailing slashes ignored). EINVAL for a relative or
    // empty `hostDir`, which leaves the previous setting in place.
    static Result<void> setRoot(std::string_view hostDir);
    // Mac paths are host paths: only for processes running inside a booted (chrooted) machine.
    static void setIdentity();
    // Forgets setRoot/setIdentity; the environment decides again.
    static void reset();

    // The configured root ("/" for identity), or nothing when map() would fail for want of one.
    static std::optional<std::string> root();

    // The host path of the absolute Mac path `macPath`, normalised; "/" maps to the root itself.
    static Result<std::string> map(std::string_view macPath);

    // The same rule below an explicit machine root (absolute host folder), for a host that serves a
    // machine other than the process's own (the disk world, opened on a machine's folder).
    static Result<std::string> mapBelow(std::string_view hostRoot, std::string_view macPath);

    // Lexical normalisation of an absolute path ("/a//b/./c/../d" → "/a/b/d"); EINVAL/EPERM as map().
    static Result<std::string> normalize(std::string_view macPath);
};

} // namespace qsx
