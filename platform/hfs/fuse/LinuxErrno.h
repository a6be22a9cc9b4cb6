#pragma once
// The FUSE kernel module speaks Linux errno values; the volume reports Darwin's. This is the one place
// where they are turned back, at the boundary where a reply leaves for the host kernel.
#include "platform/core/Value.h"

namespace qsx::hfs {

// Linux's errno for a Darwin errno: the same-named error where Linux has one (ENOTSUP 45 → EOPNOTSUPP,
// ENOTEMPTY 66 → 39, ENOATTR 93 → ENODATA ...); EIO for anything else.
int linuxErrnoFromDarwin(int darwinErrno);
// For a reply: the Linux errno of an error in the POSIX domain, EIO for any other domain.
int linuxErrnoFromError(const ErrorObject& error);

} // namespace qsx::hfs
