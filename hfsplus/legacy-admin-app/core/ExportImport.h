#pragma once
// Settings export and import: the boot settings and the maintenance schedules saved to a property
// list ("Export.plist", binary, written atomically) and loaded from one, in the current format or the
// older one (converted on the way in). An import checks everything before it changes anything, and
// changes only the settings window's model: nothing reaches the driver before Apply.
//
// A schedule's name, message and script name must fit the driver's records (31, 255 and 255 bytes of
// UTF-8): a current-format file whose texts do not fit is refused, an older-format one has them cut on
// a character boundary. A failed export is told to the administrator, not only logged.
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/ScheduleList.h"
#include "hfsplus/legacy-admin-app/core/SettingsSession.h"

#include "platform/core/Value.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

// The save and open panels of export and import; "" when cancelled.
class SettingsFilePanels {
public:
    virtual ~SettingsFilePanels() = default;
    virtual void chooseExportFile(const std::string& proposedName, std::function<void(std::string path)> done) = 0;
    virtual void chooseImportFile(std::function<void(std::string path)> done) = 0;
};

// An old schedule converted to the current form; nullopt when its times or day are unusable.
std::optional<Dictionary> updatedSchedule(const Value& old);

class SettingsExportImport {
public:
    SettingsExportImport(SettingsSession& session, ScheduleList& schedules, Prompter& prompter, SystemActions& system,
        SettingsFilePanels& panels);

    // Runs after an import changed the model, for the window to show it.
    void setModelChanged(std::function<void()> changed) { m_modelChanged = std::move(changed); }

    // The buttons and the menu's actions.
    void exportSettings();
    void importSettings();
    // A file dropped on the settings window (the first of the names is imported).
    bool performDrop(const std::vector<std::string>& paths);

    Dictionary exportDictionary() const;
    // Writes the export to the file; false with the reason in *error.
    bool writeExport(const std::string& path, std::string* error) const;
    bool loadFile(const std::string& path);
    bool importDictionary(const Dictionary& root);
    bool importV10Dictionary(const Dictionary& root);

private:
    void badData();

    SettingsSession& m_session;
    ScheduleList& m_schedules;
    Prompter& m_prompter;
    SystemActions& m_system;
    SettingsFilePanels& m_panels;
    std::function<void()> m_modelChanged;
};

} // namespace qsx::control
