// Power notifications and the daemon's one scheduled wake event.
#include "apfs/daemon/QuiescorDaemon.h"

#include "platform/core/Clock.h"

namespace qsx::quiescord {

namespace {

// The name events are scheduled under and the one firstOwnEvent compares with. If it changes,
// events already scheduled under the former name are no longer found or cancelled.
constexpr const char* kWakeOwner = "com.tessaril.quiescord";

// Holds what a cancel has to hand back: IOKit picks out the event by its time, owner and type, not
// by a handle.
struct PowerEvent {
    Date time;
    std::string owner;
    std::string type;
};

std::optional<PowerEvent> eventOf(const Value& v)
{
    const Value* time = v.find(power::kIOPMPowerEventTimeKey);
    const Value* owner = v.find(power::kIOPMPowerEventAppNameKey);
    const Value* type = v.find(power::kIOPMPowerEventTypeKey);
    // Without a date or an owner an entry can be neither matched nor cancelled, so it is skipped.
    // A missing type is let through, so that an event of the daemon's own can still be found.
    if (!time || !time->date() || !owner || !owner->string())
        return std::nullopt;
    return PowerEvent { *time->date(), *owner->string(), type && type->string() ? *type->string() : std::string() };
}

std::string dateText(Date d) { return Value(d).description(); }

void cancelEvent(const PowerEvent& event)
{
    power::IOReturn r = power::IOPMCancelScheduledPowerEvent(event.time, event.owner, event.type);
    if (r == power::kIOReturnSuccess)
        QuiescorDaemon::maintenanceLog().debug("Cancelled IOPMAutoWake event scheduled for %{public}@", dateText(event.time));
    else
        QuiescorDaemon::maintenanceLog().error("Failed to cancel IOPMAutoWake event scheduled for %{public}@: 0x08%X", dateText(event.time),
            static_cast<std::uint32_t>(r));
}

// The first event of the daemon's in list order; nothing when the list cannot be had or holds none. The
// daemon owns one event: a further one of its own is left as it is, neither examined nor cancelled.
std::optional<PowerEvent> firstOwnEvent()
{
    auto list = power::IOPMCopyScheduledPowerEvents();
    if (!list)
        return std::nullopt;
    for (const auto& v : *list)
        if (auto e = eventOf(v); e && e->owner == kWakeOwner)
            return e;
    return std::nullopt;
}

} // namespace

void QuiescorDaemon::setupSystemPowerNotification()
{
    power::IONotificationPortRef port = nullptr;
    power::io_object_t notifier = 0;
    power::io_connect_t root = power::IORegisterForSystemPower(this, &port, &QuiescorDaemon::powerCallback, &notifier);
    // Stored because powerCallback answers the sleep messages through this connection.
    m_powerRootDomain = root;
    if (root == 0 || port == nullptr) {
        startupLog().error("Registration for system power failed");
        return;
    }
    m_powerPort = port;
    m_powerNotifier = notifier;
    // The callback is delivered on the main queue, which is why the sleep and wake handlers pass
    // their work on to the preferences queue.
    power::IONotificationPortSetDispatchQueue(port, dispatch::Queue::main());
}

void QuiescorDaemon::powerCallback(void* refcon, power::io_service_t, power::natural_t messageType, void* messageArgument)
{
    auto* daemon = static_cast<QuiescorDaemon*>(refcon);
    auto notificationID = reinterpret_cast<std::intptr_t>(messageArgument);
    switch (messageType) {
    // Sleep is held up until each registered client answers or a timeout passes, so both sleep
    // messages are acknowledged with the ID that came with them.
    case power::kIOMessageCanSystemSleep:
        power::IOAllowPowerChange(daemon->powerRootDomain(), notificationID);
        break;
    case power::kIOMessageSystemWillSleep:
        power::IOAllowPowerChange(daemon->powerRootDomain(), notificationID);
        maintenanceLog().debug("System will sleep");
        daemon->daemonWillSleep();
        break;
    case power::kIOMessageSystemHasPoweredOn:
        maintenanceLog().debug("System did wake");
        daemon->daemonDidWake();
        break;
    default:
        break;
    }
}

void QuiescorDaemon::daemonWillSleep()
{
    prefsQueue().async([this] { stopMaintenanceTimer(); });
}

void QuiescorDaemon::daemonDidWake()
{
    prefsQueue().async([this] {
        auto start = maintenanceStart();
        if (!start || !maintenanceSchedule())
            return;
        // Seconds until the start, negative once it has passed. A start missed by up to two
        // minutes still counts: waking 90 s late gives -90 and the timer is started again, while
        // 300 s late gives -300 and scheduleMaintenancePeriod is called instead.
        double interval = start->seconds - currentClock().now().seconds;
        if (interval >= -120.0)
            startMaintenanceTimer();
        else
            scheduleMaintenancePeriod();
    });
}

void QuiescorDaemon::scheduleAutoWake(Date date)
{
    // An event that already has this time and type is kept as it is. Another one is cancelled
    // before the new one is scheduled, so that the daemon's events do not pile up; a failed cancel
    // is only logged and does not stop the scheduling.
    if (auto own = firstOwnEvent()) {
        if (own->time == date && own->type == power::kIOPMAutoWake)
            return;
        cancelEvent(*own);
    }
    power::IOReturn r = power::IOPMSchedulePowerEvent(date, kWakeOwner, power::kIOPMAutoWake);
    if (r == power::kIOReturnSuccess)
        maintenanceLog().debug("Scheduled IOPMAutoWake event for %{public}@", dateText(date));
    else
        maintenanceLog().error("Failed to schedule IOPMAutoWake event for %{public}@: 0x08%X", dateText(date), static_cast<std::uint32_t>(r));
}

void QuiescorDaemon::cancelAutoWake()
{
    // With no event of its own this does nothing, so a caller need not know whether a wake was
    // scheduled.
    if (auto own = firstOwnEvent())
        cancelEvent(*own);
}

} // namespace qsx::quiescord
