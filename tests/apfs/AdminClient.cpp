// An administrator's client of quiescord for the end-to-end tests and the demo: it asks for the rights
// and sends the requests exactly as the administration application does (one new connection per
// request, the right obtained from authd with a prompt through the console user's agent, its 32-byte
// external form sent with the request). Usage:
//   status                                     the computer's status number
//   freeze | thaw [--password PW]              the whole computer
//   freeze-volume PATH | thaw-volume PATH [--password PW]
//   values PATH                                the volume's state values
//   keepvault-create NAME GROUP MODE global|user  a Keepvault (MODE in octal): "uuid UUID"
//   keepvault-remove PATH                      the Keepvault mounted at PATH
//   keepvaults                                 the listed names: "keepvaults NAME,NAME" ("keepvaults" alone: none)
//   settings                                   the settings, one "KEY VALUE" line each
//   set-ard FIELD [--password PW]              the Remote Desktop field (advanced right)
//   set-policy-changed 0|1                     the policy changed flag (advanced right)
//   agent USER PASSWORD                        the console session's scripted agent: answers every
//                                              prompt with these credentials until SIGTERM
//   schedules                                  the stored schedules, as an XML property list
//   schedule-add PLIST | schedule-edit PLIST [--password PW]   the schedule dictionary in the file
//   schedule-delete PLIST [--password PW]      the array of schedule identifiers in the file
//   schedule-activate PLIST 0|1 [--password PW]  the schedule identifier (dictionary) in the file
//   schedule-replace PLIST [--password PW]     the array of schedules in the file
//   scripts                                    the stored scripts, "script NAME MODE UID GID" a line
//                                              (MODE in octal)
//   script-add FILE NAME                       the file, opened by the client, stored as NAME
//   script-delete NAME...                      the scripts of these names
//   warning                                    "warning none" or "warning WARN-TIME START-TIME MESSAGE"
//                                              (Unix seconds)
//   in-maintenance                             "in-maintenance NO" or "in-maintenance YES END-TIME"
// Prints what the daemon answered ("status N", "ok", "error DOMAIN CODE") and exits 0 on success, 1
// on an error answer, 64 on bad usage.
#include "QSXConstants.h"
#include "QSXDaemonConnection.h"
#include "QSXMaintenanceMechanism.h"
#include "platform/core/Log.h"
#include "platform/core/Process.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/Authorization.h"
#include "platform/services/authorization/AuthorizationServer.h"
#include "platform/services/authorization/ScriptedAgent.h"
#include "platform/xpc/XpcCall.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qsx;
namespace proto = qsx::daemonproto;

namespace {

const Logger log("com.qsx.test.admin", "admin");
constexpr const char* kThawRight = "com.tessaril.apfs.quiescor.thaw";

int answer(const Result<std::optional<ErrorObject>>& reply)
{
    const ErrorObject* e = !reply ? &reply.error() : (*reply ? &**reply : nullptr);
    if (!e) {
        std::printf("ok\n");
        return 0;
    }
    std::printf("error %s %lld\n", e->domain.c_str(), static_cast<long long>(e->code));
    return 1;
}

// The client's authorization: its external form stands for it only while it lives, so it is kept until
// the request has its reply, as the application keeps its own for its whole run.
struct Authorization {
    AuthorizationRef ref = nullptr;
    ~Authorization()
    {
        if (ref)
            AuthorizationFree(ref, kAuthorizationFlagDefaults);
    }
};

// The right's external form, obtained as the application does: interaction allowed, extended,
// pre-authorized, with a prompt. Nothing when authd refuses (the status is printed).
std::optional<Data> externalFormFor(Authorization& authorization, const char* right)
{
    AuthorizationRef& ref = authorization.ref;
    OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
    if (status == errAuthorizationSuccess) {
        AuthorizationRights rights { { right } };
        const std::string prompt = "Quiescor is trying to change the frozen state.";
        AuthorizationEnvironment environment { { kAuthorizationEnvironmentPrompt, Data(prompt.begin(), prompt.end()) } };
        status = AuthorizationCopyRights(ref, &rights, &environment,
            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize, nullptr);
    }
    std::optional<Data> form;
    if (status == errAuthorizationSuccess) {
        AuthorizationExternalForm external {};
        status = AuthorizationMakeExternalForm(ref, &external);
        if (status == errAuthorizationSuccess)
            form = Data(external.bytes.begin(), external.bytes.end());
    }
    if (!form)
        std::printf("error NSOSStatusErrorDomain %d\n", static_cast<int>(status));
    return form;
}

// One request on a new connection, invalidated after its reply.
template <typename M, typename... A>
typename M::Reply request(A&&... args)
{
    auto connection = qsxDaemonConnection();
    connection->resume();
    auto reply = xpc::callSync<M>(*connection, std::forward<A>(args)...);
    connection->invalidate();
    return reply;
}

template <typename ByPassword, typename ByAuthorization, typename... A>
int gated(const std::optional<std::string>& password, A... args)
{
    if (password)
        return answer(request<ByPassword>(args..., password));
    Authorization authorization;
    auto form = externalFormFor(authorization, kThawRight);
    if (!form)
        return 1;
    return answer(request<ByAuthorization>(args..., form));
}

Url volumeUrl(std::string path)
{
    if (path.empty() || path.back() != '/')
        path += '/';
    return Url { "file://" + path };
}

int runAgent(const std::string& user, const std::string& password)
{
    auto agent = std::make_shared<authorization::ScriptedAgent>();
    agent->setFallback(authorization::AgentAnswer::credentials(user, password));
    authorization::AuthorizationAgentLink link(agent);
    log.log("admin agent for %{public}s registered", user);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int signal = 0;
    sigwait(&set, &signal);
    return 0;
}

// ---- settings ----
constexpr const char* kAdvancedRight = "com.tessaril.apfs.quiescor.advanced";

template <typename ByPassword, typename ByAuthorization, typename... A>
int gatedByRight(const char* right, const std::optional<std::string>& password, A... args)
{
    if (password)
        return answer(request<ByPassword>(args..., password));
    Authorization authorization;
    auto form = externalFormFor(authorization, right);
    if (!form)
        return 1;
    return answer(request<ByAuthorization>(args..., form));
}

template <typename M>
bool printBoolSetting(const char* key)
{
    auto reply = request<M>();
    if (!reply || std::get<1>(*reply))
        return false;
    std::printf("%s %s\n", key, std::get<0>(*reply) ? "YES" : "NO");
    return true;
}

int printSettings()
{
    auto ard = request<proto::GetARDInfoFieldMethod>();
    if (!ard)
        return answer(ard.error());
    if (std::get<1>(*ard))
        return answer(std::get<1>(*ard));
    std::printf("ARDInfoField %llu\n", static_cast<unsigned long long>(std::get<0>(*ard)));
    bool ok = printBoolSetting<proto::GetRestartInsteadOfLogoutMethod>("RestartInsteadOfLogout")
        && printBoolSetting<proto::GetPolicyChangedMethod>("PolicyChanged")
        && printBoolSetting<proto::GetAllowLocalConfigChangeMethod>("AllowLocalConfigChange");
    return ok ? 0 : 1;
}

// ---- uninstall ----
//   uninstall [--keep | --delete]   the uninstall; without an option the daemon's stored choice decides
//   install-mechanism               (root) the login-window mechanism into the console login right, as
//                                   the installer puts it there
//   rights                          the product's rights that exist and "mechanism" when the mechanism
//                                   is in the console login right, one a line

constexpr const char* kUninstallRight = "com.tessaril.apfs.quiescor.uninstall";
constexpr const char* kMechanism = "QuiescorSecurityPlugin:maintenance";

// The uninstall waits for holdbayd to delete the Holdbay, which takes longer than a usual request.
template <typename M, typename... A>
typename M::Reply longRequest(A&&... args)
{
    auto connection = qsxDaemonConnection();
    connection->resume();
    auto reply = xpc::callSync<M>(connection->synchronousRemoteObjectProxyWithErrorHandler({}, std::chrono::minutes(10)), std::forward<A>(args)...);
    connection->invalidate();
    return reply;
}

int uninstallMode(const std::vector<std::string>& args)
{
    Authorization authorization;
    auto form = externalFormFor(authorization, kUninstallRight);
    if (!form)
        return 1;
    if (args.size() == 1)
        return answer(longRequest<proto::UninstallWithAuthorizationMethod>(form));
    return answer(longRequest<proto::UninstallKeepKeepvaultsAuthorizationMethod>(args[1] == "--keep", form));
}

int installMechanism()
{
    // The set-up tool's own routine: the mechanism once, before the console login step.
    if (insertMaintenanceMechanism())
        return answer(std::optional<ErrorObject>());
    std::printf("error\n");
    return 1;
}

int listRights()
{
    for (const char* name : { "com.tessaril.apfs.quiescor.login", "com.tessaril.apfs.quiescor.password", "com.tessaril.apfs.quiescor.thaw",
             "com.tessaril.apfs.quiescor.keepvaults", "com.tessaril.apfs.quiescor.scheduling", kUninstallRight,
             "com.tessaril.apfs.quiescor.advanced" }) {
        Value definition;
        if (AuthorizationRightGet(name, &definition) == errAuthorizationSuccess)
            std::printf("%s\n", name);
    }
    Value console;
    if (AuthorizationRightGet("system.login.console", &console) == errAuthorizationSuccess)
        if (const Value* mechanisms = console.find("mechanisms"); mechanisms && mechanisms->array())
            for (const auto& m : *mechanisms->array())
                if (m.string() && *m.string() == kMechanism)
                    std::printf("mechanism\n");
    return 0;
}

// ---- schedules and scripts ----
constexpr const char* kSchedulingRight = "com.tessaril.apfs.quiescor.scheduling";

// The property list in a file as the request's argument: any value, so that a test can send a
// dictionary of the wrong shape; nothing (and a message) when the file cannot be read.
std::optional<Value> plistArgument(const std::string& path)
{
    auto plist = readPropertyListFile(path);
    if (!plist) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return std::nullopt;
    }
    return *plist;
}

std::optional<Dictionary> asDictionary(const Value& v) { return v.dictionary() ? std::optional<Dictionary>(*v.dictionary()) : std::nullopt; }
std::optional<Array> asArray(const Value& v) { return v.array() ? std::optional<Array>(*v.array()) : std::nullopt; }

int printSchedules()
{
    auto reply = request<proto::GetSchedulesMethod>();
    if (!reply)
        return answer(reply.error());
    auto [schedules, error] = *reply;
    if (error)
        return answer(error);
    auto bytes = writePropertyList(Value(schedules.value_or(Array {})), PropertyListFormat::Xml);
    if (!bytes)
        return 1;
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    return 0;
}

int scheduleMode(const std::vector<std::string>& args, const std::optional<std::string>& password)
{
    const std::string& mode = args[0];
    auto plist = plistArgument(args[1]);
    if (!plist)
        return 64;
    const char* right = kSchedulingRight;
    if (mode == "schedule-add" && args.size() == 2)
        return gatedByRight<proto::AddSchedulePasswordMethod, proto::AddScheduleAuthorizationMethod>(right, password, asDictionary(*plist));
    if (mode == "schedule-edit" && args.size() == 2)
        return gatedByRight<proto::EditSchedulePasswordMethod, proto::EditScheduleAuthorizationMethod>(right, password, asDictionary(*plist));
    if (mode == "schedule-delete" && args.size() == 2)
        return gatedByRight<proto::DeleteSchedulesPasswordMethod, proto::DeleteSchedulesAuthorizationMethod>(right, password, asArray(*plist));
    if (mode == "schedule-replace" && args.size() == 2)
        return gatedByRight<proto::ReplaceSchedulesPasswordMethod, proto::ReplaceSchedulesAuthorizationMethod>(right, password, asArray(*plist));
    if (mode == "schedule-activate" && args.size() == 3 && (args[2] == "0" || args[2] == "1"))
        return gatedByRight<proto::SetScheduleActivePasswordMethod, proto::SetScheduleActiveAuthorizationMethod>(right, password,
            asDictionary(*plist), args[2] == "1");
    return 64;
}

int printScripts()
{
    auto reply = request<proto::GetScriptsMethod>();
    if (!reply)
        return answer(reply.error());
    auto [scripts, error] = *reply;
    if (error)
        return answer(error);
    for (const Value& entry : scripts.value_or(Array {})) {
        const Value* name = entry.find(kScriptNameKey);
        const Value* mode = entry.find(kScriptPermissonKey);
        const Value* owner = entry.find(kScriptOwnerKey);
        const Value* group = entry.find(kScriptGroupKey);
        std::printf("script %s %04llo %lld %lld\n", name && name->string() ? name->string()->c_str() : "?",
            static_cast<unsigned long long>(mode ? mode->int64Value() : 0), static_cast<long long>(owner ? owner->int64Value() : -1),
            static_cast<long long>(group ? group->int64Value() : -1));
    }
    return 0;
}

// The client opens the file as the administrator picked it; the daemon reads through the descriptor.
int addScript(const std::string& path, const std::string& name)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 64;
    }
    const auto file = FileDescriptor::adopt(fd);
    Authorization authorization;
    auto form = externalFormFor(authorization, kSchedulingRight);
    if (!form)
        return 1;
    return answer(request<proto::AddScriptAuthorizationMethod>(std::optional<FileDescriptor>(file), std::optional<std::string>(name), form));
}

int deleteScripts(const std::vector<std::string>& names)
{
    Array array;
    for (const auto& n : names)
        array.emplace_back(n);
    Authorization authorization;
    auto form = externalFormFor(authorization, kSchedulingRight);
    if (!form)
        return 1;
    return answer(request<proto::DeleteScriptsAuthorizationMethod>(std::optional<Array>(array), form));
}

int printWarning()
{
    auto reply = request<proto::GetMaintenanceWarningMethod>();
    if (!reply)
        return answer(reply.error());
    auto [warning, error] = *reply;
    if (error)
        return answer(error);
    if (!warning) {
        std::printf("warning none\n");
        return 0;
    }
    auto unixOf = [&](const char* key) {
        const Value* v = find(*warning, key);
        return v && v->date() ? static_cast<long long>(v->date()->unixSeconds()) : -1LL;
    };
    const Value* message = find(*warning, kWarningMessageKey);
    std::printf("warning %lld %lld %s\n", unixOf(kWarningDateKey), unixOf(kWarningMaintenanceDateKey),
        message && message->string() ? message->string()->c_str() : "");
    return 0;
}

int printInMaintenance()
{
    auto reply = request<proto::GetInMaintenanceMethod>();
    if (!reply)
        return answer(reply.error());
    auto [in, end, error] = *reply;
    if (error)
        return answer(error);
    if (in)
        std::printf("in-maintenance YES %lld\n", end ? static_cast<long long>(end->unixSeconds()) : -1LL);
    else
        std::printf("in-maintenance NO\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<std::string> password;
    if (args.size() >= 3 && args[args.size() - 2] == "--password") {
        password = args.back();
        args.resize(args.size() - 2);
    }
    if (args.empty())
        return 64;
    const std::string& mode = args[0];
    if (mode == "agent" && args.size() == 3)
        return runAgent(args[1], args[2]);
    if (mode == "status" && args.size() == 1) {
        auto reply = request<proto::StatusMethod>();
        if (!reply)
            return answer(reply.error());
        auto [status, error] = *reply;
        std::printf("status %lld\n", static_cast<long long>(status));
        return error ? answer(error) : 0;
    }
    if (mode == "freeze" && args.size() == 1)
        return gated<proto::FreezeWithPasswordMethod, proto::FreezeWithAuthorizationMethod>(password);
    if (mode == "thaw" && args.size() == 1)
        return gated<proto::ThawWithPasswordMethod, proto::ThawWithAuthorizationMethod>(password);
    if (mode == "freeze-volume" && args.size() == 2)
        return gated<proto::FreezeVolumePasswordMethod, proto::FreezeVolumeAuthorizationMethod>(password, std::optional<Url>(volumeUrl(args[1])));
    if (mode == "thaw-volume" && args.size() == 2)
        return gated<proto::ThawVolumePasswordMethod, proto::ThawVolumeAuthorizationMethod>(password, std::optional<Url>(volumeUrl(args[1])));
    if (mode == "values" && args.size() == 2) {
        Array keys;
        for (const char* key : { kQSXIsFrozenKey, kQSXIsThawedKey, kQSXRemountRequiredKey, kQSXWillBeThawedKey, kQSXSupportsSnapshotsKey })
            keys.emplace_back(std::string(key));
        auto reply = request<proto::VolumeValuesForKeysMethod>(std::optional<Url>(volumeUrl(args[1])), std::optional<Array>(keys));
        if (!reply)
            return answer(reply.error());
        auto [values, error] = *reply;
        if (error)
            return answer(error);
        for (const auto& [key, value] : values.value_or(Dictionary {}))
            std::printf("%s %s\n", key.c_str(), value.boolValue() ? "YES" : "NO");
        return 0;
    }
    // Keepvaults
    constexpr const char* kKeepvaultsRight = "com.tessaril.apfs.quiescor.keepvaults";
    if (mode == "keepvault-create" && args.size() == 5 && (args[4] == "global" || args[4] == "user")) {
        Authorization authorization;
        auto form = externalFormFor(authorization, kKeepvaultsRight);
        if (!form)
            return 1;
        Dictionary keepvault {
            { kKeepvaultNameKey, Value(args[1]) },
            { kKeepvaultGroupKey, Value(args[2]) },
            { kKeepvaultPermissionsKey, Value(static_cast<std::int64_t>(std::stoll(args[3], nullptr, 8))) },
            { kKeepvaultIsGlobalKey, Value(args[4] == "global") },
        };
        auto reply = request<proto::CreateKeepvaultMethod>(std::optional<Dictionary>(keepvault), form);
        if (!reply)
            return answer(reply.error());
        auto [uuid, error] = *reply;
        if (error || !uuid)
            return answer(error);
        std::printf("uuid %s\n", uuid->c_str());
        return 0;
    }
    if (mode == "keepvault-remove" && args.size() == 2) {
        Authorization authorization;
        auto form = externalFormFor(authorization, kKeepvaultsRight);
        if (!form)
            return 1;
        return answer(request<proto::RemoveKeepvaultMethod>(std::optional<Url>(volumeUrl(args[1])), form));
    }
    if (mode == "keepvaults" && args.size() == 1) {
        auto reply = request<proto::GetKeepvaultsMethod>();
        if (!reply)
            return answer(reply.error());
        auto [list, error] = *reply;
        if (error)
            return answer(error);
        std::string names;
        for (const Value& entry : list.value_or(Array {})) {
            const Value* name = entry.find(kKeepvaultNameKey);
            names += (names.empty() ? " " : ",") + (name && name->string() ? *name->string() : std::string("?"));
        }
        std::printf("keepvaults%s\n", names.c_str());
        return 0;
    }
    if (mode == "settings" && args.size() == 1)
        return printSettings();
    if (mode == "set-ard" && args.size() == 2)
        return gatedByRight<proto::SetARDInfoFieldPasswordMethod, proto::SetARDInfoFieldAuthorizationMethod>(kAdvancedRight, password,
            static_cast<std::uint64_t>(std::stoull(args[1])));
    if (mode == "set-policy-changed" && args.size() == 2 && !password) {
        Authorization authorization;
        auto form = externalFormFor(authorization, kAdvancedRight);
        if (!form)
            return 1;
        return answer(request<proto::SetPolicyChangedAuthorizationMethod>(args[1] == "1", form));
    }
    if (mode == "uninstall" && (args.size() == 1 || (args.size() == 2 && (args[1] == "--keep" || args[1] == "--delete"))))
        return uninstallMode(args);
    if (mode == "install-mechanism" && args.size() == 1)
        return installMechanism();
    if (mode == "rights" && args.size() == 1)
        return listRights();
    if (mode == "schedules" && args.size() == 1)
        return printSchedules();
    if (mode.starts_with("schedule-") && args.size() >= 2)
        return scheduleMode(args, password);
    if (mode == "scripts" && args.size() == 1)
        return printScripts();
    if (mode == "script-add" && args.size() == 3 && !password)
        return addScript(args[1], args[2]);
    if (mode == "script-delete" && args.size() >= 2 && !password)
        return deleteScripts({ args.begin() + 1, args.end() });
    if (mode == "warning" && args.size() == 1)
        return printWarning();
    if (mode == "in-maintenance" && args.size() == 1)
        return printInMaintenance();
    return 64;
}
