#pragma once
// Copying a file for a client as root, with the client's right to read it: the daemon runs as root
// and would otherwise hand out (as a world-readable script) any file a client names.
#include "platform/core/Result.h"

#include <sys/types.h>

#include <string>

namespace qsx::helperd {

// Copies the plain file at `source` to a new file at `destination` (mode 0600, root's until its caller
// sets its attributes), reading the source as `uid` with that user's groups would: EACCES when that user
// may not read it, EINVAL when it is not a plain file (a FIFO or a device would never end). The user's
// own process reads it as itself, root reads anything. A destination made before a failure is removed.
Result<void> QSXCopyFileAsUser(const std::string& source, const std::string& destination, uid_t uid);

} // namespace qsx::helperd
