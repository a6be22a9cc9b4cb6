/*
 * Boots a simulated kernel with one published service and a bridge listening on a socket, so that
 * tests can drive user clients from real connections. Opening the service creates a
 * BridgeTestUserClient, whose methods exercise structures, scalars, privileges and async events,
 * and which logs its init, close and died steps. That log is global to the process and guarded by
 * a mutex, since user clients run on the bridge's threads while the test reads it. Construction
 * goes kernel, service, bridge; teardown stops the bridge first.
 */
#include "platform/kernel/userclient/tests/TestKernel.h"

#include "platform/kernel/iokit/SimKernel.h"
#include "platform/kernel/libkern/KernelClock.h"
#include "platform/kernel/libkern/ValueConversion.h"
#include "platform/kernel/userclient/IOUserClient.h"
#include "platform/kernel/userclient/UserClientBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::mutex gEventsMutex;
std::vector<qsx::testing::UserClientEvent> gEvents;
// Starts at 1, so a serial of 0 means initWithTask has not succeeded. Unlike the event log it is
// not reset by a new TestKernel, so serials keep rising across tests.
std::atomic<std::uint64_t> gNextSerial { 1 };

// An event without an owning task is logged with pid -1, which keeps it apart from those of real
// processes.
void record(const char* kind, task_t owner, std::uint64_t serial)
{
    std::lock_guard lock(gEventsMutex);
    gEvents.push_back({ kind, owner ? owner->pid : -1, serial });
}

} // namespace

class BridgeTestService : public IOService {
    OSDeclareDefaultStructors(BridgeTestService);
};
OSDefineMetaClassAndStructors(BridgeTestService, IOService);

class BridgeTestUserClient : public IOUserClient {
    OSDeclareDefaultStructors(BridgeTestUserClient);

public:
    // The base class goes first; if it refuses, no serial is used up and no "init" event appears.
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override
    {
        if (!IOUserClient::initWithTask(owningTask, securityToken, type, properties))
            return false;
        // Kept as the raw pointer received, for the later privilege check in rootOnly.
        m_token = securityToken;
        m_serial = gNextSerial++;
        record("init", owningTask, m_serial);
        return true;
    }

    // A selector within the table picks its row and makes this object the target, which the static
    // handlers cast back. Any other selector reaches the base class with the arguments unchanged.
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        if (selector < std::size(sMethods)) {
            dispatch = &sMethods[selector];
            target = this;
        }
        return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
    }

    IOReturn clientClose() override
    {
        record("close", getOwningTask(), m_serial);
        return IOUserClient::clientClose();
    }

    IOReturn clientDied() override
    {
        record("died", getOwningTask(), m_serial);
        return IOUserClient::clientDied();
    }

private:
    // Returns the 16 bytes in reverse, out[0] being in[15], so a test can tell a real answer from
    // its own input handed back. The fixed loop relies on row 0 of sMethods setting both sizes to
    // 16.
    static IOReturn exactStruct(OSObject*, void*, IOExternalMethodArguments* a)
    {
        auto* in = static_cast<const std::uint8_t*>(a->structureInput);
        auto* out = static_cast<std::uint8_t*>(a->structureOutput);
        for (int i = 0; i < 16; ++i)
            out[i] = in[15 - i];
        return kIOReturnSuccess;
    }
    // Both sizes vary here, so the handler compares them itself. structureOutputSize is the
    // capacity on entry and the length written on return: 5 bytes in with room for 4096 leaves it
    // at 5.
    static IOReturn echoStruct(OSObject*, void*, IOExternalMethodArguments* a)
    {
        if (a->structureInputSize > a->structureOutputSize)
            return kIOReturnNoSpace;
        // An empty input may come with a null pointer, which must not be passed to memcpy even for
        // zero bytes.
        if (a->structureInputSize)
            std::memcpy(a->structureOutput, a->structureInput, a->structureInputSize);
        a->structureOutputSize = a->structureInputSize;
        return kIOReturnSuccess;
    }
    static IOReturn callerUid(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        a->scalarOutput[0] = static_cast<BridgeTestUserClient*>(target)->getOwningTask()->euid;
        return kIOReturnSuccess;
    }
    // The privilege check precedes any output, so a refused caller gets only the status. An
    // allowed one gets its scalar plus one: 41 gives 42.
    static IOReturn rootOnly(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        const IOReturn privilege = clientHasPrivilege(static_cast<BridgeTestUserClient*>(target)->m_token, kIOClientPrivilegeAdministrator);
        if (privilege != kIOReturnSuccess)
            return privilege;
        a->scalarOutput[0] = a->scalarInput[0] + 1;
        return kIOReturnSuccess;
    }
    static IOReturn clientSerial(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        a->scalarOutput[0] = static_cast<BridgeTestUserClient*>(target)->m_serial;
        return kIOReturnSuccess;
    }

    static IOReturn sendAsync(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        // The bytes are copied into a Data of their own, so the event does not depend on the
        // call's input buffer.
        const auto* bytes = static_cast<const std::uint8_t*>(a->structureInput);
        const bool sent = static_cast<BridgeTestUserClient*>(target)->sendAsyncEvent(
            qsx::Value(qsx::Data(bytes, bytes + a->structureInputSize)));
        return sent ? kIOReturnSuccess : kIOReturnNotAttached;
    }

    static IOExternalMethodDispatch sMethods[6];
    void* m_token = nullptr;
    std::uint64_t m_serial = 0;
};
OSDefineMetaClassAndStructors(BridgeTestUserClient, IOUserClient);

// The row's position is the selector. After the handler come the scalar input count, structure
// input size, scalar output count and structure output size; handlers index their arguments on the
// strength of these numbers, so change both together.
IOExternalMethodDispatch BridgeTestUserClient::sMethods[6] = {
    { &BridgeTestUserClient::exactStruct, 0, 16, 0, 16 },
    { &BridgeTestUserClient::echoStruct, 0, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize },
    { &BridgeTestUserClient::callerUid, 0, 0, 1, 0 },
    { &BridgeTestUserClient::rootOnly, 1, 0, 1, 0 },
    { &BridgeTestUserClient::clientSerial, 0, 0, 1, 0 },
    { &BridgeTestUserClient::sendAsync, 0, kIOUCVariableStructureSize, 0, 0 },
};

namespace qsx::testing {

// Members are destroyed in reverse order, so the clock, declared first, exists before the kernel
// boots and outlives it.
struct TestKernel::State {
    // Kernel time is virtual, as in every kernel unit test: the bridge must not hold it up.
    kernel::KernelTestClock clock;
    std::unique_ptr<kernel::SimKernel> kernel;
    std::unique_ptr<kernel::UserClientBridge> bridge;
    // Holds one reference to each published service, given up in the destructor.
    std::vector<IOService*> services;
    std::uint64_t serviceID = 0;
};

// A failed boot or listen is reported and leaves the object half built, with ok() false; the
// destructor copes with either stage. Old events are cleared first so that counts start from zero.
TestKernel::TestKernel(const std::string& socketPath)
    : m_state(std::make_unique<State>())
{
    {
        std::lock_guard lock(gEventsMutex);
        gEvents.clear();
    }
    auto booted = kernel::SimKernel::boot({});
    if (!booted) {
        ADD_FAILURE() << "the kernel does not boot: " << booted.error().localizedDescription();
        return;
    }
    m_state->kernel = std::move(*booted);
    // Published before the bridge listens, so the first client to connect already finds it.
    m_state->serviceID = publishService({});
    auto bridge = kernel::UserClientBridge::listen(socketPath);
    if (!bridge) {
        ADD_FAILURE() << "the bridge does not listen: " << bridge.error().localizedDescription();
        return;
    }
    m_state->bridge = std::move(*bridge);
}

// The order matters: stopping the bridge ends the client threads that may still use the services,
// and only then are the references dropped and the kernel shut down.
TestKernel::~TestKernel()
{
    if (m_state->bridge)
        m_state->bridge->stop();
    for (IOService* service : m_state->services)
        service->release();
    if (m_state->kernel)
        m_state->kernel->shutdown();
}

bool TestKernel::ok() const { return m_state->kernel && m_state->bridge; }

std::uint64_t TestKernel::serviceID() const { return m_state->serviceID; }

// Returns the new service's registry entry id, or 0 after reporting a failure. The converted table
// is released once init has run, whether or not it succeeded.
std::uint64_t TestKernel::publishService(const Dictionary& properties)
{
    auto* service = OSTypeAlloc(BridgeTestService);
    OSObject* converted = kernel::fromValue(Value(properties));
    OSDictionary* table = OSDynamicCast(OSDictionary, converted);
    const bool made = service->init(table);
    if (converted)
        converted->release();
    if (!made || !service->attach(IOService::getServiceRoot())) {
        ADD_FAILURE() << "the test service cannot be attached";
        service->release();
        return 0;
    }
    // Set before registerService, because registering announces the service and a client may open
    // it at once; this property names the class to create for an open.
    service->setProperty("IOUserClientClass", "BridgeTestUserClient");
    service->registerService();
    m_state->services.push_back(service);
    return service->getRegistryEntryID();
}

// Stores the value as a 32-bit number; an id that was not published here changes nothing.
void TestKernel::setNumber32(std::uint64_t entryID, const std::string& key, std::uint32_t value)
{
    for (IOService* service : m_state->services)
        if (service->getRegistryEntryID() == entryID)
            service->setProperty(key.c_str(), static_cast<unsigned long long>(value), 32);
}

std::vector<UserClientEvent> TestKernel::events() const
{
    std::lock_guard lock(gEventsMutex);
    return gEvents;
}

// Counts over a copy of the log, so the mutex is not held during the comparison.
std::size_t TestKernel::count(const std::string& kind, int pid) const
{
    auto all = events();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const UserClientEvent& e) { return e.kind == kind && e.pid == pid; }));
}

// Counts instances of the class across the process, so a user client that was closed but is still
// referenced is included.
unsigned TestKernel::liveUserClients() const { return BridgeTestUserClient::metaClass->getInstanceCount(); }

} // namespace qsx::testing
