// The connection: open, close, the method table and authentication.
#include "QSXClient.h"
#include "QSXDriver.h"

// The life of a connection and its method calls are handed to IOUserClient, whose results go back
// unchanged, while openUserClient() and closeUserClient() answer kIOReturnUnsupported.
OSDefineMetaClassAndStructors(com_tessaril_driver_QSXClient, IOUserClient);

// The size is tied to kQSXNumberOfMethods, and the empty initialiser zeroes every entry, function
// pointers included.
IOExternalMethodDispatch com_tessaril_driver_QSXClient::sMethods[kQSXNumberOfMethods] = {};

bool com_tessaril_driver_QSXClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type)
{
    return IOUserClient::initWithTask(owningTask, securityToken, type);
}
bool com_tessaril_driver_QSXClient::start(IOService* provider) { return IOUserClient::start(provider); }
IOReturn com_tessaril_driver_QSXClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
    IOExternalMethodDispatch* dispatch, OSObject* target, void* reference)
{
    // Selector, dispatch and target go on exactly as received, so checking the arguments is left
    // to the base class.
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}
IOReturn com_tessaril_driver_QSXClient::clientClose() { return IOUserClient::clientClose(); }
IOReturn com_tessaril_driver_QSXClient::clientDied() { return IOUserClient::clientDied(); }
IOReturn com_tessaril_driver_QSXClient::openUserClient() { return kIOReturnUnsupported; }
IOReturn com_tessaril_driver_QSXClient::closeUserClient() { return kIOReturnUnsupported; }
