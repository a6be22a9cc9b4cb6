#pragma once
// Root routines that move a local user's home folder, or single folders of it, to a place that keeps
// its changes (a Keepvault or a thawed volume) and report where they are now. A folder moved away
// leaves a symbolic link at its standard place below "/Users/<name>"; a moved home changes the
// user's NFSHomeDirectory.
#include "platform/core/Value.h"

#include <string>

// The folders a request may move, in the order they are handled: the path below the home folder and
// the key of the request and of the report.
struct QSXMappedFolder {
    const char* path;
    const char* key;
};
inline constexpr QSXMappedFolder kQSXMappedFolders[] = {
    { "/Documents", "_iDocumentsLocation" },
    { "/Library", "_iLibraryLocation" },
    { "/Desktop", "_iDesktopLocation" },
    { "/Pictures", "_iPicturesLocation" },
    { "/Movies", "_iMoviesLocation" },
    { "/Music", "_iMusicLocation" },
    { "/Library/Safari", "_iSafariBookmarksLocation" },
    { "/Library/Application Support/Firefox/Profiles", "_iFirefoxBookmarksLocation" },
};

// Keys of the report and of the request.
inline constexpr const char* kQSXMappingShortNameKey = "_sShortName";
inline constexpr const char* kQSXMappingLongNameKey = "_sLongName";
inline constexpr const char* kQSXMappingUserIconKey = "_gUserIcon";
inline constexpr const char* kQSXMappingHomeDirectoryKey = "dsAttrTypeStandard:NFSHomeDirectory";
inline constexpr const char* kQSXMappingUniqueIDKey = "dsAttrTypeStandard:UniqueID";
inline constexpr const char* kQSXMappingPrimaryGroupIDKey = "dsAttrTypeStandard:PrimaryGroupID";
inline constexpr const char* kQSXMappingOriginalHomeDirectoryKey = "dsAttrTypeStandard:OriginalNFSHomeDirectory";
inline constexpr const char* kQSXMappingOriginalNodeNameKey = "dsAttrTypeStandard:OriginalNodeName";
inline constexpr const char* kQSXMappingIsAdminKey = "isAdmin";
inline constexpr const char* kQSXMappingHomeMoveKey = "homeDirectory";
inline constexpr const char* kQSXMappingSourceKey = "source";
inline constexpr const char* kQSXMappingDestinationKey = "destination";

// Results of DoUserMapping and mapUser; the callers turn them into their messages.
inline constexpr int kQSXMappingDone = 0;
// A malformed request (a name or path that is no plain one included), no such user, a path that is
// there but cannot be read, a missing folder above the new home's folder, or a link that could not
// be removed (or is no link).
inline constexpr int kQSXMappingMalformed = -1;
// Too little free space at a destination, or a create, move or link step failed.
inline constexpr int kQSXMappingFailed = 10001;
inline constexpr int kQSXMappingDestinationExists = 10002;
// A source that is missing or not what the request says.
inline constexpr int kQSXMappingSourceMissing = 10004;

// Appends one report per local user with a UniqueID above 500, a record name and a home other than
// "/dev/null", leaving out the user the process runs as (the one whose UniqueID is the effective uid).
void GetUserMapping(qsx::Array& mappings);
// Nil gives kQSXMappingDone; anything else is mapUser's.
int DoUserMapping(const qsx::Value& request);
// Checks every entry of the request before anything moves, then moves the folders and the home. The
// first failure ends it; folders moved before stay moved, and a folder whose own step failed is left
// whole in one place, its link leading there.
int mapUser(const qsx::Value& request);
// Whether everything the source holds takes less than the free space of the volume the destination
// would be on (that of its nearest existing folder).
bool isBigEnough(const std::string& source, const std::string& destination);
