#pragma once
// What the settings window's write needs of the Schedules tab: its session's neighbours with the
// schedule write in place, forwarding every other duty to the neighbours it was given. It also names
// the driver calls and the Scripts folder the tab uses, so a test or the shots can give its own.
#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"
#include "hfsplus/legacy-admin-app/core/ScheduleList.h"
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"

#include <functional>
#include <memory>

namespace qsx::control {

class ScheduleNeighbours final : public SettingsNeighbours {
public:
    using ScriptServicesFactory = std::function<std::unique_ptr<ScriptServices>(std::shared_ptr<DriverAccess>)>;
    // Null arguments: no neighbours given; no schedule driver (the tab shows no schedules and writes
    // none: the application gives the client library's); the Scripts folder through quiescorhelperd.
    explicit ScheduleNeighbours(std::shared_ptr<SettingsNeighbours> inner = nullptr,
        std::shared_ptr<ScheduleDriver> driver = nullptr, ScriptServicesFactory scripts = nullptr);

    // The list the writes go to (null: the tab is gone, nothing is written).
    void attach(ScheduleList* list) { m_list = list; }
    std::shared_ptr<ScheduleDriver> scheduleDriver() const { return m_driver; }
    std::unique_ptr<ScriptServices> makeScriptServices(std::shared_ptr<DriverAccess> driver) const;

    bool applyKeepvaultChanges() override { return m_inner->applyKeepvaultChanges(); }
    bool keepvaultHasPendingEdits() override { return m_inner->keepvaultHasPendingEdits(); }
    void keepvaultWritten() override { m_inner->keepvaultWritten(); }
    int writeSchedules(const Credentials& login, bool* changed) override;
    void keepvaultsLoaded(const Dictionary& global, const Array& users) override { m_inner->keepvaultsLoaded(global, users); }
    void keepvaultsToWrite(Dictionary* global, Array* users) override { m_inner->keepvaultsToWrite(global, users); }
    void afterSave() override { m_inner->afterSave(); }
    bool showSaveResults() override { return m_inner->showSaveResults(); }
    bool buildComponentPaths() override { return m_inner->buildComponentPaths(); }
    bool userMappingChanged() override { return m_inner->userMappingChanged(); }
    bool addInitialKeepvaults() override { return m_inner->addInitialKeepvaults(); }

private:
    std::shared_ptr<SettingsNeighbours> m_inner;
    std::shared_ptr<ScheduleDriver> m_driver;
    ScriptServicesFactory m_scripts;
    ScheduleList* m_list = nullptr;
};

// The application's: the schedules through the client library.
std::shared_ptr<ScheduleNeighbours> clientLibraryScheduleNeighbours();

// `given` when it is one already, else one that wraps it.
std::shared_ptr<ScheduleNeighbours> scheduleNeighbours(std::shared_ptr<SettingsNeighbours> given);

} // namespace qsx::control
