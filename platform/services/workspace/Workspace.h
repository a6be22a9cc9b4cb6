#pragma once
// The workspace: installed applications, launching them, opening URLs, asking an application to quit,
// and telling the Finder about file changes. Calls go to the process's backend (WorkspaceBackend.h):
// inside a booted machine the client of platformd's workspace, elsewhere an in-process WorkspaceHost.
// The host records every call and logs it (subsystem "com.qsx.platform.workspace", category "host") so
// that tests of a booted machine can wait for the line.
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qsx::workspace {

struct Application {
    std::string path;             // "/Applications/Quiescor.app"
    std::string bundleIdentifier; // "com.tessaril.quiescor"
    std::string name;             // "Quiescor"
    friend bool operator==(const Application&, const Application&) = default;
};

// The result of asking an application to quit by script: 0 when it quit, otherwise the script error's
// number and message (for example -128 "User canceled.").
struct QuitResult {
    int errorNumber = 0;
    std::string message;
    friend bool operator==(const QuitResult&, const QuitResult&) = default;
};

// Registry of installed applications (by path and by bundle identifier).
Result<void> registerApplication(const Application& app);
std::optional<Application> applicationAtPath(std::string_view path);
std::optional<Application> applicationWithBundleIdentifier(std::string_view bundleIdentifier);
// The registered application whose name is `name` (as a script addresses it), if any.
std::optional<Application> applicationNamed(std::string_view name);
std::vector<Application> runningApplications();

// Launches an application, named by its path ("/Applications/Tessaril/QSXControl.app") or by its name
// ("QSXControl.app", "QSXControl"; looked up as WorkspaceHost.h says), as the calling user in the
// caller's session: its program (Contents/MacOS/<CFBundleExecutable>) runs under the caller's account
// with the session's environment and the display of the caller's (DISPLAY, QT_QPA_PLATFORM). When
// that user already runs it, the running one is brought forward instead. ENOENT when there is no such
// application. Returns its pid (0 when the backend only records launches, or for an application
// registered without a program, such as a stand-in the machine's hooks registered).
Result<pid_t> launchApplication(std::string_view pathOrName);
// Opens `url` with its default application; false for an empty URL.
bool openURL(const Url& url);
// Sounds the system alert sound (recorded and logged as {"beep", ""} by the default host).
void beep();
// Asks the application to quit, as a script would; a registered application that is not running quits
// at once with 0.
QuitResult quitApplication(std::string_view bundleIdentifier);
// Runs an AppleScript. Only the one form programs here send is understood: `tell application "NAME"
// to quit`, which asks the application registered under that name to quit (quitApplication). Success
// gives nullopt; failure the script's error dictionary, "NSAppleScriptErrorNumber" (integer) and
// "NSAppleScriptErrorMessage" (string): -2740 for a script of another form, -1728 for an application
// that is not registered, or the application's own quit answer.
std::optional<Dictionary> executeAppleScript(std::string_view source);
// Tells the file browser that something changed at `path`.
void noteFileSystemChanged(std::string_view path);

} // namespace qsx::workspace
