/*
 * Finds the two driver services, with one Watch for each. arm() either reads a service already
 * present and ends the watch at once, or leaves the notification in place for matched(), which
 * ends it and runs the callback. A service object is released as soon as read() has copied its
 * state, so callers never hold one.
 */
#include "IOKitAgentDriver.h"

#include "hfsplus/Deliverables/Common/Headers/QSXClientLib.h"
#include "hfsplus/legacy-admin-app/core/SystemFunctions.h"

#include "platform/dispatch/Queue.h"

#include <cstring>

namespace qsx::agent {

IOKitAgentDriver::IOKitAgentDriver() = default;

IOKitAgentDriver::~IOKitAgentDriver()
{
    stop(m_master);
    stop(m_dataBlock);
}

DriverService IOKitAgentDriver::read(io_service_t service)
{
    DriverService out;
    out.status = IORegistryEntryCreateCFProperty(service, kQSXStatusProperty);
    out.hasDataBlock = QSXDriverHasPDB(service);
    out.frozen = QSXDriverIsFrozen(service);
    return out;
}

// Clearing both handles lets stop() run again on a watch already stopped, as arm() and the
// destructor may do.
void IOKitAgentDriver::stop(Watch& watch)
{
    if (watch.port)
        IONotificationPortDestroy(watch.port);
    if (watch.iterator)
        IOObjectRelease(watch.iterator);
    watch.port = nullptr;
    watch.iterator = 0;
}

void IOKitAgentDriver::matched(void* refcon, io_iterator_t iterator)
{
    auto* watch = static_cast<Watch*>(refcon);
    const io_object_t service = QSXMatchingNotificationFind(iterator);
    if (!service)
        return;
    const DriverService found = read(service);
    IOObjectRelease(service);
    // The callback is moved out and the watch stopped before the call, so a callback that arms the
    // same watch again does not have its new port torn down.
    Found callback = std::move(watch->found);
    stop(*watch);
    if (callback)
        callback(found);
}

std::optional<DriverService> IOKitAgentDriver::arm(Watch& watch, qsx::Dictionary matching, Found found)
{
    stop(watch);
    watch.port = IONotificationPortCreate(kIOMainPortDefault);
    if (!watch.port)
        return std::nullopt;
    IONotificationPortSetDispatchQueue(watch.port, qsx::dispatch::Queue::main());
    watch.found = std::move(found);
    // The notification keeps &watch as its refcon, so a Watch must stay at its address while
    // armed.
    if (IOServiceAddMatchingNotification(
            watch.port, kIOMatchedNotification, std::move(matching), &matched, &watch, &watch.iterator)
        != KERN_SUCCESS) {
        stop(watch);
        return std::nullopt;
    }
    // Services already present are handed over in the iterator without a call to matched(), so
    // they are looked for here.
    const io_object_t service = QSXMatchingNotificationFind(watch.iterator);
    if (!service)
        return std::nullopt;
    const DriverService now = read(service);
    IOObjectRelease(service);
    stop(watch);
    return now;
}

std::optional<DriverService> IOKitAgentDriver::watchMaster(Found found)
{
    return arm(m_master, QSXCreateMasterServiceMatching(), std::move(found));
}

std::optional<DriverService> IOKitAgentDriver::watchDataBlock(Found found)
{
    return arm(m_dataBlock, QSXCreatePDBServiceMatching(), std::move(found));
}

bool IOKitAgentDriver::rootIsCoreStorage() { return qsx::control::QSXRootIsCoreStorage(); }

// A failed read gives nullopt, and without a schedule planWarning() makes no plan.
std::optional<QSXSchedule> IOKitAgentDriver::readSchedule()
{
    QSXSchedule schedule;
    std::memset(&schedule, 0, sizeof(schedule));
    if (QSXClientScheduleRead(&schedule) != KERN_SUCCESS)
        return std::nullopt;
    return schedule;
}

// When this read fails, planWarning() falls back on the schedules alone.
std::optional<QSXMaintenance> IOKitAgentDriver::readMaintenance()
{
    QSXMaintenance maintenance {};
    if (QSXClientGetMaintenance(&maintenance) != KERN_SUCCESS)
        return std::nullopt;
    return maintenance;
}

} // namespace qsx::agent
