#pragma once
// The menu bar's clock. When someone sets the machine's clock (the system posts kSystemClockSetNotification),
// the menu bar posts kMenuBarClockNotification, which programs of the session observe to work out again
// what they had timed by the wall clock. On a Mac the second is a distributed notification; here both
// travel as notify names (platform/services/notify), machine-wide, without an object or user info.
namespace qsx::statusbar {

inline constexpr const char* kSystemClockSetNotification = "com.apple.system.clock_set";
inline constexpr const char* kMenuBarClockNotification = "com.apple.MenuBarClock.ClockNotification";

} // namespace qsx::statusbar
