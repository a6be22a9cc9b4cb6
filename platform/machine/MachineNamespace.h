#pragma once
// The machine's mount namespace and volumes, made by platformd when it starts.
#include "platform/core/Result.h"
#include "platform/machine/Machine.h"

#include <string>
#include <vector>

namespace qsx::machine {

// Host programs that administrator scripts and tests may run inside a machine. Tools that act on the
// host (shutdown, reboot, halt, poweroff, systemctl, mount, umount, ...) are never among them: the
// machine has its own stand-ins for those.
const std::vector<std::string>& hostUtilities();
// Names that must never be bound into a machine, whatever the list above says.
bool isHostSystemTool(const std::string& name);

// The host's folders of shared libraries, time zones, fonts and certificates that entering the
// namespace binds read-only at the same path in fs/ (those under /etc/ at /private/etc/ of the Data
// volume), where the host has them.
const std::vector<std::string>& sharedHostFolders();

// Enters a new mount namespace (private propagation) and binds what programs inside the machine need:
// state/run at fs/.qsx; /dev/null, /dev/zero, /dev/random, /dev/urandom; /proc; the host's shared
// libraries (/lib*, /usr/lib*) and the host utilities read-only, where the machine has no stand-in of
// its own; each of `buildTrees` read-only at its own path. Must be called while the process has one thread.
Result<void> enterMachineNamespace(const Layout& machine, const std::vector<std::string>& buildTrees);
// The two halves of entering, for an HFS+ machine, whose kernel mounts the boot volume at fs/ between
// them: a new mount namespace with private propagation (one thread only), then the binds, which on
// an HFS+ machine also bind its host folder state/var-run, emptied first, over /private/var/run.
Result<void> unshareMachineNamespace();
Result<void> bindMachineFolders(const Layout& machine, const std::vector<std::string>& buildTrees);
// An HFS+ machine's "/" at fs/ and everything bound on it, detached (before its kernel stops).
void detachMachineFileSystem(const Layout& machine);

// Mounts the machine's volumes (the Data volume at fs/System/Volumes/Data). Today the Data volume is
// a plain folder that is always in place; the disk world takes this over.
Result<void> mountVolumes(const Layout& machine);
// Before a restart boots again: unmounts the volumes and applies armed snapshot reverts to them while
// no job runs. Nothing to do until the disk world owns the volumes.
Result<void> unmountVolumesAndApplyReverts(const Layout& machine);

} // namespace qsx::machine
