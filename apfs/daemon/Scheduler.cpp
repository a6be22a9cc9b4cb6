// The maintenance scheduler: the next window, its start timer, wake event and warning.
//
// Everything here runs on the serial preferences queue (or inside a barrier of the concurrent queue,
// which the preferences queue targets, so the two never overlap). The start of a window thaws the
// computer, records the window in the preferences and restarts; every failure after the thaw freezes
// the computer again before the next window is planned, so it is never left thawed without a window.
#include "apfs/daemon/QuiescorDaemon.h"

#include "QSXConstants.h"
#include "QSXSchedule.h"
#include "platform/core/Clock.h"
#include "platform/services/notify/Notify.h"
#include "platform/xpc/XpcTransaction.h"

namespace qsx::quiescord {

namespace {

constexpr const char* kWarningChangedNotification = "com.tessaril.apfs.quiescor.warningchanged";
constexpr std::chrono::seconds kStartTimerLeeway { 30 };

bool boolOf(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

// The schedule's name as the logs print it.
std::string nameOf(const std::optional<Dictionary>& schedule)
{
    const Value* name = schedule ? find(*schedule, kScheduleNameKey) : nullptr;
    if (!name)
        return "(null)";
    return name->string() ? *name->string() : name->description();
}

bool sameUUID(const Dictionary& a, const Dictionary& b)
{
    const Value* ua = find(a, kScheduleUUIDKey);
    const Value* ub = find(b, kScheduleUUIDKey);
    return ua && ub && !ua->isNil() && *ua == *ub;
}

std::optional<Dictionary> warningFor(const Dictionary& schedule, Date start)
{
    if (!boolOf(schedule, kScheduleWarnUserKey))
        return std::nullopt;
    Dictionary warning;
    if (auto date = scheduleWarningDateFromStartDate(schedule, start))
        warning[kWarningDateKey] = *date;
    warning[kWarningMaintenanceDateKey] = start;
    if (const Value* message = find(schedule, kScheduleWarningMessageKey))
        warning[kWarningMessageKey] = *message;
    return warning;
}

// The record the restarted daemon runs the window from; values the schedule lacks are left out.
Dictionary maintenancePeriodFor(const Dictionary& schedule, Date start)
{
    Dictionary period;
    period[kMaintenanceStartKey] = start;
    if (auto end = scheduleEndDateFromStartDate(schedule, start))
        period[kMaintenanceEndKey] = *end;
    const std::pair<const char*, const char*> copied[] = {
        { kScheduleNameKey, kMaintenanceNameKey },
        { kScheduleScriptNameKey, kMaintenanceScriptNameKey },
        { kScheduleInstallUpdatesKey, kMaintenanceInstallUpdatesKey },
        { kScheduleShutdownAfterKey, kMaintenanceShutdownAfterKey },
    };
    for (const auto& [from, to] : copied)
        if (const Value* v = find(schedule, from); v && !v->isNil())
            period[to] = *v;
    return period;
}

// The first stored schedule with that UUID, or nothing.
Dictionary* scheduleWithUUID(Dictionary& preferences, const Value& uuid)
{
    auto it = preferences.find(kPreferenceSchedulesKey);
    if (uuid.isNil() || it == preferences.end() || !it->second.array())
        return nullptr;
    for (auto& entry : *it->second.array())
        if (Dictionary* schedule = entry.dictionary())
            if (const Value* u = find(*schedule, kScheduleUUIDKey); u && *u == uuid)
                return schedule;
    return nullptr;
}

// What the start handler keeps of the schedule once the plan is cleared.
struct WindowStart {
    Value uuid;
    std::string name;
    bool lockOutUser = false;
    Dictionary period;
};

void entryError(const WindowStart& start, const char* what)
{
    QuiescorDaemon::maintenanceLog().error("Error entering maintenance schedule \"%{public}@\": %s", start.name, what);
}

// Freezes the computer again and plans the next window, whatever the freeze answered.
void freezePath(QuiescorDaemon& daemon)
{
    xpcTransactionBegin();
    daemon.freezeWithReply([&daemon](std::optional<ErrorObject>) {
        QuiescorDaemon::prefsQueue().async([&daemon] {
            daemon.scheduleMaintenancePeriod();
            xpcTransactionEnd();
        });
    });
}

// A once-only schedule whose window never began is active again, so that it is planned again as after
// any other failed start.
void reactivateOnceOnly(QuiescorDaemon& daemon, const WindowStart& start)
{
    ErrorObject error;
    auto preferences = daemon.readPreferencesWithError(&error);
    if (!preferences)
        return;
    Dictionary* schedule = scheduleWithUUID(*preferences, start.uuid);
    if (!schedule || !boolOf(*schedule, kScheduleOnceOnlyKey) || boolOf(*schedule, kScheduleActiveKey))
        return;
    (*schedule)[kScheduleActiveKey] = true;
    daemon.writePreferences(*preferences, &error);
}

// Steps after a successful thaw, on the preferences queue: record the window, then restart.
void recordAndRestart(QuiescorDaemon& daemon, const WindowStart& start)
{
    ErrorObject error;
    auto preferences = daemon.readPreferencesWithError(&error);
    if (!preferences) {
        entryError(start, "Preferences read failed");
        freezePath(daemon);
        return;
    }
    bool deactivated = false;
    if (Dictionary* schedule = scheduleWithUUID(*preferences, start.uuid); schedule && boolOf(*schedule, kScheduleOnceOnlyKey)) {
        deactivated = scheduleIsActive(*schedule);
        (*schedule)[kScheduleActiveKey] = false;
    }
    (*preferences)[kPreferenceMaintenanceKey] = start.period;
    if (!daemon.writePreferences(*preferences, &error)) {
        entryError(start, "Preferences write failed");
        freezePath(daemon);
        return;
    }
    QuiescorDaemon::maintenanceLog().log("Restarting for maintenance schedule \"%{public}@\"", start.name);
    if (!daemon.restartSystem()) {
        // Nothing will restart the computer: thawed, with the window recorded and none running, it
        // would stay open to every change until some later restart.
        entryError(start, "Restart failed");
        if (deactivated)
            reactivateOnceOnly(daemon, start);
        freezePath(daemon);
    }
}

// The start timer's event handler, on the preferences queue.
void startMaintenance(QuiescorDaemon& daemon)
{
    if (auto timer = daemon.maintenanceStartTimer()) {
        timer->cancel();
        daemon.setMaintenanceStartTimer(nullptr);
    }
    const auto schedule = daemon.maintenanceSchedule();
    const auto startDate = daemon.maintenanceStart();
    if (!schedule || !startDate)
        return;
    if (!daemon.holdbayMounted()) {
        QuiescorDaemon::maintenanceLog().error("Error entering maintenance schedule \"%{public}@\": Holdbay not mounted", nameOf(schedule));
        daemon.scheduleMaintenancePeriod();
        return;
    }

    WindowStart start;
    if (const Value* uuid = find(*schedule, kScheduleUUIDKey))
        start.uuid = *uuid;
    start.name = nameOf(schedule);
    start.lockOutUser = boolOf(*schedule, kScheduleLockOutUserKey);
    start.period = maintenancePeriodFor(*schedule, *startDate);

    // The daemon must not exit between the thaw and the restart.
    xpcTransactionBegin();
    daemon.setMaintenanceSchedule(std::nullopt);
    daemon.setMaintenanceStart(std::nullopt);
    QuiescorDaemon::maintenanceLog().log("Thawing for maintenance schedule \"%{public}@\"", start.name);
    daemon.thawLockOutUser(start.lockOutUser, [&daemon, start](std::optional<ErrorObject> error) {
        if (error) {
            entryError(start, "Thaw failed");
            freezePath(daemon);
        } else {
            xpcTransactionBegin();
            QuiescorDaemon::prefsQueue().async([&daemon, start] {
                recordAndRestart(daemon, start);
                xpcTransactionEnd();
            });
        }
        xpcTransactionEnd();
    });
}

} // namespace

void QuiescorDaemon::scheduleMaintenancePeriod()
{
    ErrorObject error;
    auto preferences = readPreferencesWithError(&error);
    if (!preferences)
        return;
    if (!boolOf(*preferences, kPreferenceFrozenKey)) {
        unscheduleMaintenancePeriod();
        return;
    }

    const Date now = currentClock().now();
    std::optional<Date> best;
    const Dictionary* chosen = nullptr;
    if (const Value* schedules = find(*preferences, kPreferenceSchedulesKey); schedules && schedules->array()) {
        for (const auto& entry : *schedules->array()) {
            const Dictionary* schedule = entry.dictionary();
            if (!schedule || !scheduleIsActive(*schedule))
                continue;
            auto next = scheduleNextStartAfterDate(*schedule, now);
            // Strictly earlier only: of two equal starts the schedule listed first keeps the window.
            if (next && (!best || *next < *best)) {
                best = next;
                chosen = schedule;
            }
        }
    }
    if (!chosen) {
        unscheduleMaintenancePeriod();
        maintenanceLog().log("No active maintenance schedules");
        return;
    }

    const auto current = maintenanceSchedule();
    if (current && sameUUID(*chosen, *current)) {
        if (maintenanceStart() != best)
            maintenanceLog().log("Maintenance schedule \"%{public}@\" scheduled for %@", nameOf(*chosen), Value(*best));
    } else {
        if (current)
            maintenanceLog().log("Maintenance schedule \"%{public}@\" unscheduled", nameOf(current));
        maintenanceLog().log("Maintenance schedule \"%{public}@\" scheduled for %@", nameOf(*chosen), Value(*best));
    }

    setMaintenanceSchedule(*chosen);
    setMaintenanceStart(*best);
    startMaintenanceTimer();
    scheduleAutoWake(*best);

    auto warning = warningFor(*chosen, *best);
    if (warning != maintenanceWarning()) {
        maintenanceLog().debug("Maintenance warning changed");
        setMaintenanceWarning(std::move(warning));
        notify::notify_post(kWarningChangedNotification);
    }
}

void QuiescorDaemon::unscheduleMaintenancePeriod()
{
    if (auto current = maintenanceSchedule())
        maintenanceLog().log("Maintenance schedule \"%{public}@\" unscheduled", nameOf(current));
    setMaintenanceSchedule(std::nullopt);
    setMaintenanceStart(std::nullopt);
    stopMaintenanceTimer();
    if (maintenanceWarning()) {
        maintenanceLog().debug("Maintenance warning changed");
        setMaintenanceWarning(std::nullopt);
        notify::notify_post(kWarningChangedNotification);
    }
    cancelAutoWake();
}

void QuiescorDaemon::startMaintenanceTimer()
{
    const auto start = maintenanceStart();
    if (!start || !maintenanceSchedule())
        return;
    auto timer = maintenanceStartTimer();
    if (timer) {
        timer->suspend();
    } else {
        timer = std::make_shared<dispatch::TimerSource>(prefsQueue());
        setMaintenanceStartTimer(timer);
    }
    const auto unixSeconds = static_cast<long>(start->unixSeconds());
    maintenanceLog().debug("Setting maintenance start timer for %{time_t}ld", unixSeconds);
    // On the wall clock: a window starts at its local time even when the system clock is set meanwhile.
    timer->setTimer(dispatch::TimerStart::at(Date::fromUnix(static_cast<double>(unixSeconds))), dispatch::kTimerOneShot, kStartTimerLeeway);
    timer->setEventHandler([this] { startMaintenance(*this); });
    timer->resume();
}

void QuiescorDaemon::stopMaintenanceTimer()
{
    if (auto timer = maintenanceStartTimer()) {
        timer->cancel();
        setMaintenanceStartTimer(nullptr);
    }
}

} // namespace qsx::quiescord
