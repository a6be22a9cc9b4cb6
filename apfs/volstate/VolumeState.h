#pragma once
// The state of the computer's internal data volumes, told from each volume's snapshots alone: a volume
// holding the freeze-point snapshot is frozen (and not thawed); one holding the will-be-thawed snapshot
// is not thawed yet. Names compare byte for byte with the two constants; a name that merely starts like
// them is someone else's snapshot.
//
// Error contract: volumeStateValues fails with an NSPOSIXErrorDomain error carrying the Darwin errno
// of the call that failed (open, fgetattrlist, fs_snapshot_list), and logs it to the default log at
// error level. volstateMain never fails: every failure is logged and ends in 0, because only a volume
// positively found not thawed may answer 1.
#include "platform/core/Value.h"

#include <optional>

namespace qsx::volstate {

// Exit statuses of the program; callers' scripts depend on these two numbers.
inline constexpr int kExitThawed = 0;
inline constexpr int kExitNotThawed = 1;

// A boolean for each of "IsFrozen" and "IsThawed" that `keys` asks for, of the volume mounted at
// `mountURL` (a file URL). "RemountRequired" makes the snapshots be read but is never answered. A
// volume without snapshot support is not frozen and thawed.
std::optional<Dictionary> volumeStateValues(const Array& keys, const Url& mountURL, ErrorObject* error);

// The whole program: kExitNotThawed as soon as an internal, non-removable data volume is not thawed,
// kExitThawed otherwise.
int volstateMain();

} // namespace qsx::volstate
