#pragma once
// User clients: the kernel object behind one connection that a user process opened on a service
// (IOServiceOpen on the user side). The bridge (UserClientBridge.h) makes one per open through the
// service's newUserClient, calls externalMethod for each call of the connection, clientClose when the
// process closes it and clientDied when the process goes away with it open.
//
// Method dispatch. externalMethod(selector, arguments, dispatch, target, reference) of this base class
// checks the call against the dispatch entry a subclass passes (usually from a table indexed by
// selector): the scalar input and output counts must equal the entry's exactly, and the structure
// input and output sizes too unless the entry declares kIOUCVariableStructureSize; a mismatch is
// kIOReturnBadArgument and the function is not called. Then it calls function(target, reference,
// arguments), the target being this client when none is given. Without a dispatch entry (or without a
// function in it) the answer is kIOReturnUnsupported.
//
// Arguments. scalarInput/scalarInputCount and structureInput/structureInputSize are what the process
// sent. scalarOutput has room for scalarOutputCount values (what the process asked for; a method that
// produces fewer lowers the count); structureOutput has room for structureOutputSize bytes, which the
// method sets to the size it produced.
//
// Privilege. clientHasPrivilege(securityToken, kIOClientPrivilegeAdministrator) succeeds exactly when
// the task the token stands for (the owning task given to initWithTask) runs with effective uid 0. The
// kernel knows a task by its socket's credentials (SO_PEERCRED, taken when the process connected).
#include "platform/core/Value.h"
#include "platform/kernel/iokit/IOService.h"

#include <functional>
#include <mutex>

#include <sys/types.h>

// A client process as the kernel knows it.
struct task {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    uid_t euid = static_cast<uid_t>(-1);
};

#define kIOClientPrivilegeAdministrator "root"

enum : uint32_t {
    kIOUCVariableStructureSize = 0xffffffff,
};

enum {
    kIOExternalMethodArgumentsCurrentVersion = 2,
};

struct IOExternalMethodArguments {
    uint32_t version = kIOExternalMethodArgumentsCurrentVersion;
    uint32_t selector = 0;

    const uint64_t* scalarInput = nullptr;
    uint32_t scalarInputCount = 0;

    const void* structureInput = nullptr;
    uint32_t structureInputSize = 0;

    uint64_t* scalarOutput = nullptr;
    uint32_t scalarOutputCount = 0;

    void* structureOutput = nullptr;
    uint32_t structureOutputSize = 0;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    uint32_t checkScalarInputCount;
    uint32_t checkStructureInputSize;
    uint32_t checkScalarOutputCount;
    uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
    OSDeclareAbstractStructors(IOUserClient);

public:
    // Records the owning task; false for a null task. The properties variant also initialises the
    // registry properties from `properties`.
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);

    // kIOReturnSuccess when the task behind `securityToken` holds `privilegeName`; kIOReturnNotPrivileged
    // when it does not; kIOReturnUnsupported for a privilege other than kIOClientPrivilegeAdministrator;
    // kIOReturnBadArgument for a null token or name.
    static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName);

    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
        IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr, void* reference = nullptr);

    // The process closed the connection. The default terminates this client (detaching it from its
    // provider) and answers kIOReturnSuccess.
    virtual IOReturn clientClose();
    // The process went away with the connection open. The default calls clientClose().
    virtual IOReturn clientDied();

    // The task given to initWithTask (null before).
    task_t getOwningTask() const { return m_owningTask; }

    // Sends `payload` to the process that opened this client, on its own (a device's input report, a
    // message about the provider); it arrives on the queue the process chose for the connection
    // (IOConnectSetAsyncCallback). False when no process listens any more. Any kernel thread may call it.
    bool sendAsyncEvent(qsx::Value payload);
    // The bridge's road to the process; null once the connection is closed or the process is gone.
    using AsyncSink = std::function<void(qsx::Value)>;
    void setAsyncSink(AsyncSink sink);

private:
    task_t m_owningTask = nullptr;
    std::mutex m_sinkMutex;
    AsyncSink m_sink;
};
