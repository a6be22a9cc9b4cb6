#pragma once
// The workspace in-process: the registry, the running set, scripted quit answers and a record of calls.
//
// Launching takes a path or a name. A path is a registered application, or else a bundle there (its
// Contents/Info.plist: CFBundleIdentifier; the name is the folder's without ".app"), which is listed
// as running but not registered: the registry stays root's (WorkspaceServer.h), and it answers other
// users' lookups. A name ("QSXControl" or "QSXControl.app") is a registered application of that name,
// or else the bundle of that name in an applications folder ("/Applications", "/System/Applications")
// or one folder below one ("/Applications/Tessaril"). ENOENT when nothing is found. Then the launcher
// hook, when one is set, starts the program as the caller (its pid is returned; it decides whether a
// running one is brought forward instead), else the pid is 0; either way the application is marked
// running. platformd sets an ApplicationLauncher; a process without a machine has none, and a launch
// only marks the application running.
// noteApplicationEnded marks an application not running once its program has ended.
// quitApplication answers with the scripted result for the bundle identifier (scriptQuit; a 0 answer
// clears it), else 0; a 0 answer also marks the application not running. setRunning marks a registered
// application running or not without starting or stopping anything (ENOENT when none has the bundle
// identifier), as the machine's own hooks do for a stand-in application.
// Every call is appended to calls() as {"launch", path}, {"openURL", url}, {"quit", bundle id},
// {"noteFileSystemChanged", path}, {"beep", ""} and logged. Thread-safe.
#include "platform/services/workspace/WorkspaceBackend.h"

#include <functional>
#include <map>
#include <mutex>

namespace qsx::workspace {

struct WorkspaceCall {
    std::string what;
    std::string argument;
    friend bool operator==(const WorkspaceCall&, const WorkspaceCall&) = default;
};

class WorkspaceHost : public WorkspaceBackend {
public:
    using Launcher = std::function<Result<pid_t>(const Application&, const LaunchCaller&)>;

    void setLauncher(Launcher launcher);
    void scriptQuit(std::string bundleIdentifier, QuitResult result);
    Result<void> setRunning(std::string_view bundleIdentifier, bool running);
    // Every registered application, in the order of their paths.
    std::vector<Application> applications() const;
    std::vector<WorkspaceCall> calls() const;

    Result<void> registerApplication(const Application& app) override;
    std::optional<Application> applicationAtPath(std::string_view path) override;
    std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier) override;
    std::optional<Application> applicationNamed(std::string_view name) override;
    std::vector<Application> runningApplications() override;
    // As the caller this process is.
    Result<pid_t> launchApplication(std::string_view pathOrName) override;
    Result<pid_t> launchApplication(std::string_view pathOrName, const LaunchCaller& caller);
    void noteApplicationEnded(std::string_view path);
    bool openURL(const Url& url) override;
    void beep() override;
    QuitResult quitApplication(std::string_view bundleIdentifier) override;
    void noteFileSystemChanged(std::string_view path) override;

private:
    void record(std::string what, std::string argument);
    std::optional<Application> find(std::string_view pathOrName);
    std::optional<Application> bundleAt(const std::string& path);

    mutable std::mutex m_mutex;
    Launcher m_launcher;
    std::map<std::string, Application, std::less<>> m_byPath;
    std::map<std::string, std::string, std::less<>> m_running; // path → bundle id
    std::map<std::string, Application, std::less<>> m_launchedFromDisk; // launched, not registered
    std::map<std::string, QuitResult, std::less<>> m_quitScript;
    std::vector<WorkspaceCall> m_calls;
};

} // namespace qsx::workspace
