#pragma once
// The status-info file: what the computer is busy with during a maintenance window, for the login
// window to show. It exists only while a step is in progress; each write replaces it whole.
#include <cstdint>
#include <string>

namespace qsx::quiescord {

enum class StatusInfoCode : std::int64_t {
    CheckingForUpdates = 1,
    Downloading = 2,
    Installing = 3,
    RunningScript = 6,
};

// Writes {"status": code, "name": name} atomically; failures are not reported (the file is advisory).
void writeStatusInfo(StatusInfoCode code, const std::string& name);
// Removes the file; a missing file or a failure is ignored.
void removeStatusInfo();

} // namespace qsx::quiescord
