#pragma once
// Whole-file reads and atomic whole-file writes.
//
// Paths here are host paths: product code maps a Mac path with PathMapper::map() first.
//
// Error contract: every failure is a NSPOSIXErrorDomain error whose code is the Darwin errno of the
// failing call (ENOENT, EACCES, EISDIR, ENOSPC, EXDEV, ENAMETOOLONG, ...), with the failing step in
// "NSDebugDescription". Nothing is reported as success unless it is on disk.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qsx {

// Replaces `path` with `bytes` so that, at any moment and after a crash or power loss, the file holds
// either its old content or the whole new content, never a mix or nothing: a temporary file in the
// same folder (exclusive create, unique name) is written in full, given `mode` (not reduced by the
// umask), flushed with fsync, renamed over `path`, and the folder is flushed too.
// On any failure the temporary file is removed and the target is left as it was. A symbolic link at
// `path` is replaced by the file, not followed. A folder at `path` fails with EISDIR.
Result<void> writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, mode_t mode);
Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

// A read-modify-write of the file at `path` that others doing the same (in any process) cannot
// interleave with: creates the file's folder when missing and holds an exclusive flock on that folder
// while `produce` computes the new content (typically from the current one) and it is written with
// writeFileAtomically(path, ..., mode). A failure of `produce` is returned as it is; nothing is written.
Result<void> updateFileLocked(const std::string& path, const std::function<Result<Data>()>& produce, mode_t mode);

// The whole content of the file at `path` (read until end of file, so it also works on files whose
// size changes or that report no size). ENOENT when it is missing, EISDIR for a folder.
Result<Data> readFile(const std::string& path);

} // namespace qsx
