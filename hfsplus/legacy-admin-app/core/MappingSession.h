#pragma once
// The user-folder mapping tab's logic: one row per local user as the task daemon reports it (command
// 2), the rules that enable the home menu, the part check boxes and menus, the edits, and the moves
// carried out after the settings were saved (command 3, one request per changed user) with their
// results. Also the plan file's homes at first display, and for the Keepvault list the users whose
// data lies in their own Keepvault.
//
// Rules kept here beyond the plain sequence:
//   - The user running the application is left out by identity (user id), never by full name, which
//     two accounts may share.
//   - A move request that got no result from the daemon counts as failed, never as done.
//   - The plan file belongs to whoever wrote it and is never removed here (the application does not
//     run as root). It only proposes homes that differ from the present ones, so once its moves are
//     done it proposes nothing, and after a cancelled or failed move it proposes them again.
#include "hfsplus/legacy-admin-app/core/KeepvaultRootTasks.h"
#include "hfsplus/legacy-admin-app/core/MappingModel.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

// A non-boot volume as the menus offer it.
struct MappingVolume {
    std::string name;
    std::string bsdName;
    std::string path() const { return "/Volumes/" + name; }
};

struct MappingEnabling {
    bool homeMenu = false;
    bool checkBox[std::size(kMappingParts)] = {};
    bool partMenu[std::size(kMappingParts)] = {};
};

// The progress sheet of the moves.
class MappingProgress {
public:
    virtual ~MappingProgress() = default;
    // "Mapping User "<long name>"." with the user's picture (data or a file path, or nothing).
    virtual void showUser(const std::string& text, const Value& picture, double percent) = 0;
    virtual void closeProgress() = 0;
};

class MappingSession {
public:
    MappingSession(RootTasks& tasks, MappingProgress& progress, std::uint32_t runningUserId);

    void setMarkWindowEdited(std::function<void()> mark) { m_markWindowEdited = std::move(mark); }
    // Reads the plan file; nullopt when there is none.
    void setPlanReader(std::function<std::optional<Dictionary>()> reader) { m_readPlan = std::move(reader); }

    // The non-boot volumes of the settings window's list.
    void setVolumes(std::vector<MappingVolume> volumes) { m_volumes = std::move(volumes); }
    const std::vector<MappingVolume>& volumes() const { return m_volumes; }
    // The data block's Keepvaults: whether a global one exists and the user Keepvaults' names.
    void setKeepvaults(bool hasGlobal, std::vector<std::string> userKeepvaults);
    // The Keepvault list is frozen: nothing can be moved.
    void setFrozen(bool frozen) { m_frozen = frozen; }
    bool frozen() const { return m_frozen; }

    std::vector<UserMapping>& rows() { return m_rows; }
    const std::vector<UserMapping>& rows() const { return m_rows; }
    bool didMapFetch() const { return m_didMapFetch; }
    bool userMappingChanged() const { return m_userMappingChanged; }
    bool mappedSomeone() const { return m_mappedSomeone; }
    void clearMappedSomeone() { m_mappedSomeone = false; }
    const Array& results() const { return m_results; }

    // Command 2 into the rows; true when the daemon answered 0.
    bool getUsersMappings();
    // Reads the rows again; the row to select afterwards (`selected` kept, 0 when none, never past
    // the end); always true.
    bool buildComponentPaths(std::optional<std::size_t>* selected = nullptr);
    // The short names of the users (the running one included) with data in their own Keepvault;
    // nothing when the daemon did not answer 0.
    std::optional<std::vector<std::string>> usersMappedToKeepvault();

    // Enabling for the selected row; nullopt: leave the controls as they are.
    std::optional<MappingEnabling> enabling(std::optional<std::size_t> selected) const;
    // Whether the home menu item with this value can be chosen for the selected row.
    bool validateMenuItem(std::optional<std::size_t> selected, const std::string& value) const;

    // Edits of the selected row.
    void homeChanged(std::size_t row, const std::string& value);
    void partToggled(std::size_t row, const std::string& key, bool on);
    void partMenuChanged(std::size_t row, const std::string& key, const std::string& value);

    // The plan's homes at first display.
    void mapUsersPerhaps();
    // After the settings were saved: the moves, then everything read again.
    void moveUsers();

private:
    std::int64_t remap();
    void edited();

    RootTasks& m_tasks;
    MappingProgress& m_progress;
    std::uint32_t m_runningUserId;
    std::function<void()> m_markWindowEdited;
    std::function<std::optional<Dictionary>()> m_readPlan;
    std::vector<MappingVolume> m_volumes;
    bool m_hasGlobalKeepvault = false;
    std::vector<std::string> m_userKeepvaults;
    bool m_frozen = true;
    std::vector<UserMapping> m_rows;
    Array m_results;
    bool m_didMapFetch = false;
    bool m_userMappingChanged = false;
    bool m_mappedSomeone = false;
};

// The reason shown for a failed move's code (empty for codes without one).
std::string mappingFailureReason(std::int64_t code);

} // namespace qsx::control
