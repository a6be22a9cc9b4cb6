/*
 * Stands in for the driver, the editor window, the script services and the file panels, recording
 * what the code under test asks for and giving back answers the test has set beforehand. The
 * driver and the panels answer within the call. The editor runner and the script tasks keep the
 * callback until the test calls finish or answer, so a test can look at the state in between. None
 * of the fakes carries out a change: after an add, edit or delete the test itself must update the
 * stored schedules or the script files if a later read should show it.
 */
#pragma once
// Recording stand-ins for the Schedules tab: the driver's schedule calls, the editor as the list runs
// it, the Scripts folder with the daemon's script tasks, and the panels.
#include "hfsplus/legacy-admin-app/core/ExportImport.h"
#include "hfsplus/legacy-admin-app/core/ScheduleEditor.h"
#include "hfsplus/legacy-admin-app/core/ScheduleList.h"

#include "platform/core/Uuid.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control::test {

// A schedule entry: `day` a mask, times in minutes.
inline Dictionary scheduleEntry(const std::string& name, std::uint64_t start, std::uint64_t end,
    std::uint64_t day = 0x02, bool active = true, std::uint8_t uuidSeed = 0)
{
    // A seed fills every byte of the UUID. Without one the byte comes from name length and start
    // time: "Busy" at 540 gives 4 * 7 + 540 % 251 + 1 = 67. Names of equal length with the same
    // start get the same UUID, so pass seeds where entries must be distinct.
    Uuid::Bytes bytes {};
    bytes.fill(uuidSeed ? uuidSeed : static_cast<std::uint8_t>(name.size() * 7 + start % 251 + 1));
    return Dictionary {
        { "_scheduleName", name },
        { "_startTime", start },
        { "_endTime", end },
        { "_dayOfWeek", day },
        { "_activateSchedule", active },
        { "_onceOnly", false },
        { "_installUpdates", false },
        { "_shutdownAfter", false },
        { "_takeoverMachine", false },
        { "_warnUser", false },
        { "_warningMinutes", 5 },
        { "_message", "" },
        { "_scriptName", "" },
        { "_runScript", false },
        { "uuid", Uuid(bytes).string() },
    };
}

class FakeScheduleDriver final : public ScheduleDriver {
public:
    Array stored; // what readSchedules gives, and the block that readBlock fills
    // Shared by both ways of reading, so a failure set here hits readSchedules and readBlock
    // alike. The output is filled even then.
    int readResult = 0;
    std::map<std::string, int> results; // "add Name" / "edit Name" / "delete Name" -> code
    std::vector<std::string> calls;

    int readSchedules(Array* schedules) override
    {
        calls.push_back("read");
        *schedules = stored;
        return readResult;
    }
    int readBlock(QSXSchedule* block) override
    {
        calls.push_back("readBlock");
        // The count is taken from the whole list, while the loop below stops at kQSXMaxSchedules
        // so that a longer list does not write past the records.
        block->numberOfSchedules = static_cast<std::uint16_t>(stored.size());
        for (std::size_t i = 0; i < stored.size() && i < kQSXMaxSchedules; ++i)
            block->schedules[i] = scheduleRecord(*stored[i].dictionary());
        return readResult;
    }
    int call(const std::string& verb, const QSXScheduleItem& item)
    {
        // The name is a fixed-size field that may be filled to its last byte without a terminating
        // zero, so the length is bounded by the field's size.
        const std::string key = verb + " " + std::string(item.name, ::strnlen(item.name, sizeof item.name));
        calls.push_back(key);
        records.push_back(item);
        auto it = results.find(key);
        // A call without an entry in results succeeds with 0, so a test names just the calls that
        // should fail, for example "add Name".
        return it == results.end() ? 0 : it->second;
    }
    // Holds the complete items passed to add, edit and delete, in order. Reads are logged in calls
    // alone, so the indexes of the two lists can differ.
    std::vector<QSXScheduleItem> records;
    int addSchedule(const Credentials&, const QSXScheduleItem& item) override { return call("add", item); }
    int editSchedule(const Credentials&, const QSXScheduleItem& item) override { return call("edit", item); }
    int deleteSchedule(const Credentials&, const QSXScheduleItem& item) override { return call("delete", item); }
};

// The editor answers when the test says so.
class FakeEditorRunner final : public ScheduleEditorRunner {
public:
    int runs = 0;
    std::string title;
    std::optional<Dictionary> shown;
    std::function<void(std::optional<Dictionary>)> done;
    void run(const std::string& t, const Dictionary* schedule, const Array&,
        std::function<void(std::optional<Dictionary>)> d) override
    {
        ++runs;
        title = t;
        // Copied, because the pointer is guaranteed only during the call. An empty value records
        // that no schedule was passed.
        shown = schedule ? std::optional<Dictionary>(*schedule) : std::nullopt;
        done = std::move(d);
    }
    void finish(std::optional<Dictionary> result)
    {
        // Moved out before it is called, since the callback may start the editor again and store a
        // new done. A run must come first: calling an empty function throws.
        auto d = std::move(done);
        d(std::move(result));
    }
};

class FakeScriptServices final : public ScriptServices {
public:
    std::vector<ScriptFile> files;
    bool isFrozen = false;
    std::vector<std::string> existing; // paths isFile accepts
    std::vector<std::string> calls;
    // Tasks not yet answered, oldest first, in the same order as their entries in calls.
    std::deque<std::function<void(int)>> pending;
    std::vector<std::string> revealed;
    bool revealWorks = true;

    std::vector<ScriptFile> scripts() override { return files; }
    bool frozen() override { return isFrozen; }
    bool isFile(const std::string& path) override
    {
        return std::find(existing.begin(), existing.end(), path) != existing.end();
    }
    void addScript(const std::string& path, std::function<void(int)> done) override
    {
        calls.push_back("add " + path);
        pending.push_back(std::move(done));
    }
    void deleteScript(const std::string& name, std::function<void(int)> done) override
    {
        calls.push_back("delete " + name);
        pending.push_back(std::move(done));
    }
    // The daemon answers the oldest task.
    void answer(int code)
    {
        // On an empty queue this fails the test and returns, so front() is not reached.
        ASSERT_FALSE(pending.empty()) << "no script task is waiting";
        auto done = std::move(pending.front());
        // Removed before the callback runs, because a deletion run queues its next task from
        // inside it.
        pending.pop_front();
        done(code);
    }
    bool reveal(const std::string& name, std::string* error) override
    {
        revealed.push_back(name);
        if (!revealWorks)
            *error = "The file \"" + name + "\" couldn't be opened.";
        return revealWorks;
    }
};

// Both panels call back before they return, so the answers must be set before the menu item is
// chosen. An empty toDelete is passed on as no list at all, which differs from an empty list.
class FakeScriptPanels final : public ScriptPanels {
public:
    std::string chosenFile;
    std::optional<std::vector<std::string>> toDelete;
    std::vector<ScriptEntry> sheetEntries;
    bool sheetNote = false;
    int sheets = 0;
    void chooseScriptFile(std::function<void(std::string)> done) override { done(chosenFile); }
    void chooseScriptsToDelete(const std::vector<ScriptEntry>& entries, bool note,
        std::function<void(std::optional<std::vector<std::string>>)> done) override
    {
        ++sheets;
        sheetEntries = entries;
        sheetNote = note;
        done(toDelete);
    }
};

// Export and import return the same path, so a test can write a file and read it back without
// changing the fake.
class FakeFilePanels final : public SettingsFilePanels {
public:
    std::string path;
    void chooseExportFile(const std::string&, std::function<void(std::string)> done) override { done(path); }
    void chooseImportFile(std::function<void(std::string)> done) override { done(path); }
};

} // namespace qsx::control::test
