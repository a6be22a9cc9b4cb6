/*
 * Ties a template folder to its run by name alone: the path ends in a prefix and the run's pid in
 * decimal. The clean-up reads the pid back from the name and removes the folder once the kernel
 * knows no such process.
 */
#include "tests/E2ETemplateRuns.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qsx::test {

namespace {

constexpr std::string_view kPrefix = "run-";

} // namespace

std::string templateOfRun(const std::string& base, pid_t run)
{
    return base + "/" + std::string(kPrefix) + std::to_string(run);
}

std::string templateOfThisRun(const std::string& base)
{
    return templateOfRun(base, ::getppid());
}

void removeTemplatesOfEndedRuns(const std::string& base)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix))
            continue;
        pid_t pid = 0;
        const char* digits = name.data() + kPrefix.size();
        // The whole rest of the name must be a positive number: "run-4x" stops at the x and is
        // kept. Zero or a negative number would make kill address a process group.
        const auto [end, error] = std::from_chars(digits, name.data() + name.size(), pid);
        if (error != std::errc() || end != name.data() + name.size() || pid <= 0)
            continue;
        // EPERM: the process exists but is not ours to signal, so the run may still be going.
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        std::error_code removeError;
        fs::remove_all(entry.path(), removeError);
    }
}

} // namespace qsx::test
