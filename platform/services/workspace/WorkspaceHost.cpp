/*
 * Keeps the application registry, the running set, the scripted quit answers and the record of
 * calls, all behind one mutex. A launch is recorded, resolved through the registry and then the
 * disk, handed to the launcher if one is set, and entered in the running set if that succeeds. The
 * mutex is not recursive: methods that lock it must not be called with it held, while record
 * expects its caller to hold it. Disk reads and the launcher run unlocked, so a slow launch does
 * not hold up lookups.
 */
#include "platform/services/workspace/WorkspaceHost.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

namespace qsx::workspace {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.workspace", "host");
    return logger;
}

// Where a launch by name looks for a bundle it does not know yet, each folder and the folders in it.
constexpr const char* kApplicationFolders[] = { "/Applications", "/System/Applications" };

constexpr std::string_view kAppSuffix = ".app";

} // namespace

std::map<std::string, std::string> displayOfThisProcess()
{
    // A variable that is unset is left out, while one set to an empty string is kept with an empty
    // value.
    std::map<std::string, std::string> display;
    for (const char* name : kDisplayVariables)
        if (const char* value = std::getenv(name))
            display[name] = value;
    return display;
}

LaunchCaller LaunchCaller::thisProcess()
{
    // These are the effective ids, so a set-uid process launches as the account it is acting as,
    // not the one that started it.
    return LaunchCaller { ::getpid(), ::geteuid(), ::getegid(), displayOfThisProcess() };
}

void WorkspaceHost::setLauncher(Launcher launcher)
{
    std::lock_guard lock(m_mutex);
    m_launcher = std::move(launcher);
}

void WorkspaceHost::scriptQuit(std::string bundleIdentifier, QuitResult result)
{
    std::lock_guard lock(m_mutex);
    // A 0 answer is never stored, so an entry in m_quitScript always means a refusal; the message
    // of a 0 answer is dropped.
    if (result.errorNumber == 0)
        m_quitScript.erase(bundleIdentifier);
    else
        m_quitScript.insert_or_assign(std::move(bundleIdentifier), std::move(result));
}

Result<void> WorkspaceHost::setRunning(std::string_view bundleIdentifier, bool running)
{
    std::lock_guard lock(m_mutex);
    // The map is keyed by path, so an identifier needs a scan. When several paths share it, the
    // first in path order is taken.
    auto it = std::find_if(m_byPath.begin(), m_byPath.end(), [&](const auto& entry) { return entry.second.bundleIdentifier == bundleIdentifier; });
    if (it == m_byPath.end())
        return posixError(DarwinErrno::kENOENT, "no application with bundle identifier " + std::string(bundleIdentifier));
    // Marking on touches one path, but marking off goes by identifier. If "/A/X.app" and
    // "/B/X.app" are registered with the same identifier, on adds only "/A/X.app", while off
    // removes both.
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
    // The caller gets a copy, so it can read the record while other threads append to it.
    return m_calls;
}

// Call with m_mutex held, since it appends to m_calls without locking. The log line has to come
// first because the strings are moved away by the append.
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
    // Registering a path again replaces its entry. A running application keeps, in m_running, the
    // identifier it had when it was marked running.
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
    // With a shared identifier the first application in path order answers; applicationNamed
    // settles shared names in the same way.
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
    // The running set holds only paths and identifiers, so the details come from the registry, or
    // else from the copy kept at launch. The registry goes first, so an application registered
    // after its launch is listed with its registered data. A path found in neither is left out.
    for (const auto& [path, id] : m_running)
        if (auto it = m_byPath.find(path); it != m_byPath.end())
            out.push_back(it->second);
        else if (auto found = m_launchedFromDisk.find(path); found != m_launchedFromDisk.end())
            out.push_back(found->second);
    return out;
}

std::optional<Application> WorkspaceHost::bundleAt(const std::string& path)
{
    if (!path.ends_with(kAppSuffix))
        return std::nullopt;
    auto bytes = files::readFile(path + "/Contents/Info.plist");
    if (!bytes)
        return std::nullopt;
    auto info = readPropertyList(std::span<const std::uint8_t>(*bytes));
    if (!info || !info->dictionary())
        return std::nullopt;
    // A missing or non-string identifier does not reject the bundle; the application then carries
    // an empty one.
    const Value* identifier = info->find("CFBundleIdentifier");
    // For "/Applications/Tessaril/QSXControl.app" this gives "QSXControl.app", and cutting the
    // four characters of the suffix leaves "QSXControl". The suffix was checked above and has no
    // slash in it, so the subtraction cannot go below zero.
    const std::string folder = path.substr(path.find_last_of('/') + 1);
    Application app { path, identifier && identifier->string() ? *identifier->string() : std::string(),
        folder.substr(0, folder.size() - kAppSuffix.size()) };
    // Not registered: whoever may launch may name any folder, and the registry answers other users'
    // lookups by name and bundle identifier, which must not lead them to a program of this caller's.
    return app;
}

std::optional<Application> WorkspaceHost::find(std::string_view pathOrName)
{
    if (pathOrName.starts_with('/')) {
        if (auto app = applicationAtPath(pathOrName))
            return app;
        return bundleAt(std::string(pathOrName));
    }
    // A name is joined to the application folders below, so one with a slash in it, such as
    // "../x", is turned away here before it could lead out of them.
    if (pathOrName.empty() || pathOrName.find('/') != std::string_view::npos)
        return std::nullopt;
    // "QSXControl.app" gives the stem "QSXControl". A bare ".app" is no longer than the suffix, so
    // it is kept whole and the stem is never empty.
    const bool withSuffix = pathOrName.size() > kAppSuffix.size() && pathOrName.ends_with(kAppSuffix);
    const std::string stem(withSuffix ? pathOrName.substr(0, pathOrName.size() - kAppSuffix.size()) : pathOrName);
    // The name is tried as given before the stem, so an application registered as "X.app" wins
    // over one registered as "X".
    if (auto app = applicationNamed(pathOrName))
        return app;
    if (withSuffix)
        if (auto app = applicationNamed(stem))
            return app;
    const std::string file = stem + std::string(kAppSuffix);
    for (const char* folder : kApplicationFolders) {
        // One folder is searched fully, itself first and then its subfolders, before the next, so
        // a match under "/Applications" wins over one under "/System/Applications".
        if (auto app = bundleAt(std::string(folder) + "/" + file))
            return app;
        auto names = files::listFolder(folder);
        if (!names)
            continue;
        // Sorting makes the choice between equal bundles in two subfolders independent of the
        // listing's order. Entries ending in ".app" are bundles themselves and are not searched.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names)
            if (!name.ends_with(kAppSuffix))
                if (auto app = bundleAt(std::string(folder) + "/" + name + "/" + file))
                    return app;
    }
    return std::nullopt;
}

Result<pid_t> WorkspaceHost::launchApplication(std::string_view pathOrName)
{
    return launchApplication(pathOrName, LaunchCaller::thisProcess());
}

Result<pid_t> WorkspaceHost::launchApplication(std::string_view pathOrName, const LaunchCaller& caller)
{
    // The launcher is copied under the lock and called after its release. It may then take its
    // time or call back into this object, which would deadlock if the mutex were still held.
    Launcher launcher;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the lookup, so a launch that finds nothing still shows in calls().
        record("launch", std::string(pathOrName));
        launcher = m_launcher;
    }
    auto app = find(pathOrName);
    if (!app)
        return posixError(DarwinErrno::kENOENT, "no application at " + std::string(pathOrName));
    pid_t pid = 0;
    if (launcher) {
        // A launcher error returns from here, before the application is marked running.
        QSX_TRY_ASSIGN(auto launched, launcher(*app, caller));
        pid = launched;
    }
    std::lock_guard lock(m_mutex);
    // The registry is consulted again under this lock, as it may have changed while the launcher
    // ran. Only a path it does not hold needs its own copy for runningApplications.
    m_running.insert_or_assign(app->path, app->bundleIdentifier);
    if (!m_byPath.count(app->path))
        m_launchedFromDisk.insert_or_assign(app->path, *app);
    return pid;
}

void WorkspaceHost::noteApplicationEnded(std::string_view path)
{
    // Works by path, so another running copy with the same identifier stays listed. An unknown
    // path changes nothing.
    std::lock_guard lock(m_mutex);
    if (auto it = m_running.find(path); it != m_running.end())
        m_running.erase(it);
    if (auto it = m_launchedFromDisk.find(path); it != m_launchedFromDisk.end())
        m_launchedFromDisk.erase(it);
}

bool WorkspaceHost::openURL(const Url& url)
{
    std::lock_guard lock(m_mutex);
    record("openURL", url.text);
    // Nothing is opened here; the answer says only whether the URL has any text.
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
    // No program is signalled: a 0 answer just removes the running entries with this identifier. A
    // scripted refusal leaves them, and stays in force for later quits until scriptQuit clears it.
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
