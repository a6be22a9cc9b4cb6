#pragma once
// Two small platform routines that the HFS+ generation's programs share.
#include <cstdint>

// Asks the system to restart the way the Apple menu does (running applications may still object);
// does not wait for an answer and reports nothing.
void RestartMachine();
// Bytes available on "/", or 0 when they cannot be read.
std::uint64_t GetFreeSpaceOnBootVolume();
