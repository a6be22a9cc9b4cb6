#include "platform/services/workspace/WorkspaceHost.h"

#include "platform/core/Errors.h"
#include "platform/core/Log.h"

#include <algorithm>

namespace qsx::workspace {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.workspace", "host");
    return logger;
}

} // namespace

void WorkspaceHost::setLauncher(Launcher launcher)
{
    std::lock_guard lock(m_mutex);
    m_launcher = std::move(launcher);
}

void WorkspaceHost::scriptQuit(std::string bundleIdentifier, QuitResult result)
{
    std::lock_guard lock(m_mutex);
    if (result.errorNumber == 0)
        m_quitScript.erase(bundleIdentifier);
    else
        m_quitScript.insert_or_assign(std::move(bundleIdentifier), std::move(result));
}

Result<void> WorkspaceHost::setRunning(std::string_view bundleIdentifier, bool running)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_byPath.begin(), m_byPath.end(), [&](const auto& entry) { return entry.second.bundleIdentifier == bundleIdentifier; });
    if (it == m_byPath.end())
        return posixError(DarwinErrno::kENOENT, "no application with bundle identifier " + std::string(bundleIdentifier));
    if (running)
        m_running.insert_or_assign(it->first, it->second.bundleIdentifier);
    else
        std::erase_if(m_running, [&](const auto& entry) { return entry.second == bundleIdentifier; });
    return {};
}

std::vector<Application> WorkspaceHost::applications() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Application> out;
    for (const auto& [path, app] : m_byPath)
        out.push_back(app);
    return out;
}

std::vector<WorkspaceCall> WorkspaceHost::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void WorkspaceHost::record(std::string what, std::string argument)
{
    log().info("%{public}s %{public}s", what, argument);
    m_calls.push_back({ std::move(what), std::move(argument) });
}

Result<void> WorkspaceHost::registerApplication(const Application& app)
{
    if (app.path.empty() || app.path[0] != '/' || app.bundleIdentifier.empty())
        return posixError(DarwinErrno::kEINVAL, "an application needs an absolute path and a bundle identifier");
    std::lock_guard lock(m_mutex);
    m_byPath.insert_or_assign(app.path, app);
    return {};
}

std::optional<Application> WorkspaceHost::applicationAtPath(std::string_view path)
{
    std::lock_guard lock(m_mutex);
    auto it = m_byPath.find(path);
    if (it == m_byPath.end())
        return std::nullopt;
    return it->second;
}

std::optional<Application> WorkspaceHost::applicationWithBundleIdentifier(std::string_view bundleIdentifier)
{
    std::lock_guard lock(m_mutex);
    for (const auto& [path, app] : m_byPath)
        if (app.bundleIdentifier == bundleIdentifier)
            return app;
    return std::nullopt;
}

std::optional<Application> WorkspaceHost::applicationNamed(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    for (const auto& [path, app] : m_byPath)
        if (app.name == name)
            return app;
    return std::nullopt;
}

std::vector<Application> WorkspaceHost::runningApplications()
{
    std::lock_guard lock(m_mutex);
    std::vector<Application> out;
    for (const auto& [path, id] : m_running)
        if (auto it = m_byPath.find(path); it != m_byPath.end())
            out.push_back(it->second);
    return out;
}

Result<pid_t> WorkspaceHost::launchApplication(std::string_view path)
{
    std::unique_lock lock(m_mutex);
    record("launch", std::string(path));
    auto it = m_byPath.find(path);
    if (it == m_byPath.end())
        return posixError(DarwinErrno::kENOENT, "no application at " + std::string(path));
    Application app = it->second;
    Launcher launcher = m_launcher;
    lock.unlock();
    pid_t pid = 0;
    if (launcher) {
        QSX_TRY_ASSIGN(auto launched, launcher(app));
        pid = launched;
    }
    lock.lock();
    m_running.insert_or_assign(app.path, app.bundleIdentifier);
    return pid;
}

bool WorkspaceHost::openURL(const Url& url)
{
    std::lock_guard lock(m_mutex);
    record("openURL", url.text);
    return !url.text.empty();
}

void WorkspaceHost::beep()
{
    std::lock_guard lock(m_mutex);
    record("beep", "");
}

QuitResult WorkspaceHost::quitApplication(std::string_view bundleIdentifier)
{
    std::lock_guard lock(m_mutex);
    record("quit", std::string(bundleIdentifier));
    QuitResult result;
    if (auto it = m_quitScript.find(bundleIdentifier); it != m_quitScript.end())
        result = it->second;
    if (result.errorNumber == 0)
        std::erase_if(m_running, [&](const auto& entry) { return entry.second == bundleIdentifier; });
    return result;
}

void WorkspaceHost::noteFileSystemChanged(std::string_view path)
{
    std::lock_guard lock(m_mutex);
    record("noteFileSystemChanged", std::string(path));
}

} // namespace qsx::workspace
