#pragma once
// Console sessions: logging users in and out at the console, restart and shut-down as the login window
// performs them. Calls go to the process's backend (SessionsBackend.h): the machine's session service
// by default, or an in-process SessionHost a unit test installs.
//
// The order of the login-window notifications the session host posts (each a Darwin notification):
//   login     the console record is written, the user's agents start, then
//             "com.apple.coregraphics.GUISessionUserChanged"
//   logout    "com.apple.system.loginwindow.logoutNoReturn", the user's agents stop, the console record is
//             removed, then "com.apple.coregraphics.GUISessionUserChanged"
//   restart   "com.apple.system.loginwindow.restartinitiated", then the logout sequence for every console
//             user
//   shut-down "com.apple.system.loginwindow.shutdownInitiated", then the logout sequence for every user
//   software-update logout  "com.apple.system.loginwindow.sulogoutinitiated", then the logout sequence
//   cancelled (restart, shut-down or software-update logout that a user cancels): its "initiated" name,
//             then "com.apple.system.loginwindow.logoutcancelled"; nobody is logged out
// The console record is gone before GUISessionUserChanged is posted, so a receiver that counts console
// users then sees the new count.
#include "platform/core/Result.h"

#include <string>
#include <string_view>
#include <vector>

namespace qsx::sessions {

inline constexpr const char* kShutdownInitiatedNotification = "com.apple.system.loginwindow.shutdownInitiated";
inline constexpr const char* kRestartInitiatedNotification = "com.apple.system.loginwindow.restartinitiated";
inline constexpr const char* kSoftwareUpdateLogoutInitiatedNotification = "com.apple.system.loginwindow.sulogoutinitiated";
inline constexpr const char* kLogoutCancelledNotification = "com.apple.system.loginwindow.logoutcancelled";
inline constexpr const char* kLogoutNoReturnNotification = "com.apple.system.loginwindow.logoutNoReturn";
inline constexpr const char* kGUISessionUserChangedNotification = "com.apple.coregraphics.GUISessionUserChanged";

enum class EndKind { Logout, Restart, ShutDown, SoftwareUpdateLogout };

// Errors (NSPOSIXErrorDomain): ENOENT unknown user; EALREADY the user is already logged in (login) /
// EINVAL not logged in (logout); EPERM a caller that is neither root nor the machine's owner; the
// agent hook's error (the login is then undone, nothing is posted).
//
// A session carries its display: the X display its user's LaunchAgents draw on ("" for none, where they
// draw offscreen). login(userName) gives the session the display of the calling process (its DISPLAY),
// as the login window's session is the one on the screen it was drawn on.
Result<void> login(std::string_view userName);
Result<void> login(std::string_view userName, std::string_view display);
Result<void> logout(std::string_view userName);
// Restart, shut-down or software-update logout: logs every console user out (see above).
Result<void> endSessions(EndKind kind);
// A restart, shut-down or software-update logout that is cancelled (Logout is EINVAL here).
Result<void> cancelEnd(EndKind kind);
Result<std::vector<std::string>> loggedInUsers();

} // namespace qsx::sessions
