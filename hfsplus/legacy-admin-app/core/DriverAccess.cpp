/*
 * Asks the driver and the registry on the application's behalf, in two ways. One class forwards
 * calls to the client library or looks the master service up afresh, reads what is wanted and
 * releases it, keeping no state between calls. The other waits for the service: start() registers
 * a matching notification on the main queue, and both a service already present and one that
 * appears later end in deliver(), which closes the watch and then runs the callback.
 */
#include "hfsplus/legacy-admin-app/core/DriverAccess.h"

#include "QSXClientLib.h"

#include "platform/dispatch/Queue.h"

namespace qsx::control {

namespace {

// The caller keeps its reference to the service and has to release it; nothing is released here.
MasterServiceProperties propertiesOf(io_service_t service)
{
    MasterServiceProperties properties;
    properties.cloud = IORegistryEntryCreateCFProperty(service, kQSXCloudProperty);
    properties.pbd = IORegistryEntryCreateCFProperty(service, kQSXPbdProperty);
    properties.firstRun = IORegistryEntryCreateCFProperty(service, kQSXFirstRunProperty);
    return properties;
}

class ClientLibraryDriverAccess final : public DriverAccess {
public:
    std::optional<MasterServiceProperties> masterService() override
    {
        io_service_t service = QSXFindMasterService();
        if (service == 0)
            return std::nullopt;
        MasterServiceProperties properties = propertiesOf(service);
        IOObjectRelease(service);
        return properties;
    }

    std::optional<bool> masterIsFrozen() override
    {
        io_service_t service = QSXFindMasterService();
        if (service == 0)
            return std::nullopt;
        const bool frozen = QSXDriverIsFrozen(service);
        IOObjectRelease(service);
        return frozen;
    }

    int authenticate(const std::string& user, const std::string& password, bool* isAdmin) override
    {
        return QSXClientAuthenticate(user.c_str(), password.c_str(), isAdmin);
    }

    int readData(QSXData* data) override { return QSXClientPDBRead(data); }

    int writeData(const std::string& user, const std::string& password, const QSXDataObject& object) override
    {
        return object.writeToDriver(user.c_str(), password.c_str());
    }

    int isPolicyInUse(bool* flag) override { return QSXClientIsPolicyInUse(flag); }
    int isPolicyEnforced(bool* flag) override { return QSXClientIsPolicyEnforced(flag); }
};

class RegistryMasterServiceWatch final : public MasterServiceWatch {
public:
    // The notification holds a raw pointer to this object, so it has to be gone before the object
    // is.
    ~RegistryMasterServiceWatch() override { stop(); }

    bool start(std::function<void(MasterServiceProperties)> found, int* error) override
    {
        // A second start() replaces the first: the old port and iterator are released before their
        // members are overwritten.
        stop();
        m_found = std::move(found);
        m_port = IONotificationPortCreate(kIOMainPortDefault);
        IONotificationPortSetDispatchQueue(m_port, dispatch::Queue::main());
        const kern_return_t kr = IOServiceAddMatchingNotification(m_port, kIOMatchedNotification,
            QSXCreateMasterServiceMatching(), &RegistryMasterServiceWatch::matched, this, &m_iterator);
        // After a failure the port and the callback stay held until the next stop(), start() or
        // destruction.
        if (kr != KERN_SUCCESS) {
            if (error)
                *error = kr;
            return false;
        }
        // The services present now are in the iterator already; draining it arms the notification.
        io_object_t service = QSXMatchingNotificationFind(m_iterator);
        // In this case `found` runs inside start(), before it returns true, so a caller must have
        // its own state ready beforehand.
        if (service != 0)
            deliver(service);
        return true;
    }

    void stop() override
    {
        if (m_port) {
            IONotificationPortDestroy(m_port);
            m_port = nullptr;
        }
        if (m_iterator) {
            IOObjectRelease(m_iterator);
            m_iterator = 0;
        }
        m_found = nullptr;
    }

private:
    static void matched(void* refCon, io_iterator_t iterator)
    {
        auto* self = static_cast<RegistryMasterServiceWatch*>(refCon);
        io_object_t service = QSXMatchingNotificationFind(iterator);
        if (service != 0)
            self->deliver(service);
    }

    void deliver(io_object_t service)
    {
        MasterServiceProperties properties = propertiesOf(service);
        IOObjectRelease(service);
        // The order matters: stop() clears m_found, so the callback is moved out first, and the
        // registration is closed before it runs, which keeps it to one run. No member is touched
        // afterwards, so the callback may start the watch again.
        auto found = std::move(m_found);
        stop();
        if (found)
            found(std::move(properties));
    }

    IONotificationPortRef m_port = nullptr;
    io_iterator_t m_iterator = 0;
    std::function<void(MasterServiceProperties)> m_found;
};

} // namespace

std::shared_ptr<DriverAccess> makeClientLibraryDriverAccess() { return std::make_shared<ClientLibraryDriverAccess>(); }

std::unique_ptr<MasterServiceWatch> makeRegistryMasterServiceWatch()
{
    return std::make_unique<RegistryMasterServiceWatch>();
}

} // namespace qsx::control
