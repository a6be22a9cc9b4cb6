/*
 * The base behaviour of a connection's kernel object: it records its task, checks each call
 * against a dispatch entry before running the method, and carries events back to the process
 * through a replaceable sink. startUserClient brings a fresh object into service in the order
 * init, attach, start, and is registered with the service layer when the library loads.
 * m_sinkMutex ties sending to closing: the sink cannot be replaced while a send is running.
 */
#include "platform/kernel/userclient/IOUserClient.h"

#include <cstring>

OSDefineMetaClassAndAbstractStructors(IOUserClient, IOService);

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties)
{
    (void)securityToken;
    (void)type;
    if (!owningTask)
        return false;
    if (!IOService::init(properties))
        return false;
    m_owningTask = owningTask;
    return true;
}

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type)
{
    // Goes through the virtual four-argument form, so a subclass that overrides that one also sees
    // connections made without properties.
    return initWithTask(owningTask, securityToken, type, nullptr);
}

IOReturn IOUserClient::clientHasPrivilege(void* securityToken, const char* privilegeName)
{
    if (!securityToken || !privilegeName)
        return kIOReturnBadArgument;
    if (std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) != 0)
        return kIOReturnUnsupported;
    // The token is cast unchecked, so it must point to a task. The effective uid decides, not the
    // real one.
    const task* caller = static_cast<const task*>(securityToken);
    return caller->euid == 0 ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

IOReturn IOUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
    OSObject* target, void* reference)
{
    (void)selector;
    if (!arguments)
        return kIOReturnBadArgument;
    if (!dispatch || !dispatch->function)
        return kIOReturnUnsupported;
    // Exact counts let a method index its scalars without checking: an entry declaring 1 scalar
    // input refuses a call with 0 and one with 2.
    if (arguments->scalarInputCount != dispatch->checkScalarInputCount
        || arguments->scalarOutputCount != dispatch->checkScalarOutputCount)
        return kIOReturnBadArgument;
    if (dispatch->checkStructureInputSize != kIOUCVariableStructureSize
        && arguments->structureInputSize != dispatch->checkStructureInputSize)
        return kIOReturnBadArgument;
    if (dispatch->checkStructureOutputSize != kIOUCVariableStructureSize
        && arguments->structureOutputSize != dispatch->checkStructureOutputSize)
        return kIOReturnBadArgument;
    return dispatch->function(target ? target : this, reference, arguments);
}

IOReturn IOUserClient::clientClose()
{
    terminate();
    return kIOReturnSuccess;
}

IOReturn IOUserClient::clientDied() { return clientClose(); }

bool IOUserClient::sendAsyncEvent(qsx::Value payload)
{
    // Held while the sink runs, so that a connection closing waits for a send in progress.
    std::lock_guard lock(m_sinkMutex);
    if (!m_sink)
        return false;
    m_sink(std::move(payload));
    return true;
}

void IOUserClient::setAsyncSink(AsyncSink sink)
{
    // Once this returns, the previous sink is neither running nor going to be called, so what it
    // captured may be freed. The mutex is not recursive: a sink must not send on or reset its own
    // client.
    std::lock_guard lock(m_sinkMutex);
    m_sink = std::move(sink);
}

namespace {

// What IOService::newUserClient cannot do without knowing this class: the object it made from
// "IOUserClientClass" becomes a user client of `provider`.
IOReturn startUserClient(IOService* provider, OSObject* object, task_t owningTask, void* securityID, UInt32 type,
    OSDictionary* properties, IOUserClient** handler)
{
    IOUserClient* client = OSDynamicCast(IOUserClient, object);
    if (!client)
        return kIOReturnUnsupported;
    if (!client->initWithTask(owningTask, securityID, type, properties))
        return kIOReturnError;
    if (!client->attach(provider))
        return kIOReturnError;
    // A client that refuses to start is detached again, so the provider does not keep a connection
    // nobody holds. `handler` is written on success only.
    if (!client->start(provider)) {
        client->detach(provider);
        return kIOReturnError;
    }
    // The caller's reference; newUserClient drops the one it made the object with.
    client->retain();
    *handler = client;
    return kIOReturnSuccess;
}

// Installed when this library is loaded, before any user client can be asked for.
const bool gStarterInstalled = [] {
    qsx::kernel::setUserClientStarter(&startUserClient);
    return true;
}();

} // namespace
