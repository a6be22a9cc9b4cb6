/*
 * Publishes the disk images to user programs as a service and carries out their requests. A call
 * enters through externalMethod, which picks a handler from a table by selector. The handler has
 * admit check the caller and flags, parses the structure input with the HDIXProtocol functions,
 * calls DiskImages, and either packs the answer into the caller's buffer or translates the error
 * to an IOReturn. The controller only lends its DiskImages pointer, which each connection looks up
 * again through its provider on every call.
 */
#include "platform/kerneld/IOHDIXController.h"

#include "platform/core/Errors.h"
#include "platform/kernel/iokit/IOMatching.h"
#include "platform/kernel/userclient/IOUserClient.h"
#include "platform/kerneld/DiskImages.h"
#include "platform/kerneld/HDIXProtocol.h"

#include <cstring>

using namespace qsx;

OSDefineMetaClassAndStructors(IOHDIXController, IOService);

// The caller gets the one reference made here and must release it; a failed init drops that
// reference and gives null.
IOHDIXController* IOHDIXController::withImages(kerneld::DiskImages* images)
{
    auto* controller = OSTypeAlloc(IOHDIXController);
    if (!controller || !controller->init()) {
        if (controller)
            controller->release();
        return nullptr;
    }
    controller->m_images = images;
    // Opening the service creates the user client by this class name, so it must match the class
    // defined below.
    controller->setProperty(kIOUserClientClassKey, hdix::kUserClientClass);
    return controller;
}

// One connection of a user program to the controller.
class IOHDIXUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOHDIXUserClient);

public:
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties) override
    {
        if (!IOUserClient::initWithTask(owningTask, securityToken, type, properties))
            return false;
        // Kept for the connection's life, because admit checks the privilege on every call and not
        // just at opening.
        m_token = securityToken;
        return true;
    }

    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments, IOExternalMethodDispatch* dispatch,
        OSObject* target, void* reference) override
    {
        // A selector outside the table goes to the base class with the arguments as they came. For
        // a known one, the base class checks the argument counts against the table entry before it
        // calls the handler with this object as target.
        if (selector < std::size(sMethods)) {
            dispatch = &sMethods[selector];
            target = this;
        }
        return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
    }

private:
    static IOReturn statusOf(const ErrorObject& error)
    {
        // Codes mean errno values only in the POSIX domain; the same number from another domain
        // must not be read as one.
        if (error.domain != kPOSIXErrorDomain)
            return kIOReturnError;
        switch (static_cast<DarwinErrno>(error.code)) {
        case DarwinErrno::kENOENT:
            return kIOReturnNotFound;
        case DarwinErrno::kEBUSY:
            return kIOReturnBusy;
        case DarwinErrno::kEINVAL:
        case DarwinErrno::kENAMETOOLONG:
        case DarwinErrno::kENOTDIR:
        case DarwinErrno::kEISDIR:
            return kIOReturnBadArgument;
        case DarwinErrno::kENOTSUP:
            return kIOReturnUnsupported;
        case DarwinErrno::kETIMEDOUT:
            return kIOReturnTimeout;
        case DarwinErrno::kEACCES:
        case DarwinErrno::kEPERM:
            return kIOReturnNotPermitted;
        default:
            return kIOReturnError;
        }
    }

    kerneld::DiskImages* images() const
    {
        auto* controller = OSDynamicCast(IOHDIXController, getProvider());
        return controller ? controller->images() : nullptr;
    }

    // The caller's privilege, the flags and the structure's text, checked alike for both methods.
    IOReturn admit(IOExternalMethodArguments* a, std::uint64_t allowedFlags, kerneld::DiskImages** images)
    {
        // The privilege comes first, so an unprivileged caller learns nothing about flags, paths
        // or attachments. Reading scalarInput[0] afterwards relies on the table's demand for
        // exactly one scalar.
        if (const IOReturn privilege = clientHasPrivilege(m_token, kIOClientPrivilegeAdministrator); privilege != kIOReturnSuccess)
            return privilege;
        // Unknown bits are refused, not ignored: attach allows bits 0 to 2 (mask 7), so flags of 8
        // fail, and detach allows only bit 0.
        if ((a->scalarInput[0] & ~allowedFlags) != 0)
            return kIOReturnBadArgument;
        *images = this->images();
        return *images ? kIOReturnSuccess : kIOReturnNotAttached;
    }

    static IOReturn reply(IOExternalMethodArguments* a, const std::string& bytes)
    {
        // structureOutputSize is the buffer's capacity on entry and the reply's length on return.
        // A reply that does not fit is refused whole, never cut short.
        if (bytes.size() > a->structureOutputSize)
            return kIOReturnNoSpace;
        std::memcpy(a->structureOutput, bytes.data(), bytes.size());
        a->structureOutputSize = static_cast<uint32_t>(bytes.size());
        return kIOReturnSuccess;
    }

    static std::span<const std::uint8_t> input(const IOExternalMethodArguments* a)
    {
        return { static_cast<const std::uint8_t*>(a->structureInput), a->structureInputSize };
    }

    static IOReturn attach(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        kerneld::DiskImages* images = nullptr;
        if (const IOReturn admitted = static_cast<IOHDIXUserClient*>(target)->admit(a, hdix::kHDIXAttachFlags, &images);
            admitted != kIOReturnSuccess)
            return admitted;
        auto path = hdix::canonicalMachinePath(input(a));
        if (!path)
            return kIOReturnBadArgument;
        auto attached = images->attach(*path, a->scalarInput[0]);
        if (!attached)
            return statusOf(attached.error());
        return reply(a, hdix::encodeAttachReply(*attached));
    }

    static IOReturn detach(OSObject* target, void*, IOExternalMethodArguments* a)
    {
        kerneld::DiskImages* images = nullptr;
        if (const IOReturn admitted = static_cast<IOHDIXUserClient*>(target)->admit(a, hdix::kHDIXDetachForce, &images);
            admitted != kIOReturnSuccess)
            return admitted;
        const auto bytes = input(a);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The disk name is tried first, since "/dev/disk1" would also pass as a path.
        // "/dev/disk1s1" is no whole disk, so it goes on as a mount point.
        std::optional<std::string> name = hdix::wholeDiskName(text);
        if (!name)
            name = hdix::canonicalMachinePath(bytes);
        if (!name)
            return kIOReturnBadArgument;
        auto detached = images->detach(*name, a->scalarInput[0] & hdix::kHDIXDetachForce);
        if (!detached)
            return statusOf(detached.error());
        return reply(a, *detached);
    }

    static IOExternalMethodDispatch sMethods[2];
    void* m_token = nullptr;
};

OSDefineMetaClassAndStructors(IOHDIXUserClient, IOUserClient);

// The index is the selector, so the order must follow kHDIXAttach (0) and kHDIXDetach (1).
// Structure sizes are variable, which leaves length checks to the handlers.
IOExternalMethodDispatch IOHDIXUserClient::sMethods[2] = {
    { &IOHDIXUserClient::attach, 1, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize },
    { &IOHDIXUserClient::detach, 1, kIOUCVariableStructureSize, 0, kIOUCVariableStructureSize },
};
