#pragma once
// The maintenance page: the list of maintenance schedules quiescord keeps, sorted by name, with a
// per-row activation check box, a summary of what each window does, and Add, Edit and Delete. The list
// is read once when the page loads; after that it changes only by the local effect of each successful
// reply. Every change goes to the daemon at once, with the logged-in product password or else the
// scheduling right obtained through the window's authorization.
//
// Everything runs on the main thread; daemon replies are handed to the main queue before they touch
// the page, and are dropped when the page is gone by then.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/Credentials.h"
#include "apfs/admin-app/core/ScheduleEditing.h"
#include "platform/core/Value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {

inline constexpr const char* kSchedulingRight = "com.tessaril.apfs.quiescor.scheduling";

// ---- what a row shows ----------------------------------------------------------------------------------

// One icon of the summary column: the image by name ("RunScript" or "RunScript_Disabled") and its tip.
struct ScheduleSummaryIcon {
    std::string imageName;
    bool on = false;
    std::string toolTip;
    friend bool operator==(const ScheduleSummaryIcon&, const ScheduleSummaryIcon&) = default;
};

// Software update, run script, lock out user, shutdown after, warn user, in that order.
std::array<ScheduleSummaryIcon, 5> scheduleSummary(const Dictionary& schedule);
// "Once only" or "Repeating".
std::string scheduleFrequencyText(const Dictionary& schedule);
// The Day, Start and End columns.
std::string scheduleDaysText(const Dictionary& schedule);
std::string scheduleStartText(const Dictionary& schedule);
std::string scheduleEndText(const Dictionary& schedule);
std::string scheduleNameOf(const Dictionary& schedule);

// "Schedule N" with N the first number from count + 1 up that no listed name takes (exact comparison).
std::string uniqueScheduleName(const std::vector<Dictionary>& schedules);
// The record an add starts from: the name given, a new UUID and the defaults (12:00 to 13:00 on
// Monday, active, no actions, warning 5 minutes ahead).
Dictionary newScheduleRecord(const std::string& name);
// The listed record after the daemon accepted `edited`: the editable keys copied one by one (a key the
// edited record lacks is removed), the listed record's other keys kept.
Dictionary mergeEditedSchedule(Dictionary listed, const Dictionary& edited);

struct MaintenanceState {
    bool allowAdd = false;
    bool allowEdit = false;   // exactly one row selected
    bool allowDelete = false; // at least one row selected
    bool infoViewHidden = true; // the note shows only while a list that was read is empty
    friend bool operator==(const MaintenanceState&, const MaintenanceState&) = default;
};

class MaintenancePresenter : public std::enable_shared_from_this<MaintenancePresenter> {
public:
    // `context` and `editor` outlive the presenter (the page owns all three).
    static std::shared_ptr<MaintenancePresenter> create(AppContext& context, ScheduleEditorLauncher& editor);

    const MaintenanceState& state() const { return m_state; }
    // Runs on the main thread after every change of the rows, the selection or state().
    void setChangedHandler(std::function<void()> handler) { m_changed = std::move(handler); }

    // The rows as shown (sorted by name).
    std::size_t rowCount() const { return m_rows.size(); }
    const Dictionary& schedule(std::size_t row) const { return m_rows.at(row).record; }
    std::vector<Dictionary> schedules() const;
    // The row's check box: the value asked for while a change of it is under way, else the record's.
    bool activeCheckbox(std::size_t row) const;

    std::vector<std::size_t> selectedRows() const;
    // The table's selection (rows outside the list are ignored).
    void setSelectedRows(const std::vector<std::size_t>& rows);

    // Reads the list (no credential).
    void load();
    std::string uniqueScheduleName() const;

    // The row's check box was clicked and is now `on`.
    void setActive(std::size_t row, bool on);
    void add();
    // Edits the first selected record.
    void edit();
    // The table's double click: `clickedRow` nullopt below the last row; nothing on the Active column.
    void doubleClickEdit(std::optional<std::size_t> clickedRow, bool activeColumn);
    // Deletes the selected records after a confirmation.
    void remove();
    void showLocalHelp();

private:
    struct Row {
        std::uint64_t id = 0;
        Dictionary record;
        std::optional<bool> pendingActive; // the check box while its change is under way
        std::uint64_t pendingToken = 0;
        bool selected = false;
    };
    struct Operation;

    MaintenancePresenter(AppContext& context, ScheduleEditorLauncher& editor) : m_context(context), m_editor(editor) { }

    Row* rowWithId(std::uint64_t id);
    std::uint64_t appendRow(Dictionary record);
    void rearrange();
    void updateAllowances();
    void updateInfoView();
    void changed();
    void present(const ErrorObject& error);
    // The credential for one change; nullopt when the operation ends (logged and shown as it must be).
    std::optional<Credential> credentialFor(const Operation& operation);
    void runEditor(Dictionary schedule, const std::string& title, std::function<void(MaintenancePresenter&, int, Dictionary)> done);
    void sendAdd(Dictionary record);
    void sendEdit(std::uint64_t id, Dictionary edited);
    void sendDelete(std::vector<std::uint64_t> ids);
    // Hands `block` to the main queue; dropped when the page is gone by then.
    static void onMain(std::weak_ptr<MaintenancePresenter> weak, std::function<void(MaintenancePresenter&)> block);

    AppContext& m_context;
    ScheduleEditorLauncher& m_editor;
    std::vector<Row> m_rows;
    std::uint64_t m_nextId = 1;
    std::uint64_t m_nextToken = 1;
    bool m_editorOpen = false;
    std::shared_ptr<SFAuthorization> m_ownAuthorization; // only while the window has none
    std::shared_ptr<SFAuthorization> m_scriptAuthorization; // made when the page loads, for the editor's scripts
    MaintenanceState m_state;
    std::function<void()> m_changed;
};

} // namespace qsx::app
