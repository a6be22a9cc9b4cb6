#pragma once
// Remote Desktop as the task installer finds it: installed and running by its bundle identifier, and
// sandboxed when its container holds its preference file.
#include "platform/core/Log.h"

#include <string>

namespace qsx::tasks {

inline constexpr const char* kARDBundleIdentifier = "com.apple.RemoteDesktop";
inline constexpr const char* kARDPreferencesDomain = "com.apple.RemoteDesktop";
inline constexpr const char* kQuiescorRemoteBundleIdentifier = "com.tessaril.qsxremote";
inline constexpr const char* kARDSandboxedPreferencesPath = "~/Library/Containers/com.apple.RemoteDesktop/Data/Library/Preferences/com.apple.RemoteDesktop.plist";
inline constexpr const char* kARDPreferencesPath = "~/Library/Preferences/com.apple.RemoteDesktop.plist";

// `path` with a leading "~" replaced by the current user's home folder (a Mac path).
std::string expandTilde(const std::string& path);

// The installer's log: subsystem "com.tessaril.QuiescorTasks", category "QuiescorTasks".
const Logger& tasksLog();

// Whether at least one running application has `bundleIdentifier`.
bool isApplicationRunning(const char* bundleIdentifier);

bool isARDSandboxed();
bool isARDInstalled();
bool isARDRunning();

} // namespace qsx::tasks
