// The maintenance scripts service: list, add and delete the scripts of the Scripts folder on the Holdbay.
// Every stored script is a root:wheel 0755 copy of a file the client opened, so that the script
// operation (MaintenanceScript.h) can refuse anything that does not look like that. All work on the
// folder runs on the serial scripts queue; the right and the Holdbay checks run on the connection's queue.
//
// Names. A name is used as one entry of the Scripts folder: an empty name (when adding), ".", "..", a
// name with "/" or a NUL byte, or one that starts with "." (it would be stored but never listed) is
// refused with POSIX EINVAL, so that no request reaches anything outside the folder.
//
// A new script is created under its final name with no rights at all and gets its 0755 only once its
// whole content is written: the script operation reads the folder without the scripts queue, and never
// runs a file without the owner-execute bit.
#include "apfs/daemon/DaemonConnectionHandler.h"

#include "apfs/daemon/MaintenanceScript.h"

#include "QSXConstants.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Uuid.h"
#include "platform/services/disk/DiskTypes.h"

#include <algorithm>
#include <unistd.h>

namespace qsx::quiescord {

using namespace daemonproto;

namespace {

constexpr std::uint32_t kScriptMode = 0755;

std::optional<std::string> scriptsFolder(QuiescorDaemon& daemon)
{
    auto url = daemon.scriptsURL();
    return url ? disk::pathOfFileUrl(*url) : std::nullopt;
}

ErrorObject holdbayNotMounted() { return ErrorObject { kQSXPreferenceErrorDomain, kPreferenceHoldbayNotMountedError, {} }; }

bool acceptableName(std::string_view name) { return files::isPlainFileName(name) && name.front() != '.'; }

ErrorObject badName(const std::string& name) { return posixError(DarwinErrno::kEINVAL, "not a script file name: \"" + name + "\""); }

// ---- listing ----------------------------------------------------------------------------------------

Result<Array> listScripts(const std::string& folder)
{
    const Logger& log = DaemonConnectionHandler::log();
    auto names = files::listFolder(folder);
    if (!names) {
        if (isPosixError(names.error(), DarwinErrno::kENOENT)) {
            log.debug("Scripts folder has not been created yet");
            return Array {};
        }
        log.error("Error getting scripts: (%ld) %{public}@", names.error().code, errorDescription(names.error()));
        return names.error();
    }
    std::sort(names->begin(), names->end());
    Array scripts;
    for (const std::string& name : *names) {
        if (name.front() == '.')
            continue;
        auto st = files::status(folder + "/" + name, files::Follow::NotLinks);
        if (!st) {
            log.error("Error determining if \"%{public}@\" is a script file: (%ld) %{public}@", name, st.error().code, errorDescription(st.error()));
            continue;
        }
        if (st->type != files::FileType::Regular) {
            log.debug("Get script ignoring \"%{public}@\" (Not a script file)", name);
            continue;
        }
        scripts.push_back(Value(Dictionary {
            { kScriptNameKey, Value(name) },
            { kScriptPermissonKey, Value(static_cast<std::int64_t>(st->permissions())) },
            { kScriptOwnerKey, Value(static_cast<std::int64_t>(st->uid)) },
            { kScriptGroupKey, Value(static_cast<std::int64_t>(st->gid)) },
        }));
    }
    return scripts;
}

// ---- adding -----------------------------------------------------------------------------------------

// Owner root:wheel and the script's content into the open `file`; `mode` once the content is in.
std::optional<ErrorObject> fillScript(const FileDescriptor& source, const FileDescriptor& file, std::uint32_t modeWhileFilling)
{
    const Logger& log = DaemonConnectionHandler::log();
    if (auto owned = files::setAttributes(file, 0, 0, modeWhileFilling); !owned) {
        log.error("Error changing script owner: %{darwin.errno}d", owned.error().code);
        return owned.error();
    }
    if (auto copied = files::copyData(source, file); !copied) {
        log.error("Error copying script: %{darwin.errno}d", copied.error().code);
        return copied.error();
    }
    if (modeWhileFilling != kScriptMode) {
        if (auto runnable = files::setAttributes(file, 0, 0, kScriptMode); !runnable) {
            log.error("Error changing script owner: %{darwin.errno}d", runnable.error().code);
            return runnable.error();
        }
    }
    return std::nullopt;
}

// "<base>.<UUID>.<extension>", the extension left out when the name has none.
std::string temporaryName(const std::string& name)
{
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    std::string temporary = base + "." + Uuid::generate().string();
    if (hasExtension)
        temporary += "." + name.substr(dot + 1);
    return temporary;
}

// The destination exists: the new content goes into a temporary file beside it, which then takes its
// place in one rename, so the old script stays whole until the new one is.
std::optional<ErrorObject> replaceScript(const FileDescriptor& source, const std::string& folder, const std::string& name)
{
    const Logger& log = DaemonConnectionHandler::log();
    // Hidden, so that a listing never shows it; on the destination's volume, so that the rename works.
    const std::string replacement = folder + "/." + name + "." + std::to_string(::getpid()) + "-" + Uuid::generate().string() + ".replacing";
    if (auto made = files::makeFolder(replacement, 0700); !made) {
        log.error("Error getting script replacement directory: %{public}@\n", errorDescription(made.error()));
        return made.error();
    }
    const std::string temporary = replacement + "/" + temporaryName(name);
    std::optional<ErrorObject> result;
    auto file = files::openFile(temporary, files::Access::ReadWrite, files::Creation::CreateNew, kScriptMode, files::OpenFlags::NoFollow);
    if (!file) {
        log.error("Error creating temporary script file: %{darwin.errno}d", file.error().code);
        result = file.error();
    } else if (auto failed = fillScript(source, *file, kScriptMode)) {
        result = failed;
    } else if (auto replaced = files::renameItem(temporary, folder + "/" + name); !replaced) {
        log.error("Error replacing script: %{public}@\n", errorDescription(replaced.error()));
        result = replaced.error();
    } else {
        log.log("Replaced script \"%{public}@\"", name);
    }
    (void)files::removeFile(temporary);
    (void)files::removeFolder(replacement);
    return result;
}

std::optional<ErrorObject> addScript(const FileDescriptor& source, const std::string& folder, const std::string& name)
{
    const Logger& log = DaemonConnectionHandler::log();
    auto st = files::status(source);
    if (!st) {
        log.error("Error determining script file type: %{darwin.errno}d", st.error().code);
        return st.error();
    }
    if (st->type != files::FileType::Regular) {
        log.error("Error adding script: Script is not a regular file");
        return posixError(DarwinErrno::kEINVAL, "the script is not a regular file");
    }
    if (!acceptableName(name)) {
        log.error("Error adding script: Invalid script name \"%{public}@\"", name);
        return badName(name);
    }
    if (!files::exists(folder)) {
        if (auto made = files::makeFolder(folder, 0755, files::Ownership { "root", "wheel" }); !made)
            log.error("Error creating scripts folder: %{public}@", errorDescription(made.error()));
    }
    const std::string destination = folder + "/" + name;
    // No rights until the content is whole (see the top of this file).
    auto file = files::openFile(destination, files::Access::ReadWrite, files::Creation::CreateNew, 0, files::OpenFlags::NoFollow);
    if (file) {
        if (auto failed = fillScript(source, *file, 0)) {
            (void)files::removeFile(destination);
            return failed;
        }
        log.log("Added script \"%{public}@\"", name);
        return std::nullopt;
    }
    if (isPosixError(file.error(), DarwinErrno::kEEXIST))
        return replaceScript(source, folder, name);
    log.error("Error writing to script folder: %{darwin.errno}d", file.error().code);
    return file.error();
}

// ---- deleting ---------------------------------------------------------------------------------------

std::optional<ErrorObject> deleteScripts(const Array& names, const std::string& folder)
{
    const Logger& log = DaemonConnectionHandler::log();
    std::optional<ErrorObject> first;
    for (const Value& entry : names) {
        const std::string* name = entry.string();
        if (name && name->empty())
            continue;
        std::optional<ErrorObject> failure;
        if (!name || !acceptableName(*name)) {
            const std::string shown = name ? *name : std::string();
            log.error("Error deleting script: Invalid script name \"%{public}@\"", shown);
            failure = badName(shown);
        } else if (auto removed = files::removeFile(folder + "/" + *name); removed) {
            log.log("Script \"%{public}@\" deleted", *name);
        } else if (isPosixError(removed.error(), DarwinErrno::kENOENT)) {
            log.log("Script \"%{public}@\" does not exist", *name);
        } else {
            log.error("Error deleting script\"%{public}@\": (%ld) %{public}@", *name, removed.error().code, errorDescription(removed.error()));
            failure = removed.error();
        }
        if (failure && !first)
            first = std::move(failure);
    }
    return first;
}

} // namespace

void DaemonConnectionHandler::bindScripts(xpc::Exports<QSXDaemonConnectionProtocol>& exports, const std::shared_ptr<DaemonPeer>&)
{
    exports.on<GetScriptsMethod>([this](xpc::Responder<GetScriptsMethod> responder) {
        if (!responder)
            return;
        auto reply = hold(std::move(responder));
        auto folder = m_daemon.holdbayMounted() ? scriptsFolder(m_daemon) : std::nullopt;
        if (!folder) {
            log().error("Error getting scripts: Holdbay not mounted");
            (*reply)(std::nullopt, holdbayNotMounted());
            return;
        }
        QuiescorDaemon::scriptsQueue().async([self = shared_from_this(), reply, folder = *folder] {
            auto scripts = listScripts(folder);
            if (scripts)
                (*reply)(std::move(*scripts), std::nullopt);
            else
                (*reply)(std::nullopt, scripts.error());
        });
    });

    onRight<AddScriptAuthorizationMethod, OptFile, OptString>(exports, kSchedulingRight, AddScriptAuthorizationMethod::selector,
        [this](OptFile file, OptString name, ErrorReply reply) {
            auto folder = m_daemon.holdbayMounted() ? scriptsFolder(m_daemon) : std::nullopt;
            if (!folder) {
                log().error("Error adding script: Holdbay not mounted");
                reply(holdbayNotMounted());
                return;
            }
            QuiescorDaemon::scriptsQueue().async([self = shared_from_this(), file = file.value_or(FileDescriptor {}), name = name.value_or(""),
                                                     folder = *folder, reply] { reply(addScript(file, folder, name)); });
        });

    onRight<DeleteScriptsAuthorizationMethod, OptArray>(exports, kSchedulingRight, DeleteScriptsAuthorizationMethod::selector,
        [this](OptArray names, ErrorReply reply) {
            auto folder = m_daemon.holdbayMounted() ? scriptsFolder(m_daemon) : std::nullopt;
            if (!folder) {
                log().error("Error deleting scripts: Holdbay not mounted");
                reply(holdbayNotMounted());
                return;
            }
            QuiescorDaemon::scriptsQueue().async([self = shared_from_this(), names = names.value_or(Array {}), folder = *folder, reply] {
                reply(deleteScripts(names, folder));
            });
        });
}

} // namespace qsx::quiescord
