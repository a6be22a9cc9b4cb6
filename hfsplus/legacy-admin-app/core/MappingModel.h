#pragma once
// One local user's folder mapping: where the home folder and its eight movable parts are now (the
// task daemon's report), where the administrator wants them, and the move request that turns the one
// into the other. The mapping window shows one of these per user; its menus read and write the
// displayed values below.
//
// Path forms (S the user's short name, P a volume name, sub and loc of kMappingParts):
//   home on the boot volume "/Users/S", a part there "/Users/S<loc>";
//   home in the user's Keepvault "/Volumes/S/Users/S", a part there "/Volumes/S<sub>";
//   home on volume P "/Volumes/P/Users/S", a part there "/Volumes/P/S<sub>";
//   a part inside a moved home "/Volumes/S-or-P/Users/S<loc>".
#include "platform/core/Value.h"

#include <optional>
#include <string>
#include <vector>

namespace qsx::control {

// Displayed values.
inline constexpr const char* kMappingBootVolume = "Boot Volume";
inline constexpr const char* kMappingUserKeepvault = "User Keepvault";
inline constexpr const char* kMappingGlobalKeepvault = "Global Keepvault";
inline constexpr const char* kMappingPartially = "partiallyMapped";
inline constexpr const char* kMappingNotMapped = "Not Mapped";

// The key under which the wanted home is kept in the mapping.
inline constexpr const char* kMappingHomeKey = "homeDirectory";
// Result keys added by the window after a move.
inline constexpr const char* kMappingMappedKey = "mapped";
inline constexpr const char* kMappingReasonKey = "reason";

struct MappingPart {
    const char* key;
    const char* sub; // suffix of the destination in a Keepvault or on a volume
    const char* location; // below the home on the boot volume
    const char* title;
};
inline constexpr MappingPart kMappingParts[] = {
    { "_iDocumentsLocation", "/Documents", "/Documents", "Documents" },
    { "_iLibraryLocation", "/Library", "/Library", "Library" },
    { "_iDesktopLocation", "/Desktop", "/Desktop", "Desktop" },
    { "_iPicturesLocation", "/Pictures", "/Pictures", "Pictures" },
    { "_iMoviesLocation", "/Movies", "/Movies", "Movies" },
    { "_iMusicLocation", "/Music", "/Music", "Music" },
    { "_iSafariBookmarksLocation", "/Safari", "/Library/Safari", "Safari Bookmarks" },
    { "_iFirefoxBookmarksLocation", "/Profiles", "/Library/Application Support/Firefox/Profiles", "Firefox Bookmarks" },
};
const MappingPart* mappingPart(const std::string& key);

// "/a/b" → "/", "a", "b" (a trailing slash adds nothing).
std::vector<std::string> pathComponents(const std::string& path);

class UserMapping {
public:
    // From the daemon's per-user record.
    explicit UserMapping(const Dictionary& record);

    const Dictionary& originalMapping() const { return m_original; }
    const Dictionary& mapping() const { return m_mapping; }
    Dictionary& mapping() { return m_mapping; }
    bool canBePartiallyMapped() const { return m_canBePartiallyMapped; }
    std::string shortName() const;
    std::string longName() const;
    // A mobile account (its home was made from a network one): never partially mapped.
    bool isMobile() const;

    // The wanted home: a home path or kMappingPartially; nullopt when the record's home was not
    // recognised.
    std::optional<std::string> homeFolder() const;
    // kMappingPartially is ignored when the home is not on the boot volume.
    void setHomeFolder(const std::optional<std::string>& home);
    bool isPartiallyMapped() const;

    // The menus' values.
    std::string displayedHome() const;
    void setDisplayedHome(const std::string& value);
    std::string displayedPart(const std::string& key) const;
    void setDisplayedPart(const std::string& key, const std::string& value);
    // The check boxes: false whenever the home is not partially mapped.
    bool partEnabled(const std::string& key) const;
    void setPartEnabled(const std::string& key, bool enabled);

    bool isEqualToOriginal() const;
    // The moves that carry the present mapping out; nullopt when there is none.
    std::optional<Dictionary> moveRequest() const;

private:
    Dictionary m_original;
    Dictionary m_mapping;
    Dictionary m_enabled;
    bool m_canBePartiallyMapped = false;
};

// Whether the record keeps the user's home or a part of it in the user's own Keepvault.
bool mapsIntoOwnKeepvault(const Dictionary& record);

// The mapping plan file, written outside the application and only read here: which classes of users
// get their home moved, and where.
inline constexpr const char* kMappingPlanPath = "/Library/Preferences/com.tessaril.MappingData.plist";

struct MappingPlanClass {
    bool mapped = false;
    int where = 0; // 4001 or 4002: each user's own Keepvault; otherwise the partition
    std::string partition;
};
struct MappingPlan {
    MappingPlanClass admins;
    MappingPlanClass standard;
    MappingPlanClass mobile;
};
MappingPlan parseMappingPlan(const Dictionary& plist);

// The home the plan wants for this user; nullopt when the plan says nothing for the user's class, the
// user has moved parts, or the plan's partition is none of `volumes` (names).
std::optional<std::string> plannedHome(
    const MappingPlan& plan, const UserMapping& user, const std::vector<std::string>& volumes);

} // namespace qsx::control
