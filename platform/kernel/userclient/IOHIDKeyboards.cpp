/*
 * Simulated keyboards and the two kinds of connection around them: one plugs keyboards in and
 * feeds them reports, the other receives those reports. A call on the controller's connection
 * passes a privilege check and a method table, then IOHIDKeyboardController finds the keyboard by
 * registry entry id, and handleReport fans the bytes out to the device's own connections, which
 * send them on as async events while open. m_keyboards holds one reference per keyboard from
 * attachKeyboard until detachKeyboard or detachAll. m_mutex guards that map and is let go before a
 * device is called.
 */
#include "platform/kernel/userclient/IOHIDKeyboards.h"

#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/userclient/IOUserClient.h"

#include <atomic>
#include <vector>

using namespace qsx;

OSDefineMetaClassAndStructors(IOHIDDevice, IOService);
OSDefineMetaClassAndStructors(IOHIDKeyboardController, IOService);

// One process's connection to a keyboard.
class IOHIDLibUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOHIDLibUserClient);

public:
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        // A selector past the table leaves `dispatch` as it came, null by default, and the base
        // class then answers kIOReturnUnsupported. With two entries, selector 1 reaches
        // closeDevice and selector 2 is refused.
        if (selector < std::size(sMethods)) {
            dispatch = &sMethods[selector];
            target = this;
        }
        return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
    }

    void deliver(const std::uint8_t* bytes, std::size_t size)
    {
        // A report that comes while the connection is closed is dropped, not kept for a later
        // open.
        if (m_open)
            sendAsyncEvent(Dictionary { { "report", Value(Data(bytes, bytes + size)) } });
    }

    // The keyboard is going: its process hears it once, and no report follows.
    void deviceTerminated()
    {
        // Cleared before the message goes out, so that deliver() finds the connection closed from
        // here on. The message itself does not depend on m_open: a connection that never opened
        // the keyboard hears it too.
        m_open = false;
        sendAsyncEvent(
            Dictionary { { "message", Value(static_cast<unsigned long long>(kIOMessageServiceIsTerminated)) } });
    }

private:
    static IOReturn openDevice(OSObject* target, void*, IOExternalMethodArguments*)
    {
        static_cast<IOHIDLibUserClient*>(target)->m_open = true;
        return kIOReturnSuccess;
    }
    static IOReturn closeDevice(OSObject* target, void*, IOExternalMethodArguments*)
    {
        static_cast<IOHIDLibUserClient*>(target)->m_open = false;
        return kIOReturnSuccess;
    }

    static IOExternalMethodDispatch sMethods[2];
    // Atomic because the threads differ: open and close come in on the thread serving this
    // connection, while deliver() runs on the thread of whoever reported the key input.
    std::atomic<bool> m_open { false };
};

OSDefineMetaClassAndStructors(IOHIDLibUserClient, IOUserClient);

// Each row gives the function, then the scalars in, structure bytes in, scalars out and structure
// bytes out. All are zero here, so a call that brings or asks for anything is refused before the
// function runs.
IOExternalMethodDispatch IOHIDLibUserClient::sMethods[2] = {
    { &IOHIDLibUserClient::openDevice, 0, 0, 0, 0 },
    { &IOHIDLibUserClient::closeDevice, 0, 0, 0, 0 },
};

IOHIDDevice* IOHIDDevice::keyboard()
{
    auto* device = OSTypeAlloc(IOHIDDevice);
    if (!device || !device->init()) {
        if (device)
            device->release();
        return nullptr;
    }
    device->setProperty("PrimaryUsagePage", 1ull, 32);
    device->setProperty("PrimaryUsage", 6ull, 32);
    device->setProperty("Product", "Keyboard");
    // The user client is named by its class, so this string must stay equal to the name of the
    // class defined above.
    device->setProperty(kIOUserClientClassKey, "IOHIDLibUserClient");
    return device;
}

namespace {

// The device's connections now, retained.
std::vector<IOHIDLibUserClient*> connectionsOf(IOService* device)
{
    // A retained snapshot lets the callers walk the connections while the device's own client list
    // changes, as it does when a process disconnects in the middle of a report. Whoever calls this
    // must release each client it gets.
    std::vector<IOHIDLibUserClient*> clients;
    if (OSIterator* it = device->getClientIterator()) {
        while (OSObject* object = it->getNextObject())
            if (auto* client = OSDynamicCast(IOHIDLibUserClient, object)) {
                client->retain();
                clients.push_back(client);
            }
        it->release();
    }
    return clients;
}

} // namespace

void IOHIDDevice::handleReport(const std::uint8_t* bytes, std::size_t size)
{
    for (IOHIDLibUserClient* client : connectionsOf(this)) {
        client->deliver(bytes, size);
        client->release();
    }
}

bool IOHIDDevice::terminate(IOOptionBits options)
{
    // A second terminate stops here with false, which keeps the connections from hearing the
    // termination message twice.
    if (isInactive())
        return false;
    // Told before the connections are taken down with the device.
    for (IOHIDLibUserClient* client : connectionsOf(this)) {
        client->deviceTerminated();
        client->release();
    }
    return IOService::terminate(options);
}

// `machine keyboard`'s connection to the controller.
class IOHIDKeyboardControllerUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOHIDKeyboardControllerUserClient);

public:
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override
    {
        if (!IOUserClient::initWithTask(owningTask, securityToken, type, properties))
            return false;
        // Kept because the privilege is checked at each call and not when the connection is
        // opened: any process may open the controller, but only root gets a method to run.
        m_token = securityToken;
        return true;
    }

    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        // Checked ahead of the selector, so a process without the privilege gets the same refusal
        // for a method that exists and for one that does not.
        if (const IOReturn privilege = clientHasPrivilege(m_token, kIOClientPrivilegeAdministrator);
            privilege != kIOReturnSuccess)
            return privilege;
        if (selector < std::size(sMethods)) {
            dispatch = &sMethods[selector];
            target = this;
        }
        return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
    }

private:
    static IOHIDKeyboardController* controllerOf(OSObject* target)
    {
        // The cast gives null when the client has no provider any more or has one of another
        // class; the methods below then answer kIOReturnNotAttached.
        return OSDynamicCast(
            IOHIDKeyboardController, static_cast<IOHIDKeyboardControllerUserClient*>(target)->getProvider());
    }
    static IOReturn attach(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        IOHIDKeyboardController* controller = controllerOf(target);
        if (!controller)
            return kIOReturnNotAttached;
        const std::uint64_t id = controller->attachKeyboard();
        if (!id)
            return kIOReturnError;
        // The table demands exactly one scalar output for this method, so there is room for the
        // id.
        a->scalarOutput[0] = id;
        return kIOReturnSuccess;
    }
    static IOReturn report(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        IOHIDKeyboardController* controller = controllerOf(target);
        if (!controller)
            return kIOReturnNotAttached;
        // The table leaves the structure size of this method open, so the range is enforced here:
        // 1 and 256 bytes pass, 0 and 257 do not.
        if (a->structureInputSize == 0 || a->structureInputSize > kIOHIDMaxReportSize)
            return kIOReturnBadArgument;
        return controller->report(
            a->scalarInput[0], static_cast<const std::uint8_t*>(a->structureInput), a->structureInputSize);
    }
    static IOReturn detach(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        IOHIDKeyboardController* controller = controllerOf(target);
        return controller ? controller->detachKeyboard(a->scalarInput[0]) : kIOReturnNotAttached;
    }

    static IOExternalMethodDispatch sMethods[3];
    void* m_token = nullptr;
};

OSDefineMetaClassAndStructors(IOHIDKeyboardControllerUserClient, IOUserClient);

IOExternalMethodDispatch IOHIDKeyboardControllerUserClient::sMethods[3] = {
    { &IOHIDKeyboardControllerUserClient::attach, 0, 0, 1, 0 },
    { &IOHIDKeyboardControllerUserClient::report, 1, kIOUCVariableStructureSize, 0, 0 },
    { &IOHIDKeyboardControllerUserClient::detach, 1, 0, 0, 0 },
};

IOHIDKeyboardController* IOHIDKeyboardController::controller()
{
    auto* controller = OSTypeAlloc(IOHIDKeyboardController);
    if (!controller || !controller->init()) {
        if (controller)
            controller->release();
        return nullptr;
    }
    controller->setProperty(kIOUserClientClassKey, "IOHIDKeyboardControllerUserClient");
    return controller;
}

std::uint64_t IOHIDKeyboardController::attachKeyboard()
{
    IOHIDDevice* keyboard = IOHIDDevice::keyboard();
    if (!keyboard)
        return 0;
    if (!keyboard->attach(this)) {
        keyboard->release();
        return 0;
    }
    // No retain here: the reference made with the keyboard moves into the map, and whoever takes
    // the entry out of the map must release it.
    const std::uint64_t id = keyboard->getRegistryEntryID();
    {
        std::lock_guard lock(m_mutex);
        m_keyboards[id] = keyboard;
    }
    // Published last, so a program that finds the keyboard by matching finds one that report() and
    // detachKeyboard() already know by its id.
    keyboard->registerService();
    return id;
}

IOReturn IOHIDKeyboardController::report(std::uint64_t id, const std::uint8_t* bytes, std::size_t size)
{
    IOHIDDevice* keyboard = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_keyboards.find(id);
        if (it == m_keyboards.end())
            return kIOReturnNotFound;
        keyboard = it->second;
        // Retained under the lock, so a detach on another thread cannot free the keyboard while
        // the report is being handed out without the lock.
        keyboard->retain();
    }
    keyboard->handleReport(bytes, size);
    keyboard->release();
    return kIOReturnSuccess;
}

IOReturn IOHIDKeyboardController::detachKeyboard(std::uint64_t id)
{
    IOHIDDevice* keyboard = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_keyboards.find(id);
        if (it == m_keyboards.end())
            return kIOReturnNotFound;
        keyboard = it->second;
        // Erasing does not release: the map's reference passes to this call and is dropped after
        // terminate(). Of two detaches of the same id, one takes the entry and the other gets
        // kIOReturnNotFound.
        m_keyboards.erase(it);
    }
    keyboard->terminate();
    keyboard->release();
    return kIOReturnSuccess;
}

void IOHIDKeyboardController::detachAll()
{
    std::map<std::uint64_t, IOHIDDevice*> keyboards;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the map in one step. From then on the old ids answer kIOReturnNotFound,
        // and a second detachAll() has nothing to do.
        keyboards.swap(m_keyboards);
    }
    for (auto& [id, keyboard] : keyboards) {
        keyboard->terminate();
        keyboard->release();
    }
}
