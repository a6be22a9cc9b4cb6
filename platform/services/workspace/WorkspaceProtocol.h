#pragma once
// The wire contract of the workspace service: platformd serves one registry of applications to every
// process of a booted machine, so that what one process registers, launches or quits the others see.
//
// An application travels as a dictionary {"path", "bundleIdentifier", "name"} (strings); a lookup that
// finds nothing answers nil. The host's errors (NSPOSIXErrorDomain: EINVAL for an application without
// an absolute path or a bundle identifier, ENOENT for one that is not registered) reach the caller as
// they are. The machine's own hooks (a scripted quit answer, marking an application running without a
// program) are taken only from root and the machine's owner (EPERM otherwise).
#include "platform/core/Value.h"
#include "platform/services/workspace/Workspace.h"
#include "platform/xpc/XpcProtocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qsx::workspace {

inline constexpr const char* kWorkspaceServiceName = "com.qsx.platform.workspace";

// path, bundle identifier, name
struct RegisterApplicationMethod
    : xpc::Method<"registerApplicationAtPath:bundleIdentifier:name:reply:", xpc::Args<std::string, std::string, std::string>, xpc::Returns<>> { };
struct ApplicationAtPathMethod
    : xpc::Method<"applicationAtPath:reply:", xpc::Args<std::string>, xpc::Returns<std::optional<Dictionary>>> { };
struct ApplicationWithBundleIdentifierMethod
    : xpc::Method<"applicationWithBundleIdentifier:reply:", xpc::Args<std::string>, xpc::Returns<std::optional<Dictionary>>> { };
struct ApplicationNamedMethod
    : xpc::Method<"applicationNamed:reply:", xpc::Args<std::string>, xpc::Returns<std::optional<Dictionary>>> { };
struct RunningApplicationsMethod : xpc::Method<"runningApplicationsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
// Every registered application, in the order of their paths.
struct ApplicationsMethod : xpc::Method<"applicationsWithReply:", xpc::Args<>, xpc::Returns<Array>> { };
// path or name, the caller's display (kDisplayVariables: strings) -> pid (0 when nothing was started).
// The server launches as the peer the kernel names, never as anyone the message names.
struct LaunchApplicationMethod
    : xpc::Method<"launchApplication:display:reply:", xpc::Args<std::string, Dictionary>, xpc::Returns<std::int64_t>> { };
struct OpenURLMethod : xpc::Method<"openURL:reply:", xpc::Args<std::string>, xpc::Returns<bool>> { };
struct BeepMethod : xpc::Method<"beepWithReply:", xpc::Args<>, xpc::Returns<>> { };
// bundle identifier -> error number (0: it quit), message
struct QuitApplicationMethod
    : xpc::Method<"quitApplication:reply:", xpc::Args<std::string>, xpc::Returns<std::int64_t, std::string>> { };
struct NoteFileSystemChangedMethod : xpc::Method<"noteFileSystemChanged:reply:", xpc::Args<std::string>, xpc::Returns<>> { };
// bundle identifier, error number (0 clears the answer), message
struct ScriptQuitMethod
    : xpc::Method<"scriptQuitOfApplication:errorNumber:message:reply:", xpc::Args<std::string, std::int64_t, std::string>, xpc::Returns<>> { };
// bundle identifier, running
struct SetRunningMethod : xpc::Method<"setApplication:running:reply:", xpc::Args<std::string, bool>, xpc::Returns<>> { };

using WorkspaceProtocol = xpc::Protocol<"QSXWorkspaceProtocol", RegisterApplicationMethod, ApplicationAtPathMethod,
    ApplicationWithBundleIdentifierMethod, ApplicationNamedMethod, RunningApplicationsMethod, ApplicationsMethod, LaunchApplicationMethod,
    OpenURLMethod, BeepMethod, QuitApplicationMethod, NoteFileSystemChangedMethod, ScriptQuitMethod, SetRunningMethod>;

Dictionary applicationDictionary(const Application& app);
// nullopt unless the value is a dictionary with the three strings.
std::optional<Application> applicationFromValue(const Value& value);

} // namespace qsx::workspace
