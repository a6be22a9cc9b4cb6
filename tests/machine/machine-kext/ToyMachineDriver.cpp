// A pass-through driver for the HFS+ machine's end-to-end tests, loaded by the machine's kernel from the
// description's "Kexts": it takes every block-storage device (ahead of the stock driver) and counts the
// bytes that pass through it, so a test sees that the volume's reads and writes go through the chain.
// Its user client tells the caller's uid, the counts, how many clients died, and, asked to, brings the
// kernel down as a faulty driver would.
#include "platform/kernel/iokit/IOBlockStorageDriver.h"
#include "platform/kernel/iokit/IOMemoryDescriptor.h"
#include "platform/kernel/userclient/IOUserClient.h"

#include <atomic>
#include <iterator>

namespace {
std::atomic<std::uint64_t> gBytesRead { 0 };
std::atomic<std::uint64_t> gBytesWritten { 0 };
std::atomic<std::uint64_t> gClientsDied { 0 };
} // namespace

class ToyPassThroughDriver : public IOBlockStorageDriver {
    OSDeclareDefaultStructors(ToyPassThroughDriver);

public:
    bool start(IOService* provider) override
    {
        if (!IOBlockStorageDriver::start(provider))
            return false;
        setProperty("IOUserClientClass", "ToyMachineUserClient");
        registerService();
        return true;
    }
    void read(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override
    {
        gBytesRead += buffer ? buffer->getLength() : 0;
        IOBlockStorageDriver::read(client, byteStart, buffer, attributes, completion);
    }
    void write(IOService* client, UInt64 byteStart, IOMemoryDescriptor* buffer, IOStorageAttributes* attributes,
        IOStorageCompletion* completion) override
    {
        gBytesWritten += buffer ? buffer->getLength() : 0;
        IOBlockStorageDriver::write(client, byteStart, buffer, attributes, completion);
    }
};
OSDefineMetaClassAndStructors(ToyPassThroughDriver, IOBlockStorageDriver);

class ToyMachineUserClient : public IOUserClient {
    OSDeclareDefaultStructors(ToyMachineUserClient);

public:
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        if (selector < std::size(sMethods)) {
            dispatch = &sMethods[selector];
            target = this;
        }
        return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
    }
    IOReturn clientDied() override
    {
        ++gClientsDied;
        return IOUserClient::clientDied();
    }

private:
    static IOReturn callerUid(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        a->scalarOutput[0] = static_cast<ToyMachineUserClient*>(target)->getOwningTask()->euid;
        return kIOReturnSuccess;
    }
    static IOReturn counts(OSObject*, void*, IOExternalMethodArguments* a)
    {
        a->scalarOutput[0] = gBytesRead;
        a->scalarOutput[1] = gBytesWritten;
        a->scalarOutput[2] = gClientsDied;
        return kIOReturnSuccess;
    }
    static IOReturn crash(OSObject*, void*, IOExternalMethodArguments*) { __builtin_trap(); }

    static IOExternalMethodDispatch sMethods[3];
};
OSDefineMetaClassAndStructors(ToyMachineUserClient, IOUserClient);

IOExternalMethodDispatch ToyMachineUserClient::sMethods[3] = {
    { &ToyMachineUserClient::callerUid, 0, 0, 1, 0 },
    { &ToyMachineUserClient::counts, 0, 0, 3, 0 },
    { &ToyMachineUserClient::crash, 0, 0, 0, 0 },
};
