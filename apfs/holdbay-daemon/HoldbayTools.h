#pragma once
// The system tools holdbayd runs (mount, diskutil, pkgutil), behind an interface: the real runner
// starts child processes; tests put the disk world's in-process host behind it.
#include "platform/core/Process.h"
#include "platform/core/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::holdbay {

inline constexpr const char* kMountToolPath = "/sbin/mount";
inline constexpr const char* kDiskutilPath = "/usr/sbin/diskutil";
inline constexpr const char* kPkgutilPath = "/usr/sbin/pkgutil";

// How a run of a system tool ended.
struct ToolRun {
    std::optional<ErrorObject> launchError; // set when the tool could not be started
    TaskTerminationReason reason = TaskTerminationReason::Exit;
    int status = 0;
};

class HoldbayTools {
public:
    virtual ~HoldbayTools() = default;
    // Runs the program at the Mac path `path` with `arguments` and waits for it. Each non-empty chunk
    // of its standard error goes to `errorText`.
    virtual ToolRun run(const std::string& path, const std::vector<std::string>& arguments,
        const std::function<void(const std::string&)>& errorText) = 0;
};

// The runner that starts the programs as child processes.
std::shared_ptr<HoldbayTools> systemTools();

} // namespace qsx::holdbay
