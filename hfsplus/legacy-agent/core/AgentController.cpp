/*
 * Drives the status item and the maintenance warnings from events: a driver service found, a timer
 * firing, a changed clock. start() leads through masterFound() to the status item and the search
 * for the data block; dataBlockFound() then arms the countdown and the notice from what
 * planWarning() returns. The warning timers and m_plan carry the state between events: an ID of 0
 * means no timer, and m_plan lasts from arming until dismissWarning().
 */
#include "AgentController.h"

#include "hfsplus/Deliverables/Common/Headers/QSXScheduleRules.h"

namespace qsx::agent {

AgentController::AgentController(AgentDriver& driver, AgentScreen& screen, AgentTimers& timers)
    : m_driver(driver), m_screen(screen), m_timers(timers)
{
}

AgentController::~AgentController()
{
    if (m_countdownTimer)
        m_timers.cancel(m_countdownTimer);
    if (m_noticeTimer)
        m_timers.cancel(m_noticeTimer);
}

void AgentController::start()
{
    // A master already there comes back as the result. Otherwise the callback runs later, possibly
    // after the error image is up, which masterFound() then replaces.
    if (auto master = m_driver.watchMaster([this](const DriverService& service) {
            m_searchingForMaster = false;
            masterFound(service);
        })) {
        masterFound(*master);
        return;
    }
    // The driver may still be starting: the error image only after a while, and the watch stays.
    m_searchingForMaster = true;
    // This timer is disarmed by the flag: when the master arrives first, the flag is already false
    // and the callback does nothing.
    m_timers.after(kMasterSearchTimeout, [this] {
        if (!m_searchingForMaster)
            return;
        m_searchingForMaster = false;
        configureStatusItem(nullptr);
    });
}

void AgentController::masterFound(const DriverService& service)
{
    configureStatusItem(&service);
    // Also when the master has no data block yet: it publishes it later, and the status item and the
    // warnings follow then instead of staying in error for the whole session.
    searchForDataBlock();
}

void AgentController::configureStatusItem(const DriverService* service)
{
    StatusInput input;
    input.hasService = service != nullptr;
    if (service) {
        input.status = service->status;
        input.hasDataBlock = service->hasDataBlock;
        input.rootIsCoreStorage = m_driver.rootIsCoreStorage();
    }
    const StatusDecision decision = decideStatus(input);
    // Remembered so that dataBlockFound() redraws the item only when it was drawn without a data
    // block, which decideStatus() shows as an error.
    m_statusFromServiceWithoutDataBlock = service && !service->hasDataBlock;
    if (decision.showItem)
        m_screen.showStatusItem(
            decision.image, decision.setStateLine ? std::optional<std::string>(decision.stateTitle()) : std::nullopt);
    else
        m_screen.removeStatusItem();
    if (decision.noteVolumes)
        m_screen.noteVolumesChanged();
}

void AgentController::searchForDataBlock()
{
    if (m_searchingForDataBlock || m_dataBlockService)
        return;
    // Set before the watch starts, because dataBlockFound() clears it; set afterwards, it would
    // mark a finished search as still running.
    m_searchingForDataBlock = true;
    if (auto service = m_driver.watchDataBlock([this](const DriverService& found) { dataBlockFound(found); }))
        dataBlockFound(*service);
}

void AgentController::dataBlockFound(const DriverService& service)
{
    m_searchingForDataBlock = false;
    // Kept for clockWasChanged(), which plans again with this copy's frozen flag while the
    // schedule and maintenance records are read anew.
    m_dataBlockService = service;
    if (m_statusFromServiceWithoutDataBlock)
        configureStatusItem(&service);
    configureMaintenanceWarning(service);
}

void AgentController::configureMaintenanceWarning(const DriverService& service)
{
    // The driver cannot protect a CoreStorage startup volume: no maintenance runs to warn about.
    if (m_driver.rootIsCoreStorage())
        return;
    WarningInput input;
    input.frozen = service.frozen;
    input.schedule = m_driver.readSchedule();
    input.maintenance = m_driver.readMaintenance();
    input.now = m_timers.now();
    input.nextStart = [](const QSXScheduleItem& item) { return QSXScheduleNextStartTime(&item); };
    input.warningTime = [](const QSXScheduleItem& item, double start) { return QSXScheduleWarningTime(&item, start); };
    const auto plan = planWarning(input);
    if (!plan)
        return;
    if (plan->countdownAt) {
        // dismissWarning() resets m_plan, so it has to run before the new plan is stored.
        dismissWarning();
        m_plan = plan;
        m_countdownTimer = m_timers.schedule(*plan->countdownAt, kCountdownInterval, [this] { countdownTick(); });
    }
    if (plan->noticeAt) {
        if (m_noticeTimer)
            m_timers.cancel(m_noticeTimer);
        m_noticeTimer = m_timers.schedule(*plan->noticeAt, 0, [this] { noticeFire(); });
    }
}

void AgentController::dismissWarning()
{
    if (m_countdownTimer)
        m_timers.cancel(m_countdownTimer);
    m_countdownTimer = 0;
    // Decided by m_plan and not by the timer: the last tick cancels the timer but leaves the
    // countdown on screen, still to be dismissed.
    if (m_plan)
        m_screen.dismissCountdown();
    m_plan.reset();
}

void AgentController::countdownTick()
{
    if (!m_plan)
        return;
    const CountdownTick tick = agent::countdownTick(m_plan->start, m_timers.now());
    // Once the start is reached the timer ends, but the text is still shown a last time with 0
    // minutes.
    if (tick.stop && m_countdownTimer) {
        m_timers.cancel(m_countdownTimer);
        m_countdownTimer = 0;
    }
    m_screen.showCountdown(countdownText(m_plan->message, tick.minutes));
}

void AgentController::noticeFire()
{
    // The one-shot timer has fired, so its ID is forgotten and nothing cancels it later.
    m_noticeTimer = 0;
    m_screen.showNotice(kNoticeTitle, kNoticeText, kNoticeTimeout);
}

void AgentController::clockWasChanged()
{
    // Both warnings are dropped first: configureMaintenanceWarning() may return without a plan,
    // which would leave timers set by the old time.
    dismissWarning();
    if (m_noticeTimer)
        m_timers.cancel(m_noticeTimer);
    m_noticeTimer = 0;
    if (m_dataBlockService)
        configureMaintenanceWarning(*m_dataBlockService);
}

} // namespace qsx::agent
