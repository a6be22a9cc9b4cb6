#pragma once
// What the boot job of the Keepvaults runs ("quiescorhelperd -mountKeepvaults"): a Keepvault image is
// a file, and nothing else mounts it after a restart, yet a user's home mapped onto one must be there
// by the time the user logs in.

namespace qsx::helperd {

inline constexpr const char* kQSXMountKeepvaultsArgument = "-mountKeepvaults";

// Waits (on the process clock, at most two minutes) until the freeze driver serves its data block,
// mounts every user Keepvault its record names, then the global one when its image exists, and logs
// what failed. Always 0: a Keepvault that does not mount leaves its user's files missing, not the boot.
int QSXMountKeepvaultsAtBoot();

} // namespace qsx::helperd
