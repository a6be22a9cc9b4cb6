#pragma once
// What the end-to-end tests of quiescord's requests share: the machine command, the administrator "ada"
// at the console with a scripted agent that answers authd's prompts with her password, the
// administrator's client run inside the machine, restarts, and what the tests read back (the disk
// world's snapshots, quiescord's preferences, files).
//
// Test programs that use it compile E2EAdministrator.cpp with QSX_MACHINE_CLI defined.
#include "platform/core/Date.h"
#include "platform/core/Value.h"
#include "tests/E2EMachine.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::test {

inline constexpr const char* kAdminClient = "/usr/libexec/qsx-admin-client";
inline constexpr const char* kAdministrator = "ada";
inline constexpr const char* kQuiescordPreferences = "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor/com.tessaril.quiescord.plist";
inline constexpr const char* kFreezePoint = "com.tessaril.quiescor.1B73BBE8-84E6-430E-8695-3D0767F9EE2E";
inline constexpr const char* kWillBeThawed = "com.tessaril.quiescor.49AD8EA2-CFBB-4AFA-918C-A005CBDFDEAD";

// `machine -r ROOT args...` on the host.
HostRun machineCli(const E2EMachine& m, std::vector<std::string> args);
// The admin client inside the machine as `user` (root when nothing): all it printed.
std::string adminClient(const E2EMachine& m, std::vector<std::string> args, std::optional<std::string> user = std::string(kAdministrator));
// The administrator's account and the launch agent of her scripted agent (it starts when she logs in);
// her uid as the machine command printed it.
std::string addAdministrator(const E2EMachine& m);
// Logs the administrator in at the console and waits until her agent is registered.
void logInAdministrator(const E2EMachine& m);
// Restarts the machine and waits for the boot of `generation`, and for `alsoWaitFor` in the log.
void restartAndWait(const E2EMachine& m, int generation, const std::string& alsoWaitFor = {});

// Writes a host file (making its folder).
bool writeHostFile(const std::string& hostPath, const std::string& text);
// A Mac path's contents in the machine, "<missing>" when it cannot be read.
std::string readMacFile(const E2EMachine& m, const std::string& macPath);
// A property-list file's dictionary.
std::optional<Dictionary> readPlistFile(const std::string& hostPath);
std::optional<Dictionary> quiescordPreferences(const E2EMachine& m);

// Per volume name: the names of its snapshots, and whether a revert is armed.
struct VolumeSnapshots {
    std::vector<std::string> names;
    bool armed = false;
};
std::map<std::string, VolumeSnapshots> snapshotsByVolume(const E2EMachine& m);

// The machine clock's now, and moving it to `unixSeconds` plus a little (never back).
Date machineNow(const E2EMachine& m);
void advanceTo(const E2EMachine& m, double unixSeconds);

} // namespace qsx::test
