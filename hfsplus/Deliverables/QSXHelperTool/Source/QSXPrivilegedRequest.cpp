// One request of the privileged task daemon, on a worker: the body parsed, the command's argument
// checked before any authorization is asked, the right asked with the client's external form, and the
// command's task run.
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "hfsplus/Deliverables/Common/Headers/QSXKeepvaultTasks.h"
#include "hfsplus/Deliverables/Common/Headers/QSXUninstall.h"
#include "hfsplus/Deliverables/Common/Headers/QSXUserMapping.h"
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXScriptCopy.h"

#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PropertyList.h"

#include <syslog.h>

#include <optional>
#include <string>

namespace qsx::helperd {

QSXPrivilegedTasks QSXPrivilegedTasks::library()
{
    QSXPrivilegedTasks t;
    t.uninstall = DoUninstall;
    t.getUserMapping = GetUserMapping;
    t.doUserMapping = DoUserMapping;
    t.createKeepvault = doCreateKeepvault;
    t.deleteKeepvault = doDeleteKeepvault;
    t.resizeKeepvault = doResizeKeepvault;
    return t;
}

bool QSXIsScriptName(const std::string& name)
{
    // "run.sh" passes, "../x" fails on its first character and "a/b" on the slash. A NUL inside is
    // refused because system calls end a path there, so the file removed would not be the one
    // named.
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

Data QSXSerializeReply(const Dictionary& reply)
{
    auto bytes = writePropertyList(Value(reply), PropertyListFormat::Xml);
    // A dictionary of numbers, strings, arrays and dictionaries always serialises.
    return bytes ? Data(bytes->begin(), bytes->end()) : Data {};
}

namespace {

Dictionary reply(std::uint32_t code) { return Dictionary { { kQSXPrivilegeReturnCodeKey, Value(code) } }; }

// Foundation's answers: every number answers boolValue, integerValue and unsignedIntegerValue.
bool answersNumber(const Value* v) { return v && v->isNumber(); }

// Whether the request's argument is what the command needs: nothing on success, else the code.
std::optional<std::uint32_t> checkArgument(std::uint32_t command, const Dictionary& request)
{
    // runCommand dereferences these arguments without testing them again, so each check here must
    // cover what its case there uses. A new command needs a case in both switches, or it is
    // answered as unknown.
    switch (command) {
    case kQSXPrivilegeCommandUninstall:
        return answersNumber(find(request, kQSXPrivilegeKeepKeepvaultKey))
            ? std::nullopt
            : std::optional(kQSXPrivilegeReturnMalformed);
    case kQSXPrivilegeCommandGetMappings:
        return std::nullopt;
    case kQSXPrivilegeCommandDoMappings:
        // Only the presence of the value is tested; whatever its type, it goes to doUserMapping as
        // it stands.
        return find(request, kQSXPrivilegeDoMappingsKey) ? std::nullopt : std::optional(kQSXPrivilegeReturnMalformed);
    case kQSXPrivilegeCommandCreateKeepvault:
    case kQSXPrivilegeCommandDeleteKeepvault: {
        const Value* k = find(request, kQSXPrivilegeKeepvaultDictionaryKey);
        // An empty dictionary is refused like a missing one.
        return k && k->dictionary() && !k->dictionary()->empty() ? std::nullopt
                                                                 : std::optional(kQSXPrivilegeReturnMalformed);
    }
    case kQSXPrivilegeCommandResizeKeepvault: {
        const Value* k = find(request, kQSXPrivilegeKeepvaultDictionaryKey);
        const Dictionary* d = k ? k->dictionary() : nullptr;
        const Value* name = d ? find(*d, kKeepvaultTaskNameKey) : nullptr;
        // The order of the tests matters, as d must be known to exist before it is searched. Only
        // the types are checked here; a value the routine itself rejects comes back as
        // kKeepvaultInvalidArgument and is answered as malformed too.
        const bool ok = d && answersNumber(find(*d, kKeepvaultTaskTypeKey))
            && answersNumber(find(*d, kKeepvaultTaskSizeKey)) && name && name->isString();
        return ok ? std::nullopt : std::optional(kQSXPrivilegeReturnMalformed);
    }
    case kQSXPrivilegeCommandAddScript: {
        const Value* s = find(request, kQSXPrivilegeScriptKey);
        const std::string* path = s ? s->string() : nullptr;
        if (!path || path->empty())
            return kQSXPrivilegeReturnMalformed;
        // A folder, or a path whose status cannot be had, is turned down here, before the user can
        // be bothered with a prompt.
        auto st = files::status(*path);
        return st && !st->isFolder() ? std::nullopt : std::optional(kQSXPrivilegeReturnMalformed);
    }
    case kQSXPrivilegeCommandDeleteScript: {
        const Value* s = find(request, kQSXPrivilegeScriptKey);
        const std::string* name = s ? s->string() : nullptr;
        // The name becomes a path that root removes: only a file of the Scripts folder itself.
        return name && QSXIsScriptName(*name) ? std::nullopt : std::optional(kQSXPrivilegeReturnMalformed);
    }
    default:
        // Stopping here means QSXPrivilegeRightForCommand is asked only about the commands listed
        // above.
        return kQSXPrivilegeReturnUnknownCommand;
    }
}

OSStatus authorize(AuthorizationRef authorization, const AuthorizationRights* rights)
{
    // A null reference becomes an error status, which QSXHandleRequest answers as not authorized.
    if (!authorization)
        return errAuthorizationInvalidRef;
    if (!rights)
        return errAuthorizationInvalidPointer;
    // Interaction lets the system ask the user for credentials, so this call can last as long as
    // the user takes. It must therefore stay outside the task lock, or one open prompt would hold
    // up the tasks of all other clients.
    return AuthorizationCopyRights(
        authorization, rights, nullptr, kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
}

std::string lastPathComponent(const std::string& path)
{
    std::string p = path;
    // "/tmp/run.sh//" is cut to "/tmp/run.sh" and gives "run.sh". A lone "/" is kept by the size
    // test and gives an empty name, which addScript refuses.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::uint32_t addScript(const std::string& source, const QSXRequestPeer& peer)
{
    const std::string name = lastPathComponent(source);
    if (name.empty())
        return kQSXPrivilegeReturnFailed;
    const std::string destination = std::string(kQSXScriptsFolderPath) + "/" + name;
    // The folder is made only when kQSXScriptsParentPath already exists. The result is ignored,
    // because without the folder the copy below fails and reports it.
    if (!files::exists(kQSXScriptsFolderPath) && files::exists(kQSXScriptsParentPath))
        (void)files::makeFolders(kQSXScriptsFolderPath, 0755, files::Ownership { "root", "wheel" });
    (void)files::removeFile(destination);
    // Root copies the file, so it reads it with the client's rights: nobody installs (and so makes
    // readable to all) a file they could not read themselves.
    if (auto copied = QSXCopyFileAsUser(source, destination, peer.uid); !copied) {
        logSyslog(LOG_DAEMON | LOG_ERR, "Could not copy script " + source + ": " + errorDescription(copied.error()));
        return kQSXPrivilegeReturnFailed;
    }
    // Owner and mode are set once the content is in place. If that fails the copy is removed, so
    // no script stays behind with another owner or mode.
    if (!files::setAttributes(destination, files::Ownership { "root", "wheel" }, 0755)) {
        (void)files::removeFile(destination);
        return kQSXPrivilegeReturnFailed;
    }
    return kQSXPrivilegeReturnSuccess;
}

std::uint32_t deleteScript(const std::string& name)
{
    const std::string path = std::string(kQSXScriptsFolderPath) + "/" + name;
    // The link itself is looked at, not its target, so a dangling link still counts as present and
    // is removed. A path without a status is answered as success, so deleting the same script
    // twice does not fail.
    if (!files::status(path, files::Follow::NotLinks))
        return kQSXPrivilegeReturnSuccess;
    return files::removeFile(path) ? kQSXPrivilegeReturnSuccess : kQSXPrivilegeReturnFailed;
}

// Call this only after checkArgument has accepted the request and the right is granted, with the
// task lock held. The find results are dereferenced on the strength of that check.
Dictionary runCommand(
    std::uint32_t command, const Dictionary& request, const QSXRequestPeer& peer, const QSXPrivilegedTasks& tasks)
{
    switch (command) {
    case kQSXPrivilegeCommandUninstall:
        // The uninstall is best effort and says nothing of how it went.
        (void)tasks.uninstall(find(request, kQSXPrivilegeKeepKeepvaultKey)->boolValue());
        return reply(kQSXPrivilegeReturnSuccess);
    case kQSXPrivilegeCommandGetMappings: {
        Array mappings;
        tasks.getUserMapping(mappings);
        Dictionary r = reply(kQSXPrivilegeReturnSuccess);
        r[kQSXPrivilegeReturnCodeGetMappingKey] = Value(std::move(mappings));
        return r;
    }
    case kQSXPrivilegeCommandDoMappings: {
        (void)files::removeFile(kQSXMappingPlanPath);
        const int result = tasks.doUserMapping(*find(request, kQSXPrivilegeDoMappingsKey));
        // The return code says only that the command ran. The routine's own result travels under
        // its separate key, so a client has to read both to learn whether the mapping worked.
        Dictionary r = reply(kQSXPrivilegeReturnSuccess);
        r[kQSXPrivilegeReturnCodeDoMappingKey] = Value(result);
        return r;
    }
    case kQSXPrivilegeCommandCreateKeepvault:
    case kQSXPrivilegeCommandDeleteKeepvault: {
        const Dictionary& keepvault = *find(request, kQSXPrivilegeKeepvaultDictionaryKey)->dictionary();
        const bool done = command == kQSXPrivilegeCommandCreateKeepvault ? tasks.createKeepvault(keepvault)
                                                                         : tasks.deleteKeepvault(keepvault);
        // The routine knows when the image is not there (or not gone): the client must not record it.
        return reply(done ? kQSXPrivilegeReturnSuccess : kQSXPrivilegeReturnFailed);
    }
    case kQSXPrivilegeCommandResizeKeepvault: {
        const int result = tasks.resizeKeepvault(*find(request, kQSXPrivilegeKeepvaultDictionaryKey)->dictionary());
        // Zero is success, and an argument the routine rejects gets the same code as one refused
        // by checkArgument. Any other result is a plain failure.
        return reply(result == 0                      ? kQSXPrivilegeReturnSuccess
                : result == kKeepvaultInvalidArgument ? kQSXPrivilegeReturnMalformed
                                                      : kQSXPrivilegeReturnFailed);
    }
    case kQSXPrivilegeCommandAddScript:
        return reply(addScript(*find(request, kQSXPrivilegeScriptKey)->string(), peer));
    case kQSXPrivilegeCommandDeleteScript:
        return reply(deleteScript(*find(request, kQSXPrivilegeScriptKey)->string()));
    default:
        // checkArgument has already refused other commands; this keeps a reply on every path
        // should the two switches differ.
        return reply(kQSXPrivilegeReturnUnknownCommand);
    }
}

} // namespace

Dictionary QSXHandleRequest(std::span<const std::uint8_t> body, const QSXRequestPeer& peer,
    const QSXPrivilegedTasks& tasks, std::mutex& taskLock)
{
    auto parsed = readPropertyList(body);
    // No authorization reference exists yet, so this early return has nothing to free.
    if (!parsed || !parsed->dictionary())
        return reply(kQSXPrivilegeReturnMalformed);
    const Dictionary& request = *parsed->dictionary();
    // Made before the argument check, so from here on every outcome must reach the
    // AuthorizationFree at the end. For that reason the branches below set answer instead of
    // returning.
    AuthorizationRef authorization = QSXPrivilegeCopyAuthorization(request);
    const std::uint32_t command = QSXPrivilegeCommandOf(request);
    Dictionary answer;
    if (auto refused = checkArgument(command, request)) {
        answer = reply(*refused);
    } else {
        const AuthorizationRights rights { AuthorizationItem { QSXPrivilegeRightForCommand(command), {}, 0 } };
        const OSStatus status = authorize(authorization, &rights);
        // A prompt the user dismissed is kept apart from a refused right, so the client can tell
        // the two.
        if (status == errAuthorizationCanceled) {
            answer = reply(kQSXPrivilegeReturnCancelled);
        } else if (status != errAuthorizationSuccess) {
            answer = reply(kQSXPrivilegeReturnNotAuthorized);
        } else {
            // Commands that only read take the lock as well, so getUserMapping does not run in the
            // middle of another request's mapping change.
            std::lock_guard lock(taskLock);
            answer = runCommand(command, request, peer, tasks);
        }
    }
    if (authorization)
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return answer;
}

} // namespace qsx::helperd
