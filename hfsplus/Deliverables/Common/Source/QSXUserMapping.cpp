#include "QSXUserMapping.h"
#include "QSXPathComponents.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/services/directory/Directory.h"

#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

// Named, so that its helpers keep apart from those of the library's other routines built with them.
namespace qsx::usermapping {

bool isBigEnough(const std::string& source, const std::string& destination);

namespace {

namespace directory = qsx::directory;
namespace files = qsx::files;
using directory::Directory;
using directory::RecordType;

constexpr const char* kUsersFolder = "/Users/";
constexpr const char* kNoHome = "/dev/null";
constexpr const char* kAdminGroupName = "admin";
constexpr const char* kFallbackGroupName = "staff";
constexpr const char* kOriginalNFSHomeDirectory = "OriginalNFSHomeDirectory";
constexpr const char* kSidebarListsPath = "/Library/Preferences/com.apple.sidebarlists.plist";
constexpr const char* kOldSidebarListsPath = "/Library/Preferences/com.apple.sidebarlists.old.plist";
constexpr std::uint32_t kFolderMode = 0755;
constexpr std::uint32_t kLastSystemUserId = 500;

std::optional<std::uint32_t> parseId(std::string_view text)
{
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return id;
}

std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A user's name becomes a folder's name below /Users and /Volumes: one plain entry name, never one
// that climbs out ("..") or hides (".").
bool isPlainName(std::string_view name) { return files::isPlainFileName(name) && !name.starts_with('.'); }

// Request paths are compared with the standard places as text and name folders to create, so only
// absolute paths without "." or ".." components or empty ones take part.
bool isPlainPath(std::string_view path)
{
    if (!path.starts_with('/') || path.size() < 2 || path.ends_with('/'))
        return false;
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (!files::isPlainFileName(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

bool isSymbolicLink(const std::string& path)
{
    auto st = files::status(path, files::Follow::NotLinks);
    return st && st->type == files::FileType::SymbolicLink;
}

bool isFolder(const std::string& path)
{
    auto st = files::status(path);
    return st && st->isFolder();
}

// Whether the process may read the item (following a link, as a reader would). The file layer has no
// access test, and the permission rules (ACLs, root) are the host's to apply.
bool isReadable(const std::string& path)
{
    auto host = qsx::PathMapper::map(path);
    return host && ::faccessat(AT_FDCWD, host->c_str(), R_OK, AT_EACCESS) == 0;
}

// Removes a symbolic link, and only one: a folder or file found where a link is expected is the
// user's data and stays.
bool removeLink(const std::string& path) { return isSymbolicLink(path) && files::removeFile(path).ok(); }

void removeTree(const std::string& path)
{
    if (auto host = qsx::PathMapper::map(path))
        (void)files::removeTree(files::HostPath { *host });
}

// A free name beside the item, to take it out of the way in one rename.
std::string asideNameFor(const std::string& path)
{
    const std::string base = parentOf(path) + "/." + lastComponentOf(path) + ".moving-" + std::to_string(::getpid());
    std::string candidate = base;
    for (int n = 1; files::exists(candidate); ++n)
        candidate = base + "-" + std::to_string(n);
    return candidate;
}

// Moves the item so that whatever step fails, the data is whole in one place: a rename within a volume;
// across volumes a whole copy first (a failed copy is removed again), then the original is taken out
// of its place in one rename and only then deleted. A deletion that stops half-way leaves the rest in
// the hidden aside folder, never half a folder where the data was.
qsx::Result<void> moveData(const std::string& from, const std::string& to)
{
    if (files::exists(to))
        return qsx::posixError(qsx::DarwinErrno::kEEXIST, "move " + from + ": something is at " + to);
    auto renamed = files::renameItem(from, to);
    if (renamed || !qsx::isPosixError(renamed.error(), qsx::DarwinErrno::kEXDEV))
        return renamed;
    QSX_TRY(files::copyItem(from, to));
    const std::string aside = asideNameFor(from);
    if (auto taken = files::renameItem(from, aside); !taken) {
        removeTree(to);
        return taken;
    }
    removeTree(aside);
    return {};
}

// The record name of the group whose number is the user's primary group id; "staff" when there is none.
std::string primaryGroupName(const directory::Record& user)
{
    auto id = parseId(user.firstString(directory::kPrimaryGroupID).value_or(""));
    if (!id)
        return kFallbackGroupName;
    auto group = Directory::group(static_cast<gid_t>(*id));
    return group ? group->name : kFallbackGroupName;
}

// A folder to move things into, below a volume that is there: the volume's own folder is never made,
// so that a volume that is not mounted cannot turn into a folder on the (frozen) boot volume.
bool ensureFolderOnVolume(const std::string& volume, const std::string& folder, const files::Ownership& ownership)
{
    if (isFolder(folder))
        return true;
    return isFolder(volume) && files::makeFolders(folder, kFolderMode, ownership).ok();
}

struct FolderMove {
    std::string homePath;
    std::string source;
    std::string destination;
};

struct SourceAndDestination {
    std::string source;
    std::string destination;
};

// The {"source", "destination"} dictionary of an entry, both plain paths.
std::optional<SourceAndDestination> readEntry(const qsx::Value& entry)
{
    const qsx::Dictionary* d = entry.dictionary();
    if (!d)
        return std::nullopt;
    const auto source = d->find(kQSXMappingSourceKey);
    const auto destination = d->find(kQSXMappingDestinationKey);
    if (source == d->end() || destination == d->end() || !source->second.string() || !destination->second.string())
        return std::nullopt;
    SourceAndDestination paths { *source->second.string(), *destination->second.string() };
    if (!isPlainPath(paths.source) || !isPlainPath(paths.destination))
        return std::nullopt;
    return paths;
}

int checkFolderMove(const FolderMove& move)
{
    if (files::status(move.homePath) && !isReadable(move.homePath))
        return kQSXMappingMalformed;
    if (move.homePath == move.source) {
        // The folder itself, not a link to it: moving a link would leave the data behind.
        auto st = files::status(move.homePath, files::Follow::NotLinks);
        if (!st || (st->type != files::FileType::Folder && st->type != files::FileType::Regular))
            return kQSXMappingSourceMissing;
    } else {
        auto target = files::readLink(move.homePath);
        if (!target || *target != move.source || !files::status(move.source))
            return kQSXMappingSourceMissing;
    }
    if (move.homePath != move.destination && files::exists(move.destination))
        return kQSXMappingDestinationExists;
    if (!isBigEnough(move.source, move.destination))
        return kQSXMappingFailed;
    return kQSXMappingDone;
}

// Puts a folder from elsewhere back at its place in the home, which travels elsewhere afterwards.
int moveFolderHome(const FolderMove& move)
{
    if (!removeLink(move.homePath))
        return kQSXMappingFailed;
    if (!moveData(move.source, move.homePath)) {
        (void)files::makeSymbolicLink(move.source, move.homePath);
        return kQSXMappingFailed;
    }
    return kQSXMappingDone;
}

int mapFolderOut(const FolderMove& move, const std::string& name, const files::Ownership& ownership)
{
    const auto parts = common::pathComponents(move.destination);
    if (parts.size() > 3 && parts[1] == "Volumes" && parts[3] == name) {
        const std::string volume = "/Volumes/" + parts[2];
        if (!ensureFolderOnVolume(volume, volume + "/" + name, ownership))
            return kQSXMappingFailed;
    }
    if (!moveData(move.source, move.destination))
        return kQSXMappingFailed;
    if (!files::makeSymbolicLink(move.destination, move.homePath)) {
        // Without its link the folder would be missing from the home: it goes back there.
        (void)moveData(move.destination, move.source);
        return kQSXMappingFailed;
    }
    return kQSXMappingDone;
}

int bringFolderBack(const FolderMove& move)
{
    if (!removeLink(move.homePath))
        return kQSXMappingMalformed;
    if (!moveData(move.source, move.homePath)) {
        (void)files::makeSymbolicLink(move.source, move.homePath);
        return kQSXMappingFailed;
    }
    return kQSXMappingDone;
}

int moveFolderElsewhere(const FolderMove& move, const std::string& name, const files::Ownership& ownership)
{
    const auto parts = common::pathComponents(move.destination);
    if (parts.size() > 4 && parts[1] == "Volumes") {
        const std::string volume = "/Volumes/" + parts[2];
        const std::string folder
            = parts[2] == name && parts[4] == name ? volume + "/Users/" + name : volume + "/" + name;
        if (!ensureFolderOnVolume(volume, folder, ownership))
            return kQSXMappingFailed;
    }
    if (!removeLink(move.homePath))
        return kQSXMappingMalformed;
    if (!moveData(move.source, move.destination)) {
        (void)removeLink(move.homePath);
        (void)files::makeSymbolicLink(move.source, move.homePath);
        return kQSXMappingFailed;
    }
    if (!files::makeSymbolicLink(move.destination, move.homePath)) {
        // A link to the old place would lead nowhere: the data goes back there first.
        if (moveData(move.destination, move.source))
            (void)files::makeSymbolicLink(move.source, move.homePath);
        return kQSXMappingFailed;
    }
    return kQSXMappingDone;
}

int moveHome(const std::string& name, const SourceAndDestination& home)
{
    if (!isBigEnough(home.source, home.destination))
        return kQSXMappingFailed;
    const std::string parent = parentOf(home.destination);
    if (lastComponentOf(parent) == "Users" && !files::exists(parent)
        && !files::makeFolders(parent, kFolderMode, files::Ownership { "root", kAdminGroupName }))
        return kQSXMappingFailed;
    if (!moveData(home.source, home.destination))
        return kQSXMappingFailed;
    // A home attribute left at the old place would give the user an empty home: the home goes back.
    if (!Directory::setAttribute(
            RecordType::Users, name, directory::kNFSHomeDirectory, qsx::Array { qsx::Value(home.destination) })) {
        (void)moveData(home.destination, home.source);
        return kQSXMappingFailed;
    }
    return kQSXMappingDone;
}

void addFirst(qsx::Dictionary& report, const char* key, const directory::Record& record, const char* attribute)
{
    auto it = record.attributes.find(attribute);
    if (it != record.attributes.end() && !it->second.empty())
        report[key] = it->second.front();
}

} // namespace

void getUserMapping(qsx::Array& mappings)
{
    const bool hasAdminGroup = Directory::group(kAdminGroupName).ok();
    auto users = Directory::query(RecordType::Users);
    if (!users)
        return;
    const uid_t self = ::geteuid();
    for (const directory::Record& user : *users) {
        const auto uid = parseId(user.firstString(directory::kUniqueID).value_or(""));
        const auto home = user.firstString(directory::kNFSHomeDirectory);
        if (!uid || *uid <= kLastSystemUserId || user.name.empty() || *uid == self || !home || *home == kNoHome)
            continue;

        qsx::Dictionary report;
        report[kQSXMappingShortNameKey] = qsx::Value(user.name);
        report[kQSXMappingHomeDirectoryKey] = qsx::Value(*home);
        report[kQSXMappingLongNameKey] = qsx::Value(user.firstString(directory::kRealName).value_or(user.name));
        addFirst(report, kQSXMappingUniqueIDKey, user, directory::kUniqueID);
        addFirst(report, kQSXMappingPrimaryGroupIDKey, user, directory::kPrimaryGroupID);
        addFirst(report, kQSXMappingUserIconKey, user, directory::kJPEGPhoto);
        if (!report.count(kQSXMappingUserIconKey))
            addFirst(report, kQSXMappingUserIconKey, user, directory::kPicture);
        addFirst(report, kQSXMappingOriginalHomeDirectoryKey, user, kOriginalNFSHomeDirectory);
        addFirst(report, kQSXMappingOriginalNodeNameKey, user, directory::kOriginalNodeName);
        if (hasAdminGroup && Directory::isMember(user.name, kAdminGroupName).valueOr(false))
            report[kQSXMappingIsAdminKey] = qsx::Value(true);
        for (const QSXMappedFolder& folder : kQSXMappedFolders) {
            const std::string path = *home + folder.path;
            if (!isSymbolicLink(path))
                continue;
            if (auto target = files::readLink(path))
                report[folder.key] = qsx::Value(*target);
        }
        mappings.emplace_back(std::move(report));
    }
}

int mapUser(const qsx::Value& request)
{
    const qsx::Dictionary* entries = request.dictionary();
    if (!entries)
        return kQSXMappingMalformed;
    const auto nameEntry = entries->find(kQSXMappingShortNameKey);
    if (nameEntry == entries->end() || !nameEntry->second.string() || !isPlainName(*nameEntry->second.string()))
        return kQSXMappingMalformed;
    const std::string name = *nameEntry->second.string();
    auto user = Directory::record(RecordType::Users, name);
    if (!user)
        return kQSXMappingMalformed;
    const files::Ownership ownership { name, primaryGroupName(*user) };
    const std::string standardHome = kUsersFolder + name;

    // Every entry is checked before anything moves.
    std::vector<FolderMove> moves;
    for (const QSXMappedFolder& folder : kQSXMappedFolders) {
        const auto entry = entries->find(folder.key);
        if (entry == entries->end())
            continue;
        auto paths = readEntry(entry->second);
        if (!paths)
            return kQSXMappingMalformed;
        if (paths->source == paths->destination)
            continue;
        FolderMove move { standardHome + folder.path, paths->source, paths->destination };
        if (int code = checkFolderMove(move); code != kQSXMappingDone)
            return code;
        moves.push_back(std::move(move));
    }

    std::optional<SourceAndDestination> home;
    if (const auto entry = entries->find(kQSXMappingHomeMoveKey); entry != entries->end()) {
        home = readEntry(entry->second);
        if (!home)
            return kQSXMappingMalformed;
        if (!files::status(home->source))
            return kQSXMappingSourceMissing;
        if (files::exists(home->destination))
            return kQSXMappingDestinationExists;
        if (!files::exists(parentOf(parentOf(home->destination))))
            return kQSXMappingMalformed;
        if (!isBigEnough(home->source, home->destination))
            return kQSXMappingFailed;
    }
    // Folders that live elsewhere come home first when the home moves, so that they travel with it.
    const bool homeMovesAway = home && home->destination != standardHome;

    bool sidebarChanged = false;
    for (const FolderMove& move : moves) {
        // Already at home: it travels with the home as it is.
        if (homeMovesAway && move.homePath == move.source)
            continue;
        if (!isBigEnough(move.source, move.destination))
            return kQSXMappingFailed;
        int code = kQSXMappingDone;
        if (homeMovesAway)
            code = moveFolderHome(move);
        else if (move.homePath == move.source)
            code = mapFolderOut(move, name, ownership);
        else if (move.homePath == move.destination)
            code = bringFolderBack(move);
        else
            code = moveFolderElsewhere(move, name, ownership);
        if (code != kQSXMappingDone)
            return code;
        sidebarChanged = sidebarChanged || !homeMovesAway;
    }

    // The Finder's sidebar still lists the old places; without its file it lists the new ones.
    if (sidebarChanged)
        (void)files::renameItem(standardHome + kSidebarListsPath, standardHome + kOldSidebarListsPath);

    if (home)
        return moveHome(name, *home);
    return kQSXMappingDone;
}

bool isBigEnough(const std::string& source, const std::string& destination)
{
    auto size = files::allocatedSize(source);
    if (!size)
        return false;
    std::string volumePath = destination;
    while (!isFolder(volumePath) && volumePath != "/")
        volumePath = parentOf(volumePath);
    const std::uint64_t free = files::freeSpace(volumePath).valueOr(0);
    return *size < free;
}

} // namespace qsx::usermapping

void GetUserMapping(qsx::Array& mappings) { qsx::usermapping::getUserMapping(mappings); }

int DoUserMapping(const qsx::Value& request)
{
    if (request.isNil())
        return kQSXMappingDone;
    return mapUser(request);
}

int mapUser(const qsx::Value& request) { return qsx::usermapping::mapUser(request); }

bool isBigEnough(const std::string& source, const std::string& destination)
{
    return qsx::usermapping::isBigEnough(source, destination);
}
