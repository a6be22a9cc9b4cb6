/*
 * Forwards the workspace's free functions to the backend held in one process-wide slot. The
 * backend is fetched anew for each call, so one installed with setBackend() serves the calls that
 * follow. executeAppleScript() adds logic of its own: it takes the name out of the script, looks
 * the application up and asks it to quit.
 */
#include "platform/services/workspace/WorkspaceBackend.h"

#include "platform/core/BackendSlot.h"
#include "platform/core/Files.h"
#include "platform/services/workspace/WorkspaceClient.h"
#include "platform/services/workspace/WorkspaceHost.h"
#include "platform/services/workspace/WorkspaceProtocol.h"
#include "platform/xpc/XpcServiceName.h"

namespace qsx::workspace {

namespace {

// Inside a booted machine platformd serves the workspace, so that an application one process
// registers, launches or quits is seen by every other. Where nobody serves it (unit tests, tools run
// outside a machine) the process keeps a registry of its own.
std::shared_ptr<WorkspaceBackend> makeDefaultBackend()
{
    // The choice rests on the socket file being there, not on an answer from the service.
    auto socket = xpcServiceSocketPath(kWorkspaceServiceName, kXpcConnectionPrivileged);
    if (socket && files::exists(files::HostPath { *socket }))
        return std::make_shared<WorkspaceClient>();
    return std::make_shared<WorkspaceHost>();
}

BackendSlot<WorkspaceBackend>& slot()
{
    // Built on first use, which the language makes thread-safe and which does not depend on the
    // order of static initialisation.
    static BackendSlot<WorkspaceBackend> s(makeDefaultBackend);
    return s;
}

} // namespace

void setBackend(std::shared_ptr<WorkspaceBackend> b)
{
    slot().set(std::move(b));
}

// The returned shared_ptr keeps the backend alive through a call even if setBackend() replaces it
// meanwhile.
std::shared_ptr<WorkspaceBackend> backend()
{
    return slot().get();
}

Result<void> registerApplication(const Application& app)
{
    return backend()->registerApplication(app);
}

std::optional<Application> applicationAtPath(std::string_view path)
{
    return backend()->applicationAtPath(path);
}

std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier)
{
    return backend()->applicationWithBundleIdentifier(bundleIdentifier);
}

std::optional<Application> applicationNamed(std::string_view name)
{
    return backend()->applicationNamed(name);
}

std::vector<Application> runningApplications()
{
    return backend()->runningApplications();
}

Result<pid_t> launchApplication(std::string_view pathOrName)
{
    return backend()->launchApplication(pathOrName);
}

bool openURL(const Url& url)
{
    return backend()->openURL(url);
}

void beep()
{
    backend()->beep();
}

QuitResult quitApplication(std::string_view bundleIdentifier)
{
    return backend()->quitApplication(bundleIdentifier);
}

std::optional<Dictionary> executeAppleScript(std::string_view source)
{
    auto scriptError = [](std::int64_t number, std::string message) {
        return Dictionary { { "NSAppleScriptErrorNumber", number }, { "NSAppleScriptErrorMessage", std::move(message) } };
    };
    constexpr std::string_view prefix = "tell application \"", suffix = "\" to quit";
    // Prefix and suffix take 18 and 9 characters, so a script needs at least 28: an empty name is
    // refused, and the two cannot overlap. The match is exact, in case and spacing too.
    if (source.size() <= prefix.size() + suffix.size() || !source.starts_with(prefix) || !source.ends_with(suffix))
        return scriptError(-2740, "A identifier can’t go after this identifier.");
    // For a script of 31 characters naming "Demo", this takes 31 - 18 - 9 = 4 characters from
    // offset 18.
    const std::string_view name = source.substr(prefix.size(), source.size() - prefix.size() - suffix.size());
    // A quote inside means that the script held more than one string and only looked right at both
    // ends.
    if (name.find('"') != std::string_view::npos)
        return scriptError(-2740, "A identifier can’t go after this identifier.");
    auto app = applicationNamed(name);
    if (!app)
        return scriptError(-1728, "Can’t get application \"" + std::string(name) + "\".");
    // The name serves only for the lookup; the quit goes by bundle identifier. A nonzero answer,
    // such as -128, reaches the caller unchanged in the error dictionary.
    QuitResult quit = quitApplication(app->bundleIdentifier);
    if (quit.errorNumber != 0)
        return scriptError(quit.errorNumber, quit.message);
    return std::nullopt;
}

void noteFileSystemChanged(std::string_view path)
{
    backend()->noteFileSystemChanged(path);
}

} // namespace qsx::workspace
