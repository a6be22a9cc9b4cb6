#pragma once
// The settings window's Keepvaults and user-folder mapping tabs, as one neighbour of the window: the
// Keepvault list and the mapping logic with their widgets, the Keepvault tasks run before the data
// block is written, the folder moves after it, and their result sheets.
#include "hfsplus/legacy-admin-app/core/KeepvaultList.h"
#include "hfsplus/legacy-admin-app/core/MappingSession.h"
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"

#include <functional>
#include <memory>
#include <optional>

namespace qsx::control {

class KeepvaultTab;
class MappingTab;
class SettingsWindow;

class KeepvaultSettings final : public SettingsNeighbours {
public:
    // `frozen`: the master driver's frozen state (nullopt without a master, which counts as frozen).
    KeepvaultSettings(std::unique_ptr<RootTasks> tasks, std::unique_ptr<KeepvaultSystem> system, SystemActions& actions,
        std::uint32_t runningUserId, std::function<std::optional<bool>()> frozen);
    ~KeepvaultSettings() override;

    // Fills the window's pages "keepvaultsTab" and "userMappingTab"; before the window loads.
    void attach(SettingsWindow& window);
    // Reads the mapping plan file from this path (the standard one unless a test says otherwise).
    void setPlanPath(std::string path) { m_planPath = std::move(path); }

    KeepvaultList& list() { return *m_list; }
    MappingSession& mapping() { return *m_mapping; }
    KeepvaultTab& keepvaultTab() { return *m_keepvaultTab; }
    MappingTab& mappingTab() { return *m_mappingTab; }

    // SettingsNeighbours
    bool applyKeepvaultChanges() override;
    bool keepvaultHasPendingEdits() override;
    void keepvaultsLoaded(const Dictionary& global, const Array& users) override;
    void keepvaultsToWrite(Dictionary* global, Array* users) override;
    void afterSave() override;
    bool showSaveResults() override;
    bool buildComponentPaths() override;
    bool userMappingChanged() override;
    bool addInitialKeepvaults() override;

private:
    void updateKeysForKeepvaults(const Dictionary& global, const Array& users);
    void showMappingResults();

    std::unique_ptr<RootTasks> m_tasks;
    std::unique_ptr<KeepvaultSystem> m_system;
    SystemActions& m_actions;
    std::uint32_t m_runningUserId;
    std::function<std::optional<bool>()> m_frozen;
    std::string m_planPath = kMappingPlanPath;
    SettingsWindow* m_window = nullptr;
    KeepvaultTab* m_keepvaultTab = nullptr;
    MappingTab* m_mappingTab = nullptr;
    std::unique_ptr<KeepvaultList> m_list;
    std::unique_ptr<MappingSession> m_mapping;
    bool m_loadedOnce = false;
};

} // namespace qsx::control
