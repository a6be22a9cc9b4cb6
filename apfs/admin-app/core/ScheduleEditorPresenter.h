#pragma once
// The schedule editor: one ScheduleEntry being added or edited. Every control writes into the record;
// the checks run when OK is pressed and keep the window open with an alert on it when one fails. The
// scripts pop-up (core/ScriptMenu.h) follows the daemon's Scripts folder; scripts are added from a
// file the administrator picks and deleted through the deletion sheet (core/DeleteScriptPresenter.h),
// both always with the scheduling right obtained on the editor's script authorization, never with a
// product password.
//
// Main thread only. Daemon replies and the opening of a picked file hop to the main queue first.
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/ScheduleEditing.h"
#include "apfs/admin-app/core/ScriptMenu.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qsx::app {

class DeleteScriptPresenter;

inline constexpr const char* kSchedulingRightName = "com.tessaril.apfs.quiescor.scheduling";
// The shortest window, and the range of the warning lead, that the daemon accepts.
inline constexpr unsigned kShortestScheduleMinutes = 10;
inline constexpr unsigned kFewestWarningMinutes = 5;
inline constexpr unsigned kMostWarningMinutes = 999;

// The first check of the OK button that `schedule` fails against the listed `schedules`, as its alert
// (message and informative text), or nullopt when it may be sent. With `runScript` off the record
// loses its "ScriptFile" once the checks before it have passed.
std::optional<Alert> scheduleEditorCheck(Dictionary& schedule, const Array& schedules, bool runScript);

// The day the once-only choice keeps (segment 0 Monday ... 6 Sunday): the control's selected segment
// when it is on, else the first segment that is on, else the selected segment, else Monday.
int onceOnlyDay(const std::array<bool, 7>& days, std::optional<int> selectedSegment);

class ScheduleEditorPresenter : public std::enable_shared_from_this<ScheduleEditorPresenter> {
public:
    // Shows the add-script open panel as a sheet on the editor window; `done` gets the chosen file's
    // path (nullopt: the panel ended with anything but OK) after the panel has closed.
    using OpenPanel = std::function<void(std::function<void(std::optional<std::string> path)> done)>;
    // Opens the script deletion sheet on the editor window with its presenter.
    using DeleteSheetOpener = std::function<void(std::shared_ptr<DeleteScriptPresenter>)>;

    // `prompter`: sheets on the editor's window.
    static std::shared_ptr<ScheduleEditorPresenter> create(Prompter& prompter, SystemActions* system);

    void setOpenPanel(OpenPanel openPanel) { m_openPanel = std::move(openPanel); }
    void setDeleteSheetOpener(DeleteSheetOpener opener) { m_openDeleteSheet = std::move(opener); }
    // Told after every change the controls must show.
    void setOnChange(std::function<void()> onChange) { m_onChange = std::move(onChange); }

    // A new run: the record, the listed records and the script authorization; then fill().
    void setRequest(const ScheduleEditRequest& request);
    // The controls from the record (every time the window is shown).
    void fill();

    const Dictionary& schedule() const { return m_schedule; }
    const Array& schedules() const { return m_schedules; }
    // A control's value written into the record; nil removes the key.
    void setValue(const std::string& key, Value value);

    // The day control.
    bool selectOneDay() const { return m_selectOne; }
    const std::array<bool, 7>& days() const { return m_days; }
    std::optional<int> selectedSegment() const { return m_selectedSegment; }
    // A click on segment `segment`: selected alone in select-one mode, toggled otherwise; then the
    // record's "DayOfWeek" follows the control.
    void clickDay(int segment);
    void changedDayOfWeek();
    // The frequency radio pair: `onceOnly` is the radio button that was clicked.
    void changedFrequency(bool onceOnly);

    bool runScript() const { return m_runScript; }
    void setRunScript(bool on);
    bool scriptPopUpEnabled() const { return m_runScript; }
    const ScriptMenu& scriptMenu() const { return m_menu; }
    const Array& sortedScripts() const { return m_sortedScripts; }
    // The "ScriptFile" of every listed record and of the one being edited.
    std::set<std::string> scriptsInUse() const;

    // The pop-up is about to open: rebuilt with the selected item's title and represented object.
    void popUpMenuWillOpen();
    void updateScriptMenuWithSelectedTitle(const std::optional<std::string>& title, const std::optional<std::string>& representedObject);
    // Item `index` of the pop-up was chosen.
    void menuWasClicked(std::size_t index);
    void addScript();
    void deleteScript();

    // OK: true when every check passed and the window may close with response 1; otherwise the system
    // beep and an alert sheet on the editor window.
    bool ok();

private:
    ScheduleEditorPresenter(Prompter& prompter, SystemActions* system);
    void changed() const
    {
        if (m_onChange)
            m_onChange();
    }
    void present(const ErrorObject& error);
    void apply(const ScriptFileChange& change);
    SFAuthorization& scriptAuthorization();
    void sendScript(const std::string& path, const std::string& name);
    void sendOpenedScript(FileDescriptor file, const std::string& name);
    void selectDaysFromMask();

    Prompter& m_prompter;
    SystemActions* m_system;
    OpenPanel m_openPanel;
    DeleteSheetOpener m_openDeleteSheet;
    std::function<void()> m_onChange;

    Dictionary m_schedule;
    Array m_schedules;
    std::shared_ptr<SFAuthorization> m_scriptAuthorization;
    Array m_sortedScripts;
    ScriptMenu m_menu;
    bool m_runScript = false;
    bool m_selectOne = false;
    std::array<bool, 7> m_days {};
    std::optional<int> m_selectedSegment;
};

} // namespace qsx::app
