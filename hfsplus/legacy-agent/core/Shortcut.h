#pragma once
// The keyboard shortcut that starts the administration application: left Control, left Shift and left
// Option (and no other modifier) with F6 as the first key of a boot-keyboard input report, with or
// without a one-byte report id in front.
#include <cstddef>
#include <cstdint>

namespace qsx::agent {

inline constexpr std::uint8_t kShortcutModifiers = 0x07; // left Control | left Shift | left Option
inline constexpr std::uint8_t kShortcutKey = 0x3F; // F6

// Only the report's own `size` bytes count: the receive buffer keeps the bytes of longer reports
// before it, which must not complete a short one.
bool isLaunchShortcut(const std::uint8_t* report, std::size_t size);

} // namespace qsx::agent
