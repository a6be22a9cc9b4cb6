#pragma once
// A system tool run as a child process and waited for, at most a time-out: one that outlives it gets
// SIGTERM, then SIGKILL if it has not ended after a short grace, and is always reaped.
#include "apfs/daemon/QuiescorDaemon.h"

#include <chrono>
#include <string>
#include <vector>

namespace qsx::quiescord {

QuiescorDaemon::ToolRun runChildTool(const std::string& path, const std::vector<std::string>& arguments, std::chrono::seconds timeout);

} // namespace qsx::quiescord
