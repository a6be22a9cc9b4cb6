#pragma once
// What the pieces of the machine library share: the description, the pid lock, child processes and the
// HFS+ disk's partition. Not part of the library's interface.
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"
#include "platform/hfs/PartitionMap.h"
#include "platform/machine/Machine.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qsx::machine::detail {

// The variable's value when it is set and not empty, otherwise `fallback`.
std::string envOr(const char* name, const char* fallback);
ErrorObject fail(DarwinErrno code, const std::string& what);

// Merges `extra` into the machine's description (keeping what it has) and sets its "Layout".
Result<void> writeDescription(const Layout& m, const Dictionary& extra);

// The pid file, opened and locked for a boot: EBUSY when another boot or a running platformd holds
// it. The file is never removed (platformd empties it when it ends), so every locker locks the same
// file and the lock alone decides.
Result<int> lockPidFile(const Layout& m);
// Waits until the process behind `pidfd` has ended; false at the deadline.
bool waitForExit(int pidfd, std::chrono::milliseconds timeout);
// waitpid for a child's end, through signals that interrupt the wait.
pid_t waitForEnd(pid_t child, int* status);

// What execInMachine runs once it knows the account: a child that enters the mount namespace behind
// `namespaceFd`, changes its root to `root`, takes the account's groups, ids and home, and runs
// `command` (searched on the PATH of `environment`, "NAME=VALUE" strings). Its exit status, or 128 +
// the signal that ended it. A program that cannot be run is said on stderr ("machine exec: PROGRAM:
// no such program", or the reason) and gives 127 when it is not there, 126 otherwise.
Result<int> runEntered(int namespaceFd, const std::string& root, const MachineAccount& account,
    const std::vector<std::string>& command, const std::vector<std::string>& environment);

// The partition of the HFS+ volume on the machine's disk.
Result<hfs::Partition> hfsPartition(const Layout& m);

} // namespace qsx::machine::detail
