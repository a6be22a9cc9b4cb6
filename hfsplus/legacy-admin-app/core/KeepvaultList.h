#pragma once
// The Keepvaults tab's logic: the global Keepvault ("KEEPVAULT") and up to 32 user Keepvaults as
// stored in the data block, the edits collected while the administrator works (add, delete, resize),
// and Apply, which carries them out through the task daemon (deletions, then creations, then resizes)
// before the settings window writes the list into the data block.
//
// Rules kept here beyond the plain sequence:
//   - A create or delete the daemon did not carry out is not recorded as done: a failed image is
//     never written into the data block as existing, a failed delete stays listed; both are reported
//     in the results.
//   - An entry added and deleted again before Apply never reaches the daemon.
//   - A Keepvault that holds a user's home or home folders cannot be deleted until the mapping is
//     removed: its contents (and the user's login) would be lost.
//
// An entry is a dictionary: "_keepvaultName", "_name", "_type" (0 global, 100 user), "_status"
// (0 unchanged, 1 to create, 2 to resize, 3 to delete), "_size" and "_oldSize" (megabytes of
// 1,000,000 bytes), "_used", "dsAttrTypeStandard:UniqueID", "dsAttrTypeStandard:PrimaryGroupID",
// "_picturePath".
#include "hfsplus/legacy-admin-app/core/AppServices.h"
#include "hfsplus/legacy-admin-app/core/KeepvaultRootTasks.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

inline constexpr const char* kGlobalKeepvaultName = "KEEPVAULT";
inline constexpr std::uint64_t kMaxKeepvaultMegabytes = 120000;
inline constexpr std::size_t kMaxUserKeepvaults = 32;

enum KeepvaultStatus : std::uint64_t {
    kKeepvaultExisting = 0,
    kKeepvaultCreate = 1,
    kKeepvaultResize = 2,
    kKeepvaultDelete = 3
};

// What the list reads of the computer.
class KeepvaultSystem {
public:
    virtual ~KeepvaultSystem() = default;
    // Local accounts that may have a Keepvault (user id 501 and up, an existing home other than
    // "/dev/null"), as entries without type, status or size.
    virtual Array systemUsers() = 0;
    // The account of this short name as an entry; nullopt when there is none.
    virtual std::optional<Dictionary> account(const std::string& shortName) = 0;
    // Megabytes in use (rounded up) on "/Volumes/<name>"; nullopt when it cannot be read.
    virtual std::optional<std::uint64_t> usedMegabytes(const std::string& volumeName) = 0;
    virtual std::uint64_t bootVolumeFreeBytes() = 0;
};

// The local directory's accounts and the mounted Keepvault volumes.
std::unique_ptr<KeepvaultSystem> makeLocalKeepvaultSystem();

// The sheets and the progress sheet of the tab.
class KeepvaultSheets {
public:
    virtual ~KeepvaultSheets() = default;
    // The add sheet with its candidates; `done` gets the chosen entries (size and status set) or
    // nullopt when cancelled.
    virtual void openAdd(const Array& candidates, std::function<void(std::optional<Array>)> done) = 0;
    // The resize sheet with the selected entries; `done` gets the new size or nullopt.
    virtual void openResize(const Array& entries, std::function<void(std::optional<std::uint64_t>)> done) = 0;
    virtual void showProgress(const std::string& text) = 0;
    // nullopt: indeterminate; otherwise 0 to 100.
    virtual void setProgress(const std::string& text, std::optional<double> percent) = 0;
    virtual void closeProgress() = 0;
    // The list or the enabling changed.
    virtual void listChanged() = 0;
};

// "%u MB" below 1000 MB, "%.2f GB" from there.
std::string keepvaultSizeText(std::uint64_t megabytes);
// The size field in megabytes (units 0) or gigabytes (units 1).
double keepvaultFieldValue(std::uint64_t megabytes, int units);
std::uint64_t keepvaultFieldMegabytes(double value, int units);
// The add sheet's check of its size; nullopt when valid.
std::optional<Alert> checkAddedKeepvaultSize(std::uint64_t megabytes);

// The resize sheet's start: the entries with their "_used" filled in where the volume could be read,
// the least size that holds every one's contents and whose contents need it, and the field's value.
struct KeepvaultResizeStart {
    Array entries;
    std::uint64_t minimum = 1;
    std::string largestUsed;
    std::uint64_t field = 0;
};
KeepvaultResizeStart startKeepvaultResize(const Array& entries, std::uint64_t field, KeepvaultSystem& system);
std::optional<Alert> checkResizedKeepvaultSize(std::uint64_t megabytes, const KeepvaultResizeStart& start);

class KeepvaultList {
public:
    KeepvaultList(
        RootTasks& tasks, KeepvaultSystem& system, KeepvaultSheets& sheets, Prompter& prompter, SystemActions& actions);

    // The settings window's edited mark and the mapping's owners of Keepvault contents.
    void setMarkWindowEdited(std::function<void()> mark) { m_markWindowEdited = std::move(mark); }
    // Nothing (not an empty list) when the mappings could not be read.
    void setUsersMappedToKeepvault(std::function<std::optional<std::vector<std::string>>()> users)
    {
        m_usersMappedToKeepvault = std::move(users);
    }

    void didLoad(bool frozen);
    // From the data block.
    void setGlobalKeepvault(const Dictionary& settings);
    void setUserKeepvaults(const Array& entries);
    // What the settings window writes into the data block.
    const Dictionary& globalKeepvault() const { return m_globalSettings; }
    const Array& userKeepvaults() const { return m_userKeepvaults; }

    // The table: the user entries, then the global one.
    Array entries() const;
    const Array& resultList() const { return m_results; }
    bool isFrozen() const { return m_frozen; }
    void setIsFrozen(bool frozen);
    bool isEdited() const { return m_dirty; }
    void setIsEdited(bool edited);

    std::string addButtonToolTip() const;
    std::string deleteButtonToolTip() const;
    std::string resizeButtonToolTip() const;

    // Button actions; `selected` names entries by "_keepvaultName".
    void addKeepvault();
    void removeKeepvaults(const std::vector<std::string>& selected);
    void resizeKeepvaults(const std::vector<std::string>& selected);
    // The Keepvaults the data block asks for at first run; false when some were proposed (or when
    // frozen).
    bool addInitialKeepvaults();
    // Carries the edits out; false when the settings window must not write the data block.
    bool applyChanges();

    // Adds the chosen entries: "global" (one entry) and "user" (an array), keeping the 32 limit.
    void addNewKeepvaults(const Dictionary& added);

private:
    Dictionary* findEntry(const std::string& name);
    void showCritical(const std::string& message, const std::string& info);
    void addResult(const std::string& name, bool success, const std::string& reason = {});
    void changed();

    RootTasks& m_tasks;
    KeepvaultSystem& m_system;
    KeepvaultSheets& m_sheets;
    Prompter& m_prompter;
    SystemActions& m_actions;
    std::function<void()> m_markWindowEdited;
    std::function<std::optional<std::vector<std::string>>()> m_usersMappedToKeepvault;

    bool m_dirty = false;
    bool m_defaultsCreated = false;
    Array m_userKeepvaults;
    Dictionary m_globalSettings;
    Array m_removed;
    std::optional<Dictionary> m_globalKV;
    Array m_userKV;
    Array m_results;
    bool m_frozen = true;
};

} // namespace qsx::control
