#pragma once
// The schedule editor's scripts pop-up as a model: its items by tag, which one is selected, and what a
// rebuild from the daemon's script list or a choice means for the schedule's "ScriptFile". The view
// mirrors it item for item.
//
// Item 0 always shows the current choice: the placeholder "No script selected", or the chosen script
// (which is then not listed a second time), or a chosen script that is gone from the Scripts folder,
// shown disabled as its name followed by " (file not found)".
#include "platform/core/Value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qsx::app {

enum ScriptMenuTag : int {
    kScriptMenuPlaceholderTag = 1000,
    kScriptMenuFirstSeparatorTag = 1001,
    kScriptMenuScriptTag = 1002,
    kScriptMenuScriptsSeparatorTag = 1003,
    kScriptMenuAddTag = 1004,
    kScriptMenuDeleteTag = 1005,
};

struct ScriptMenuItem {
    int tag = kScriptMenuPlaceholderTag;
    std::string title;
    std::optional<std::string> representedObject;
    bool enabled = true;
    bool hidden = false;

    bool isSeparator() const { return tag == kScriptMenuFirstSeparatorTag || tag == kScriptMenuScriptsSeparatorTag; }
    friend bool operator==(const ScriptMenuItem&, const ScriptMenuItem&) = default;
};

// What a rebuild or a choice does to the schedule's "ScriptFile".
struct ScriptFileChange {
    enum class Kind { Keep, Remove, Set } kind = Kind::Keep;
    std::string name; // Kind::Set
    friend bool operator==(const ScriptFileChange&, const ScriptFileChange&) = default;
};

// The script records sorted by "Name" the way the file browser orders names (the locale's collation,
// numbers by value, letter case ignored).
Array sortedScriptRecords(Array scripts);

class ScriptMenu {
public:
    ScriptMenu();

    const std::vector<ScriptMenuItem>& items() const { return m_items; }
    std::size_t selectedIndex() const { return m_selected; }
    const ScriptMenuItem& selectedItem() const { return m_items.at(m_selected); }

    // Only the placeholder, disabled and selected.
    void createDefaultSelection();

    // The menu from `sortedScripts` (ScriptInfo records, already sorted) with the choice named by the
    // title `title` and the represented object `representedObject` of the item that was selected.
    ScriptFileChange rebuild(const Array& sortedScripts, const std::optional<std::string>& title,
        const std::optional<std::string>& representedObject);

    // What choosing item `index` asks for.
    enum class Action { None, AddScript, DeleteScript };
    struct Choice {
        Action action = Action::None;
        ScriptFileChange change;
    };
    Choice choose(std::size_t index);

private:
    void removeAll();
    void add(ScriptMenuItem item) { m_items.push_back(std::move(item)); }
    ScriptMenuItem placeholder() const;

    std::vector<ScriptMenuItem> m_items;
    std::size_t m_selected = 0;
};

} // namespace qsx::app
