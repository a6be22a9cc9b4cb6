#pragma once
// The agent's run: find the master driver (or show the error image after 10 s without it), show the
// status item from what it publishes, and once the service carrying the data block is there, arm the
// maintenance countdown and the notice; a set clock re-arms them from the driver's records.
//
// Everything runs on the main queue; the driver, the screen and the timers are behind small interfaces
// so that the run can be followed headless.
#include "AgentStatus.h"
#include "MaintenanceWarning.h"

#include "platform/core/Date.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qsx::agent {

// One driver service as the agent reads it.
struct DriverService {
    std::optional<qsx::Value> status; // "com.tessaril.quiescor.status"
    bool hasDataBlock = false; // QSXDriverHasPDB
    bool frozen = true; // QSXDriverIsFrozen
};

class AgentDriver {
public:
    using Found = std::function<void(const DriverService&)>;
    virtual ~AgentDriver() = default;
    // The master driver now, or none; then `found` runs once when it is published.
    virtual std::optional<DriverService> watchMaster(Found found) = 0;
    // The same for the service whose data block is loaded.
    virtual std::optional<DriverService> watchDataBlock(Found found) = 0;
    virtual bool rootIsCoreStorage() = 0;
    virtual std::optional<QSXSchedule> readSchedule() = 0;
    virtual std::optional<QSXMaintenance> readMaintenance() = 0;
};

class AgentScreen {
public:
    virtual ~AgentScreen() = default;
    // Creates the status item when there is none; the state line only when one is given.
    virtual void showStatusItem(StatusImage image, const std::optional<std::string>& stateLine) = 0;
    virtual void removeStatusItem() = 0;
    // The mounted volumes that are not hidden are told their file systems changed.
    virtual void noteVolumesChanged() = 0;
    virtual void showCountdown(const std::string& text) = 0;
    virtual void dismissCountdown() = 0;
    virtual void showNotice(const std::string& title, const std::string& text, double timeout) = 0;
};

// Wall-clock timers on the main queue.
class AgentTimers {
public:
    using Id = std::uint64_t;
    virtual ~AgentTimers() = default;
    virtual qsx::Date now() = 0;
    // First at `first` (at once when past), then every `interval` seconds when it is not 0.
    virtual Id schedule(qsx::Date first, double interval, std::function<void()> fire) = 0;
    // After `seconds` of elapsed time, whatever the wall clock does.
    virtual Id after(double seconds, std::function<void()> fire) = 0;
    virtual void cancel(Id id) = 0;
};

inline constexpr double kMasterSearchTimeout = 10;

class AgentController {
public:
    AgentController(AgentDriver& driver, AgentScreen& screen, AgentTimers& timers);
    ~AgentController();

    void start();
    // The menu-bar clock set the time: what is pending is dropped and worked out again.
    void clockWasChanged();

private:
    void masterFound(const DriverService& service);
    void configureStatusItem(const DriverService* service);
    void searchForDataBlock();
    void dataBlockFound(const DriverService& service);
    void configureMaintenanceWarning(const DriverService& service);
    void dismissWarning();
    void countdownTick();
    void noticeFire();

    AgentDriver& m_driver;
    AgentScreen& m_screen;
    AgentTimers& m_timers;
    bool m_searchingForMaster = false;
    bool m_searchingForDataBlock = false;
    bool m_statusFromServiceWithoutDataBlock = false;
    std::optional<DriverService> m_dataBlockService;
    // The countdown in progress.
    std::optional<WarningPlan> m_plan;
    AgentTimers::Id m_countdownTimer = 0;
    AgentTimers::Id m_noticeTimer = 0;
};

} // namespace qsx::agent
