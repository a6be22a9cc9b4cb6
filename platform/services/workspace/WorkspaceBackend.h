#pragma once
// What the functions of Workspace.h call: one backend per process. When none is set, the first call
// installs a WorkspaceClient when the machine's workspace service is there (its socket in the system
// domain exists: inside a booted machine), else a WorkspaceHost of the process's own.
#include "platform/services/workspace/Workspace.h"

#include <map>
#include <memory>
#include <string>

namespace qsx::workspace {

// Who asks for a launch: the process as the kernel identifies it (from the connection's peer
// credentials inside a machine, never from what the caller says), and the display its environment
// names, which the application's environment carries.
struct LaunchCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::map<std::string, std::string> display; // of kDisplayVariables only
    // This process, with the display of its own environment.
    static LaunchCaller thisProcess();
};

// The variables of a caller's environment that name its display.
inline constexpr const char* kDisplayVariables[] = { "DISPLAY", "QT_QPA_PLATFORM" };
// The display named in this process's environment.
std::map<std::string, std::string> displayOfThisProcess();

class WorkspaceBackend {
public:
    virtual ~WorkspaceBackend() = default;
    virtual Result<void> registerApplication(const Application& app) = 0;
    virtual std::optional<Application> applicationAtPath(std::string_view path) = 0;
    virtual std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier) = 0;
    virtual std::optional<Application> applicationNamed(std::string_view name) = 0;
    virtual std::vector<Application> runningApplications() = 0;
    virtual Result<pid_t> launchApplication(std::string_view pathOrName) = 0;
    virtual bool openURL(const Url& url) = 0;
    virtual void beep() = 0;
    virtual QuitResult quitApplication(std::string_view bundleIdentifier) = 0;
    virtual void noteFileSystemChanged(std::string_view path) = 0;
};

// Installs `backend` for the process (nullptr: a fresh WorkspaceHost on the next call).
void setBackend(std::shared_ptr<WorkspaceBackend> backend);
// The installed backend, installing the default first if there is none.
std::shared_ptr<WorkspaceBackend> backend();

} // namespace qsx::workspace
