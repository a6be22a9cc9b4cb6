// The tool runner: each tool a child process, waited for, its standard error passed on in chunks.
#include "apfs/holdbay-daemon/HoldbayTools.h"

namespace qsx::holdbay {

namespace {

class SystemTools final : public HoldbayTools {
public:
    ToolRun run(const std::string& path, const std::vector<std::string>& arguments,
        const std::function<void(const std::string&)>& errorText) override
    {
        Task task(path);
        task.setArguments(arguments);
        task.setPipe(Task::Stream::StandardError);
        // Set before the launch so that early output is not missed. `errorText` may be an empty
        // function, as callers that do not want the text pass {}.
        task.setReadabilityHandler(Task::Stream::StandardError, [errorText](const Data& chunk) {
            if (!chunk.empty() && errorText)
                errorText(std::string(chunk.begin(), chunk.end()));
        });
        ToolRun result;
        // On a failed launch, reason and status keep their defaults, Exit and 0, which look like
        // success. Callers must therefore look at launchError first.
        if (auto launched = task.launch(); !launched) {
            result.launchError = launched.error();
            return result;
        }
        task.waitUntilExit();
        result.reason = task.terminationReason();
        result.status = task.terminationStatus();
        return result;
    }
};

} // namespace

std::shared_ptr<HoldbayTools> systemTools() { return std::make_shared<SystemTools>(); }

} // namespace qsx::holdbay
