#pragma once
// Whether the startup volume is thawed: it carries neither of the product's snapshots
// (kQSXFrozenSnapshotName, kQSXThawedSnapshotName of QSXConstants.h). On macOS 10.15 and later the
// volume asked is the Data volume of the startup volume's group, before that "/" itself.
//
// The answer is false on every failure (no session, no Data volume, a failing snapshot call), so that
// a failure never passes for thawed; each failure is logged at error level to `log`.
#include "platform/core/Log.h"

namespace qsx {

bool startupVolumeThawed(const Logger& log);

} // namespace qsx
