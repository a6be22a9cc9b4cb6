#pragma once
// The schedule editor's logic: the fields of one schedule being added or edited, the day choice, the
// checks before it closes, and the script menu over the Scripts folder with adding and deleting
// scripts through the privileged task daemon (the folder belongs to root).
//
// The menu's first item always shows the choice. A script is named by the item's file name, never by
// its title, which may carry a state suffix such as " (file not found)". The name and message fields
// hold what the driver's records hold: at most 31 and 255 bytes of UTF-8, cut on a character boundary.
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

inline constexpr std::size_t kScheduleNameBytes = 31, kScheduleMessageBytes = 255;

// Whether the text fits the record's field of `bytes` bytes of UTF-8 (the name and message fields).
bool fitsScheduleField(const std::string& utf8, std::size_t bytes);
// The text cut to `bytes` bytes of UTF-8 without splitting a character.
std::string cutScheduleField(const std::string& utf8, std::size_t bytes);

// Menu tags.
enum ScriptMenuTag : int {
    kScriptPlaceholder = 1000,
    kScriptSeparatorTop = 1001,
    kScriptItem = 1002,
    kScriptSeparatorBottom = 1003,
    kScriptAdd = 1004,
    kScriptDelete = 1005,
};

struct ScriptMenuItem {
    int tag = kScriptItem;
    std::string title;
    std::optional<std::string> name; // the represented file name
    bool enabled = true;
    bool hidden = false;
    std::string tooltip;
    bool separator() const { return tag == kScriptSeparatorTop || tag == kScriptSeparatorBottom; }
};

// One file of the Scripts folder.
struct ScriptFile {
    std::string name;
    bool usable = true; // owner root, group wheel, mode exactly 0755
};

// A script as the delete sheet lists it.
struct ScriptEntry {
    std::string name;
    int count = 0; // how many schedules use it
};

// The Scripts folder, the computer's state and the daemon's script tasks.
class ScriptServices {
public:
    virtual ~ScriptServices() = default;
    // The plain files of the folder (no folders, no hidden items).
    virtual std::vector<ScriptFile> scripts() = 0;
    // Frozen, or no driver found: scripts can be chosen but not added or deleted.
    virtual bool frozen() = 0;
    // Whether the path names an existing plain file.
    virtual bool isFile(const std::string& path) = 0;
    // The daemon's commands 8 and 9; `done` gets its reply code (0 done, 3 not authorized, 4 cancelled).
    virtual void addScript(const std::string& path, std::function<void(int)> done) = 0;
    virtual void deleteScript(const std::string& name, std::function<void(int)> done) = 0;
    // Shows the script in the file browser; false with the reason in *error.
    virtual bool reveal(const std::string& name, std::string* error) = 0;
};

// The editor's panels and the delete sheet.
class ScriptPanels {
public:
    virtual ~ScriptPanels() = default;
    // A file to add; "" when cancelled.
    virtual void chooseScriptFile(std::function<void(std::string path)> done) = 0;
    // The scripts to delete (entries in use cannot be picked); nullopt when cancelled.
    virtual void chooseScriptsToDelete(const std::vector<ScriptEntry>& entries, bool showInUseNote,
        std::function<void(std::optional<std::vector<std::string>>)> done)
        = 0;
};

class ScheduleEditor {
public:
    ScheduleEditor(Prompter& prompter, ScriptServices& scripts, ScriptPanels& panels);

    // Prepares the editor for one schedule (null: a new one) against the list it belongs to.
    void open(const Dictionary* schedule, const Array& list);

    Dictionary& current() { return m_current; }
    const Dictionary& current() const { return m_current; }

    // Name and message: cut to what the records hold.
    void setName(const std::string& name);
    void setMessage(const std::string& message);

    // The day control: one day at a time when once only.
    std::uint32_t dayMask() const { return m_dayMask; }
    bool singleDay() const { return m_singleDay; }
    void setDay(std::uint32_t bit, bool selected);
    void setOnceOnly(bool onceOnly);
    void setRunScript(bool on);

    // The script menu; item 0 is the choice.
    const std::vector<ScriptMenuItem>& menu() const { return m_menu; }
    bool scriptSelectionEnabled() const { return !m_menu.empty() && m_menu.front().enabled; }
    void menuWillOpen();
    void choose(std::size_t index);
    // The menu's choice: the file name, or nullopt for the placeholder.
    std::optional<std::string> chosenScript() const;

    // Checks the schedule; false keeps the editor open with an alert shown.
    bool ok();
    // The edited schedule.
    Dictionary updatedScheduleInfo() const;

    std::string uniqueScheduleName() const;
    std::map<std::string, int> scriptsSelectedBySchedules() const;
    std::vector<ScriptEntry> completeScriptList() const;

    void addScript();
    void deleteScript();
    void showInFinder();

    // The menu changed (rebuilt or chosen); the view shows it again.
    void setMenuChanged(std::function<void()> changed) { m_menuChanged = std::move(changed); }

private:
    void rebuildMenu(const std::optional<std::string>& show);
    void menuChanged();
    void alert(const std::string& message, const std::string& info);

    Prompter& m_prompter;
    ScriptServices& m_scripts;
    ScriptPanels& m_panels;
    Dictionary m_current;
    Array m_list;
    std::uint32_t m_dayMask = 0x02;
    bool m_singleDay = false;
    std::vector<ScriptMenuItem> m_menu;
    std::optional<std::string> m_unusedMissingScript;
    std::function<void()> m_menuChanged;
};

} // namespace qsx::control
