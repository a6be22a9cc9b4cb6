// fuzz-libs: QSXCommon qsxdispatch qsxauthorization qsxdirectory
// clang-format off
// fuzz-sources: hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedRequest.cpp hfsplus/Deliverables/QSXHelperTool/Source/QSXScriptCopy.cpp
// clang-format on
// A request body of the privileged task daemon as a client may send it: any bytes. The reply is
// always one of the codes the daemon sends, a task runs only for a command whose argument passed and
// whose right was granted, and a script name that would leave the Scripts folder is never removed.
#include "fuzz/FuzzSupport.h"
#include "hfsplus/Deliverables/Common/Headers/QSXPrivilegeCommand.h"
#include "hfsplus/Deliverables/QSXHelperTool/Source/QSXPrivilegedConnection.h"

#include "platform/services/authorization/AuthorizationBackend.h"

#include <mutex>

using namespace qsx;

namespace {

// Grants every right to the one form it knows: 32 bytes of 0x5a.
class GrantingAuthority final : public authorization::AuthorizationBackend {
public:
    // Creating an authorization and exporting one both fail here, so the only handle this backend
    // hands out comes from createFromExternalForm().
    OSStatus create(const AuthorizationRights&, const AuthorizationEnvironment&, AuthorizationFlags,
        authorization::Handle*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus free(authorization::Handle, AuthorizationFlags) override { return errAuthorizationSuccess; }
    // Succeeds without looking at the handle or the rights asked for, and leaves the granted set
    // unwritten. Within this backend the external form is therefore the only thing that can turn a
    // request down.
    OSStatus copyRights(authorization::Handle, const AuthorizationRights&, const AuthorizationEnvironment&,
        AuthorizationFlags, AuthorizationRights*) override
    {
        return errAuthorizationSuccess;
    }
    OSStatus makeExternalForm(authorization::Handle, AuthorizationExternalForm*) override
    {
        return errAuthorizationInternal;
    }
    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, authorization::Handle* handle) override
    {
        // The length is tested first: 31 bytes of 0x5a are refused although each byte matches. On
        // a refusal *handle stays as the caller left it.
        if (form.size() != 32)
            return errAuthorizationInvalidRef;
        for (std::uint8_t b : form)
            if (b != 0x5a)
                return errAuthorizationInvalidRef;
        *handle = 1;
        return errAuthorizationSuccess;
    }
    OSStatus rightGet(const std::string&, Value*) override { return errAuthorizationDenied; }
    OSStatus rightSet(authorization::Handle, const std::string&, const Value&) override
    {
        return errAuthorizationDenied;
    }
    OSStatus rightRemove(authorization::Handle, const std::string&) override { return errAuthorizationDenied; }
};

// Counts the stub calls made for one input. It sits at namespace scope because the stubs capture
// nothing and the checks read it after the request returns.
int tasksRun = 0;

helperd::QSXPrivilegedTasks countingTasks()
{
    // Each stub counts first and then yields the value after the comma. The results differ on
    // purpose of coverage: 1, -1, true, false and 22 send unlike outcomes back through the request
    // handler, while getUserMapping leaves its array untouched.
    helperd::QSXPrivilegedTasks t;
    t.uninstall = [](bool) { return ++tasksRun, 1; };
    t.getUserMapping = [](Array&) { ++tasksRun; };
    t.doUserMapping = [](const Value&) { return ++tasksRun, -1; };
    t.createKeepvault = [](const Dictionary&) { return ++tasksRun, true; };
    t.deleteKeepvault = [](const Dictionary&) { return ++tasksRun, false; };
    t.resizeKeepvault = [](const Dictionary&) { return ++tasksRun, 22; };
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A static initializer runs once per process, so the backend is in place before the first
    // request and stays for later inputs.
    static const bool ready = [] {
        (void)fuzz::Scratch::path();
        authorization::setBackend(std::make_shared<GrantingAuthority>());
        return true;
    }();
    (void)ready;
    static const helperd::QSXPrivilegedTasks tasks = countingTasks();
    static std::mutex taskLock;

    // Without this reset a task counted for an earlier input would add to this one and trip the
    // check for more than one run.
    tasksRun = 0;
    const Dictionary reply
        = helperd::QSXHandleRequest({ data, size }, helperd::QSXRequestPeer { ::geteuid() }, tasks, taskLock);
    const std::uint32_t code = QSXPrivilegeReturnCodeOf(reply);
    if (code == kQSXPrivilegeReturnStillRunning || code > kQSXPrivilegeReturnMalformed)
        fuzz::broken("a code the daemon never sends", Value(reply).description());

    // The body is parsed a second time, apart from the handler, to judge its answer. request
    // points into parsed, which must outlive it.
    auto parsed = readPropertyList(std::span<const std::uint8_t>(data, size));
    const Dictionary* request = parsed ? parsed->dictionary() : nullptr;
    // Without a dictionary the command is 0. The script check below dereferences request on the
    // strength of the command alone, so the delete command's number must not be 0.
    const std::uint32_t command = request ? QSXPrivilegeCommandOf(*request) : 0;
    if (!request && code != kQSXPrivilegeReturnMalformed)
        fuzz::broken("a body that is no dictionary not answered 6", Value(reply).description());
    if (request && !QSXPrivilegeRightForCommand(command) && code != kQSXPrivilegeReturnUnknownCommand)
        fuzz::broken("a number that is no command not answered 5", Value(reply).description());
    // One request may start at most one task. A single run beside another failure code passes,
    // since a task that was allowed to run can still fail.
    if (tasksRun > 1
        || (tasksRun == 1 && (code == kQSXPrivilegeReturnNotAuthorized || code == kQSXPrivilegeReturnUnknownCommand)))
        fuzz::broken("a task ran without its right or command", Value(reply).description());
    if (command == kQSXPrivilegeCommandDeleteScript && code == kQSXPrivilegeReturnSuccess) {
        // The tests run left to right, so a missing or non-string name is caught before it is
        // dereferenced.
        const Value* name = find(*request, kQSXPrivilegeScriptKey);
        if (!name || !name->string() || !helperd::QSXIsScriptName(*name->string()))
            fuzz::broken("a script name outside the Scripts folder was accepted", Value(reply).description());
    }
    return 0;
}
