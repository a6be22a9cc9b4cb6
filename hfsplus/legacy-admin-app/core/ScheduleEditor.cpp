/*
 * Holds one schedule while it is edited: open loads a dictionary or the defaults, the setters
 * change it, ok checks it, and updatedScheduleInfo, which checks nothing itself, gives the result.
 * Two parts of the state live outside m_current and are merged back only at the end: the days in
 * m_dayMask and the script in the first item of m_menu. rebuildMenu makes the whole menu anew
 * after each change of script, folder or choice. Adding and deleting scripts run through callbacks
 * that capture the editor, so it must live until they have answered.
 */
#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"

#include "hfsplus/legacy-admin-app/core/ScheduleList.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "QSXPrivilegeCommand.h"
#include "QSXScheduleRules.h"

#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"

#include <algorithm>
#include <memory>

namespace qsx::control {

namespace {

// Reply codes that stop a script task without raising the failure alert by themselves.
constexpr int kNotAuthorized = 3, kCancelled = 4;

// Null when the key is missing. The pointer is into the dictionary's own value, so it is good only
// until that entry is replaced.
const std::string* editorString(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->string() : nullptr;
}

// A missing key reads as off.
bool editorFlag(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

// Fills the first "%@" only; a pattern without one comes back as it was, and a "%@" inside the
// argument stays as text.
std::string editorReplaced(std::string pattern, const std::string& arg)
{
    if (auto at = pattern.find("%@"); at != std::string::npos)
        pattern.replace(at, 2, arg);
    return pattern;
}

// "/tmp/a.sh" gives "a.sh"; a path without a slash is already the name.
std::string editorFileName(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Kept in one place because choose recognises a missing script by comparing the title with the
// name plus this very suffix.
std::string editorMissingSuffix() { return localized(" (file not found)"); }

} // namespace

// Counts bytes, not characters: 16 letters of two bytes each make 32 and do not fit a field of 31.
bool fitsScheduleField(const std::string& utf8, std::size_t bytes) { return utf8.size() <= bytes; }

// For the same 16 two-byte letters and a limit of 31 the result is 15 letters, 30 bytes, since
// byte 31 would be half a letter.
std::string cutScheduleField(const std::string& utf8, std::size_t bytes) { return truncateUtf8(utf8, bytes); }

// The three services are kept by reference and must outlive the editor.
ScheduleEditor::ScheduleEditor(Prompter& prompter, ScriptServices& scripts, ScriptPanels& panels)
    : m_prompter(prompter), m_scripts(scripts), m_panels(panels)
{
    // From here on the menu has a first item, which showInFinder and choose read without asking
    // whether there is one.
    rebuildMenu(std::nullopt);
}

// For messages with nothing to decide: the button pressed is ignored.
void ScheduleEditor::alert(const std::string& message, const std::string& info)
{
    Alert a;
    a.message = message;
    a.informativeText = info;
    a.buttons = { localized("OK") };
    m_prompter.showAlert(a, Modality::Sheet, [](int) {});
}

void ScheduleEditor::menuChanged()
{
    if (m_menuChanged)
        m_menuChanged();
}

// Tries numbers upward from one past the list's size: with three schedules "Schedule 4" comes
// first, then "Schedule 5" if that is taken. The list is finite, so a free number is found.
std::string ScheduleEditor::uniqueScheduleName() const
{
    const std::string word = localized("Schedule");
    for (std::size_t n = m_list.size() + 1;; ++n) {
        const std::string name = word + " " + std::to_string(n);
        const bool taken = std::any_of(m_list.begin(), m_list.end(), [&](const Value& v) {
            const Dictionary* d = v.dictionary();
            const std::string* other = d ? editorString(*d, kScheduleItemNameKey) : nullptr;
            return other && *other == name;
        });
        if (!taken)
            return name;
    }
}

// The list has to be stored first: both the new name and the script counts in rebuildMenu are
// taken from m_list.
void ScheduleEditor::open(const Dictionary* schedule, const Array& list)
{
    // A copy, so the later checks compare with the list as it was when the editor opened.
    m_list = list;
    // Belongs to the schedule edited before; kept, it could hide a script from this one's menu.
    m_unusedMissingScript.reset();
    if (schedule) {
        m_current = *schedule;
        m_singleDay = editorFlag(m_current, kScheduleItemOnceOnlyKey);
        const Value* mask = find(m_current, kScheduleItemDayOfWeekKey);
        // Bit 0 is no day and is dropped: the days are bits 0x02 to 0x80, so a stored 0x83 becomes
        // 0x82. A missing mask means no day selected.
        m_dayMask = mask ? static_cast<std::uint32_t>(mask->uint64Value()) & 0xFE : 0;
        // A stored text longer than the record holds is shown as the record holds it.
        if (const std::string* name = editorString(m_current, kScheduleItemNameKey))
            m_current[kScheduleItemNameKey] = cutScheduleField(*name, kScheduleNameBytes);
        // The cut text is a new string, finished before the assignment replaces the value that the
        // pointer looks into.
        if (const std::string* message = editorString(m_current, kScheduleItemMessageKey))
            m_current[kScheduleItemMessageKey] = cutScheduleField(*message, kScheduleMessageBytes);
        // The run-script flag is not asked here: a stored script name is shown as the choice even
        // when running it is off.
        const std::string* script = editorString(m_current, kScheduleItemScriptNameKey);
        rebuildMenu(script && !script->empty() ? std::optional<std::string>(*script) : std::nullopt);
    } else {
        // Times are minutes after midnight, so 720 to 780 is 12:00 to 13:00. The "%d" stays in the
        // stored message as it is. The new uuid is what the list later finds this schedule by.
        m_current = Dictionary {
            { kScheduleItemNameKey, uniqueScheduleName() },
            { kScheduleItemStartTimeKey, 720 },
            { kScheduleItemEndTimeKey, 780 },
            { kScheduleItemWarningMinutesKey, 5 },
            { kScheduleItemDayOfWeekKey, 0x02 },
            { kScheduleItemActivateScheduleKey, true },
            { kScheduleItemInstallUpdatesKey, false },
            { kScheduleItemOnceOnlyKey, false },
            { kScheduleItemShutdownAfterKey, false },
            { kScheduleItemWarnUserKey, false },
            { kScheduleItemTakeoverMachineKey, false },
            { kScheduleItemRunScriptKey, false },
            { kScheduleItemScriptNameKey, "" },
            { kScheduleItemMessageKey, localized("The computer will go into maintenance mode in %d minute(s).") },
            { kScheduleItemUUIDKey, Uuid::generate().string() },
        };
        // These two must agree with the defaults just written, because the day control reads them
        // and not the dictionary.
        m_singleDay = false;
        m_dayMask = 0x02;
        rebuildMenu(std::nullopt);
    }
}

// A name written straight through current() misses this cut; the length check in ok catches it
// there.
void ScheduleEditor::setName(const std::string& name)
{
    m_current[kScheduleItemNameKey] = cutScheduleField(name, kScheduleNameBytes);
}

// An empty message is accepted here and replaced by the default text in updatedScheduleInfo.
void ScheduleEditor::setMessage(const std::string& message)
{
    m_current[kScheduleItemMessageKey] = cutScheduleField(message, kScheduleMessageBytes);
}

// With 0x02 set, selecting 0x08 gives 0x0A, or 0x08 alone when only a single day is allowed.
// Deselecting clears just the given day in both modes and may leave none.
void ScheduleEditor::setDay(std::uint32_t bit, bool selected)
{
    // Keeps bit 0 out of the mask, as open does.
    bit &= 0xFE;
    if (m_singleDay)
        m_dayMask = selected ? bit : (m_dayMask & ~bit);
    else
        m_dayMask = selected ? (m_dayMask | bit) : (m_dayMask & ~bit);
}

// Switching on reduces the days to one; switching off leaves the mask alone, so days dropped
// earlier do not come back.
void ScheduleEditor::setOnceOnly(bool onceOnly)
{
    m_current[kScheduleItemOnceOnlyKey] = onceOnly;
    m_singleDay = onceOnly;
    if (onceOnly) {
        // Once only needs a day to stand on, so an empty mask falls back to the day a new schedule
        // starts with.
        if (m_dayMask == 0)
            m_dayMask = 0x02;
        // One segment only: the first of those selected.
        for (std::uint32_t bit = 0x02; bit <= 0x80; bit <<= 1)
            if (m_dayMask & bit) {
                // The lowest bit wins: 0x28 holds 0x08 and 0x20 and becomes 0x08.
                m_dayMask = bit;
                break;
            }
    }
}

// Switching either way puts the placeholder back as the choice, so after switching on a script has
// to be chosen before ok passes.
void ScheduleEditor::setRunScript(bool on)
{
    m_current[kScheduleItemRunScriptKey] = on;
    rebuildMenu(std::nullopt);
}

// Counts by file name over the list given to open. A schedule counts when it names a script, even
// if running it is off, and the stored form of the schedule being edited counts too.
std::map<std::string, int> ScheduleEditor::scriptsSelectedBySchedules() const
{
    std::map<std::string, int> counts;
    for (const Value& v : m_list)
        if (const Dictionary* d = v.dictionary())
            if (const std::string* name = editorString(*d, kScheduleItemScriptNameKey); name && !name->empty())
                ++counts[*name];
    return counts;
}

// Merges three sources: the folder's files at count 0, the counts from the schedules, and the
// present choice. With a and b in the folder, two schedules using b, one using c, and a chosen,
// the result is a 1, b 2, c 1; c is listed although it has no file.
std::vector<ScriptEntry> ScheduleEditor::completeScriptList() const
{
    std::vector<ScriptEntry> entries;
    for (const ScriptFile& file : m_scripts.scripts())
        entries.push_back({ file.name, 0 });
    const auto used = scriptsSelectedBySchedules();
    for (const auto& [name, count] : used) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const ScriptEntry& e) { return e.name == name; });
        if (it != entries.end())
            it->count = count;
        else
            entries.push_back({ name, count });
    }
    // Only a choice no schedule uses yet is counted here; otherwise the script of the schedule
    // being edited would count twice.
    if (const auto chosen = chosenScript(); chosen && !used.count(*chosen))
        for (ScriptEntry& e : entries)
            if (e.name == *chosen)
                e.count = 1;
    return entries;
}

// Only the tag and the name are looked at, so a script that is missing or has wrong permissions
// still counts as chosen.
std::optional<std::string> ScheduleEditor::chosenScript() const
{
    if (m_menu.empty() || m_menu.front().tag != kScriptItem || !m_menu.front().name || m_menu.front().name->empty())
        return std::nullopt;
    return m_menu.front().name;
}

// Builds the new menu aside and puts `show` in its first place; without `show` the placeholder
// stays there. Until the end m_menu is still the old menu, and completeScriptList reads the
// previous choice from it.
void ScheduleEditor::rebuildMenu(const std::optional<std::string>& show)
{
    const bool frozen = m_scripts.frozen();
    std::vector<ScriptFile> files = m_scripts.scripts();
    std::vector<ScriptEntry> entries;
    if (!m_menu.empty()) // the list counts the present choice as in use
        entries = completeScriptList();
    else
        for (const ScriptFile& f : files)
            entries.push_back({ f.name, 0 });
    // Compares bytes, so "B.sh" comes before "a.sh".
    std::sort(
        entries.begin(), entries.end(), [](const ScriptEntry& a, const ScriptEntry& b) { return a.name < b.name; });

    std::vector<ScriptMenuItem> menu;
    // Item 0 is the place of the choice and is overwritten below when a script is to be shown.
    menu.push_back({ kScriptPlaceholder, localized("No script selected"), std::nullopt, false });
    menu.push_back({ kScriptSeparatorTop, "", std::nullopt, false });
    // Counts the script items between the two separators; the bottom separator is there only while
    // this is above zero.
    std::size_t scripts = 0;
    for (const ScriptEntry& entry : entries) {
        auto file = std::find_if(files.begin(), files.end(), [&](const ScriptFile& f) { return f.name == entry.name; });
        ScriptMenuItem item { kScriptItem, entry.name, entry.name, true };
        if (file == files.end()) {
            // A missing script the user has turned away from disappears from the menu, unless two
            // or more schedules name it and it still matters to another one.
            if (m_unusedMissingScript == entry.name && entry.count < 2)
                continue;
            // Only the title gets the suffix; the name stays the bare file name, which is what
            // chosenScript returns and the schedule stores.
            item.title += editorMissingSuffix();
            item.enabled = false;
        } else if (!file->usable) {
            item.title += localized(" (incorrect permission)");
            item.enabled = false;
        }
        menu.push_back(std::move(item));
        ++scripts;
    }
    if (scripts > 0)
        menu.push_back({ kScriptSeparatorBottom, "", std::nullopt, false });
    ScriptMenuItem add { kScriptAdd, localized("Add script…"), std::nullopt, !frozen };
    add.tooltip = localized("The computer must be Thawed before you can add scripts.");
    menu.push_back(add);
    // The entries include scripts without a file, so one that is only named by a schedule is
    // enough to enable this item.
    ScriptMenuItem del { kScriptDelete, localized("Delete script…"), std::nullopt, !frozen && !entries.empty() };
    del.tooltip = localized("The computer must be Thawed before you can delete scripts.");
    menu.push_back(del);

    // Moves the script to the top instead of listing it twice.
    if (show && !show->empty()) {
        auto found = std::find_if(menu.begin() + 2, menu.end(),
            [&](const ScriptMenuItem& i) { return i.tag == kScriptItem && i.name == *show; });
        if (found != menu.end()) {
            // Copied before the erase, which makes the iterator invalid.
            menu[0] = *found;
            menu.erase(found);
            // The last script has moved up, so nothing is left between the separators. With a.sh
            // as the only script and chosen, the menu is a.sh, top separator, add, delete and the
            // hidden item.
            if (--scripts == 0)
                menu.erase(std::find_if(
                    menu.begin(), menu.end(), [](const ScriptMenuItem& i) { return i.tag == kScriptSeparatorBottom; }));
        } else {
            // The script is in neither the folder nor the list, or was left out above: it is still
            // shown as the choice, marked as missing, so the stored name is not lost.
            menu[0] = { kScriptItem, *show + editorMissingSuffix(), *show, false };
        }
    }
    // Goes last so that the indexes of the visible items, which choose takes, are not shifted.
    ScriptMenuItem hidden { kScriptPlaceholder, localized("No script selected"), std::nullopt, false };
    hidden.hidden = true;
    menu.push_back(hidden);
    // Stored before the notice goes out, because the listener reads the menu through menu().
    m_menu = std::move(menu);
    menuChanged();
}

// Reads the folder again and keeps the choice; if its file has gone meanwhile, the choice now
// shows as missing.
void ScheduleEditor::menuWillOpen() { rebuildMenu(chosenScript()); }

// Index 0 is the present choice, so picking it changes nothing. Add and delete are actions and
// leave the choice as it is until they succeed.
void ScheduleEditor::choose(std::size_t index)
{
    if (index >= m_menu.size() || index == 0)
        return;
    // A copy, since the calls below replace m_menu and a reference into it would dangle.
    const ScriptMenuItem item = m_menu[index];
    if (item.tag == kScriptAdd) {
        if (item.enabled)
            addScript();
        return;
    }
    if (item.tag == kScriptDelete) {
        if (item.enabled)
            deleteScript();
        return;
    }
    if (item.tag != kScriptItem || !item.enabled || item.hidden || !item.name)
        return;
    const ScriptMenuItem& first = m_menu.front();
    // Remembers a missing script at the moment the user leaves it for another one, provided a
    // schedule in the list names it. A script with wrong permissions carries another suffix and
    // does not match. This must come before rebuildMenu, which uses it to drop the item.
    if (first.tag == kScriptItem && first.name && first.title == *first.name + editorMissingSuffix()
        && scriptsSelectedBySchedules().count(*first.name) && *first.name != *item.name)
        m_unusedMissingScript = *first.name;
    rebuildMenu(item.name);
}

// Runs as a chain of callbacks: the panel gives a path, a name already known asks before
// replacing, the daemon adds the file, and its answer either rebuilds the menu or shows the
// failure.
void ScheduleEditor::addScript()
{
    m_panels.chooseScriptFile([this](std::string path) {
        if (path.empty())
            return;
        const std::string name = editorFileName(path);
        const auto used = scriptsSelectedBySchedules();
        bool present = false;
        for (const ScriptEntry& e : completeScriptList()) {
            // The same rule by which rebuildMenu hides a missing script: a name no longer shown
            // must not raise the question about replacing it.
            if (e.name == m_unusedMissingScript && (!used.count(e.name) || used.at(e.name) <= 1))
                continue;
            present = present || e.name == name;
        }
        const std::string folder = kQSXScriptsFolderPath;
        // Captures copies because it may run from the replace alert, after the surrounding
        // callback has returned.
        auto add = [this, path, name, folder] {
            auto failed = [this, folder] {
                alert(localized("There was a problem adding a script file."),
                    editorReplaced(
                        localized("The file was not added to \"%@\" folder. Check Console log for more information."),
                        folder));
            };
            // Looked at only now, as the file may have gone while the replace alert was up.
            if (path.empty() || !m_scripts.isFile(path)) {
                failed();
                return;
            }
            m_scripts.addScript(path, [this, name, failed](int code) {
                if (code == kNotAuthorized || code == kCancelled)
                    return;
                // The script just added becomes the choice at once.
                if (code == 0)
                    rebuildMenu(name);
                else
                    failed();
            });
        };
        if (!present) {
            add();
            return;
        }
        Alert replace;
        replace.message = editorReplaced(localized("\"%@\" already exists. Do you want to replace it?"), name);
        replace.informativeText
            = editorReplaced(localized("A file with the same name already exists in the folder \"%@\". "
                                       "Replacing it will overwrite its current contents."),
                folder);
        replace.buttons = { localized("Replace"), localized("Cancel") };
        // Button 0 is Replace; any other answer leaves folder and menu as they are.
        m_prompter.showAlert(replace, Modality::Sheet, [add](int button) {
            if (button == 0)
                add();
        });
    });
}

// Offers the scripts, asks once for confirmation, then deletes them one after another and reports
// failures together at the end.
void ScheduleEditor::deleteScript()
{
    std::vector<ScriptEntry> entries = completeScriptList();
    // The present choice counts as in use too, even if no stored schedule names it.
    const bool anyFree = std::any_of(entries.begin(), entries.end(), [](const ScriptEntry& e) { return e.count < 1; });
    if (!anyFree) {
        alert(localized("All scripts are in use by schedules. Scripts cannot be deleted."),
            localized("Please unselect the script and try again."));
        return;
    }
    const bool someInUse
        = std::any_of(entries.begin(), entries.end(), [](const ScriptEntry& e) { return e.count > 0; });
    // In-use scripts are passed along as well, with their counts; the flag only tells the sheet to
    // show its note about them.
    m_panels.chooseScriptsToDelete(entries, someInUse, [this](std::optional<std::vector<std::string>> chosen) {
        if (!chosen || chosen->empty())
            return;
        Alert confirm;
        confirm.message = localized("Do you want to delete the selected script?");
        confirm.buttons = { localized("Delete"), localized("Cancel") };
        m_prompter.showAlert(confirm, Modality::Application, [this, names = *chosen](int button) {
            if (button != 0)
                return;
            // One at a time: each waits for the daemon's answer before the next goes out.
            struct Run {
                // Progress shared by the callbacks, which run after the confirmation's own
                // callback has returned.
                std::vector<std::string> names;
                std::size_t next = 0;
                bool failed = false;
            };
            auto run = std::make_shared<Run>(Run { names });
            // One alert for the whole run, however many names failed. The menu is rebuilt in any
            // case, since some files may be gone.
            auto finish = [this, run] {
                if (run->failed)
                    alert(localized("There was a problem deleting script file(s)."),
                        localized(
                            "Some of the files may not have been deleted. Check Console log for more information."));
                rebuildMenu(chosenScript());
            };
            // The function sits behind a shared pointer so that the daemon's reply can call it
            // again for the next name.
            auto step = std::make_shared<std::function<void()>>();
            *step = [this, run, finish, step] {
                // The in-use guard holds at the moment of deletion too: the sheet's choice may be old.
                const auto inUse = completeScriptList();
                // The loop itself only passes over names that cannot be sent; the first good one
                // goes out and ends this call. With a in use and b and c free, a is marked as
                // failed, b is sent, and its reply starts the step that sends c.
                while (run->next < run->names.size()) {
                    // The index moves on before the attempt, so a name that fails is not tried
                    // again.
                    const std::string name = run->names[run->next++];
                    const bool used = std::any_of(inUse.begin(), inUse.end(),
                        [&](const ScriptEntry& e) { return e.name == name && e.count > 0; });
                    if (name.empty() || !files::isPlainFileName(name) || used) {
                        run->failed = true;
                        continue;
                    }
                    m_scripts.deleteScript(name, [run, finish, step](int code) {
                        // Without authorization the remaining names are not tried; those already
                        // deleted stay deleted.
                        if (code == kNotAuthorized || code == kCancelled) {
                            finish();
                            return;
                        }
                        // Any other error concerns this file alone, so the run goes on.
                        if (code != 0)
                            run->failed = true;
                        (*step)();
                    });
                    return;
                }
                finish();
                *step = nullptr; // ends the cycle of the step holding itself
            };
            (*step)();
        });
    });
}

// A chosen script whose file is missing is passed on as well; the reason for the failure then
// comes back in the error text.
void ScheduleEditor::showInFinder()
{
    const ScriptMenuItem& first = m_menu.front();
    if (first.tag != kScriptItem || !first.name)
        return;
    std::string error;
    if (!m_scripts.reveal(*first.name, &error)) {
        Alert a;
        a.message = error;
        a.buttons = { localized("OK") };
        m_prompter.showAlert(a, Modality::Sheet, [](int) {});
    }
}

// Checks a copy with the days merged in and stops at the first problem, so one alert is shown at a
// time and m_current is unchanged.
bool ScheduleEditor::ok()
{
    Dictionary candidate = m_current;
    candidate[kScheduleItemDayOfWeekKey] = m_dayMask;
    // Used below only once the name check has passed, which is what makes the dereferences
    // possible.
    const std::string* name = editorString(candidate, kScheduleItemNameKey);
    if (!qsxScheduleItemValidName(candidate)) {
        alert(localized("The schedule name is blank."), localized("Please specify a schedule name."));
        return false;
    }
    if (!fitsScheduleField(*name, kScheduleNameBytes)) {
        alert(localized("The schedule name is too long."), localized("Please specify a shorter schedule name."));
        return false;
    }
    if (qsxScheduleDuplicateName(m_list, candidate)) {
        alert(editorReplaced(localized("\"%@\" already exists."), *name),
            localized("Please specify a different schedule name."));
        return false;
    }
    if (!qsxScheduleItemValidDayOfWeek(candidate)) {
        alert(
            localized("Schedule day is not specified."), localized("Please select at least one day for the schedule."));
        return false;
    }
    if (!qsxScheduleItemValidDuration(candidate)) {
        alert(localized("The duration of the schedule is less than 10 minutes."),
            localized("Please fix the start or end time to create a schedule of at least 10 minutes duration."));
        return false;
    }
    // Asks the menu, since choose and setRunScript do not touch the script name in the dictionary.
    if (editorFlag(candidate, kScheduleItemRunScriptKey) && !chosenScript()) {
        alert(localized("No script selected."), localized("Please select a script or deselect Run script."));
        return false;
    }
    // The minutes matter only when the warning is on; an invalid number behind a switched-off
    // warning does not hold the editor open.
    if (editorFlag(candidate, kScheduleItemWarnUserKey)
        && (!find(candidate, kScheduleItemWarningMinutesKey) || !qsxScheduleItemValidWarningMinute(candidate))) {
        alert(localized("The warning time is invalid."), localized("Please specify a number between 5 and 999."));
        return false;
    }
    // Comes last because comparing times makes sense only after the days and the duration have
    // passed.
    if (const Value* other = qsxScheduleOverlap(m_list, candidate)) {
        alert(localized("Schedule conflicts."),
            scheduleConflictText(other->dictionary() ? *other->dictionary() : Dictionary {}));
        return false;
    }
    return true;
}

// Starts from m_current, so keys the editor does not handle, such as the list's status, are
// carried through.
Dictionary ScheduleEditor::updatedScheduleInfo() const
{
    Dictionary out = m_current;
    out[kScheduleItemDayOfWeekKey] = m_dayMask;
    const std::string* message = editorString(out, kScheduleItemMessageKey);
    if (!message || message->empty())
        out[kScheduleItemMessageKey] = localized("The computer will go into maintenance mode in %d minute(s).");
    // The file name, never the menu's title with its state suffix.
    if (const auto script = chosenScript()) {
        out[kScheduleItemScriptNameKey] = *script;
    } else {
        // With no script chosen, the flag goes off together with the name, so no schedule is left
        // set to run an unnamed script.
        out[kScheduleItemScriptNameKey] = "";
        out[kScheduleItemRunScriptKey] = false;
    }
    return out;
}

} // namespace qsx::control
