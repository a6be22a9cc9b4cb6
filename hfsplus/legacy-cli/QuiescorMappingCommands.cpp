// "mapAllUsers": moves the homes of all local users of one kind (administrators, standard or mobile
// users) to their own Keepvaults or to a volume the driver knows, or back to the boot volume, through
// the user-folder mapping routines, which run in this process as root. Nothing is written to the
// driver.
#include "Quiescor.h"

#include "QSXClientLib.h"
#include "QSXUserMapping.h"

#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/services/disk/DiskArbitration.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace quiescor {

namespace {

namespace files = qsx::files;

// Turns a user kind and a destination into one mapping request for each matching account.
// processMapAllUsers checks the frozen state and the two arguments; mapUsers then checks for root,
// asks the driver whether it knows the destination and walks the user list. For each user,
// moveWholeUser works out the new paths, checks them on disk and hands a single dictionary to
// DoUserMapping. The boot volume's name is read once and passed down, because it decides between
// /Users and a folder below /Volumes. A user that cannot be moved does not stop the loop.
constexpr const char* kUserKeepvault = "userkeepvault";
constexpr const char* kVolumesPrefix = "/Volumes/";
constexpr const char* kUsersFolder = "/Users/";

// A null disk, a missing description and a name that is absent or not a string all give nullopt,
// so callers can pass in a freshly created disk reference untested.
std::optional<std::string> volumeNameOf(const qsx::disk::DADiskRef& disk)
{
    if (!disk)
        return std::nullopt;
    const std::optional<qsx::Dictionary> description = qsx::disk::DADiskCopyDescription(disk);
    if (!description)
        return std::nullopt;
    const qsx::Value* name = qsx::find(*description, qsx::disk::kDADiskDescriptionVolumeNameKey);
    if (!name || !name->string())
        return std::nullopt;
    return *name->string();
}

// Whether one of the driver's volume entries is the volume called `name`, byte for byte. Free entries
// may sit between used ones, so the whole table is walked.
bool driverHasVolumeNamed(const QSXData& data, const std::string& name)
{
    qsx::disk::DASessionRef session = qsx::disk::DASessionCreate();
    if (!session)
        return false;
    for (const VolInfo& volume : data.volume) {
        const std::string bsdName = qsx::readField(volume.bsd_name, sizeof volume.bsd_name);
        if (bsdName.empty())
            continue;
        // An empty optional never equals a string, so an entry whose disk or name cannot be read
        // counts as no match.
        if (volumeNameOf(qsx::disk::DADiskCreateFromBSDName(session, bsdName)) == name)
            return true;
    }
    return false;
}

// The name of the volume at "/"; empty when it cannot be read (no destination is then the boot volume).
std::string bootVolumeName()
{
    qsx::disk::DASessionRef session = qsx::disk::DASessionCreate();
    if (!session)
        return {};
    return volumeNameOf(qsx::disk::DADiskCreateFromVolumePath(session, "/")).value_or("");
}

// Null both for an absent key and for a value that is not a string. The pointer is not a copy: use
// it only while the dictionary is alive and unchanged.
const std::string* stringOf(const qsx::Dictionary& user, const char* key)
{
    const auto found = user.find(key);
    return found == user.end() ? nullptr : found->second.string();
}

// The mobile test comes first, so a mobile account with the admin flag is "mobile" and an "admin"
// run leaves it alone. Each user thus has exactly one kind.
std::string kindOf(const qsx::Dictionary& user)
{
    if (user.count(kQSXMappingOriginalHomeDirectoryKey) || user.count(kQSXMappingOriginalNodeNameKey))
        return "mobile";
    const auto admin = user.find(kQSXMappingIsAdminKey);
    if (admin != user.end() && admin->second.boolValue())
        return "admin";
    return "standard";
}

bool hasMappedFolder(const qsx::Dictionary& user)
{
    for (const QSXMappedFolder& folder : kQSXMappedFolders)
        if (user.count(folder.key))
            return true;
    return false;
}

// Links are not followed, so a symbolic link to a folder is refused. The boot volume normally
// appears in /Volumes as such a link, which is why moveWholeUser exempts it from this test.
bool isRealFolder(const std::string& path)
{
    auto st = files::status(path, files::Follow::NotLinks);
    return st && st->type == files::FileType::Folder;
}

// Builds the request that moves the user's home, and the folders of it that live elsewhere, to the
// destination, and runs it.
int moveWholeUser(const qsx::Dictionary& user, const std::string& destination, const std::string& bootName)
{
    const std::string* shortName = stringOf(user, kQSXMappingShortNameKey);
    const std::string* home = stringOf(user, kQSXMappingHomeDirectoryKey);
    // Both become paths below /Volumes and /Users: one plain name each.
    if (!shortName || !files::isPlainFileName(*shortName) || !home)
        return kQSXMappingMalformed;

    std::string newHome;
    if (destination == kUserKeepvault) {
        const std::string volume = kVolumesPrefix + *shortName;
        if (!files::exists(volume)) {
            std::printf("User keepvault does not exist.\n");
            return kQSXMappingMalformed;
        }
        if (!isRealFolder(volume)) {
            std::printf("User keepvault does not exist or is unmounted.\n");
            return kQSXMappingMalformed;
        }
        // For the short name anna this gives /Volumes/anna/Users/anna: the vault's volume carries
        // the user's short name.
        newHome = volume + kUsersFolder + *shortName;
    } else {
        const std::string volume = kVolumesPrefix + destination;
        if (destination != bootName && !isRealFolder(volume)) {
            std::printf("Volume %s does not exist.\n", destination.c_str());
            return kQSXMappingMalformed;
        }
        // With destination Data, anna goes to /Volumes/Data/Users/anna; if Data is the boot
        // volume, to /Users/anna.
        newHome = destination == bootName ? kUsersFolder + *shortName : volume + kUsersFolder + *shortName;
    }

    // A home that stays where it is exists at its own destination, so only a differing path may be
    // refused as taken.
    const bool homesDiffer = newHome != *home;
    if (homesDiffer && files::exists(newHome))
        return kQSXMappingDestinationExists;
    if (!files::exists(*home))
        return kQSXMappingSourceMissing;
    // On the boot volume a home already in place is not the end: folders of it may still live
    // elsewhere, and the request is then built without a home move.
    if (!homesDiffer && destination != bootName) {
        std::printf("User %s is already on /Volumes/%s.\n", shortName->c_str(), destination.c_str());
        return kQSXMappingDone;
    }

    qsx::Dictionary request { { kQSXMappingShortNameKey, qsx::Value(*shortName) } };
    if (homesDiffer)
        request[kQSXMappingHomeMoveKey] = qsx::Value(qsx::Dictionary {
            { kQSXMappingSourceKey, qsx::Value(*home) }, { kQSXMappingDestinationKey, qsx::Value(newHome) } });
    for (const QSXMappedFolder& folder : kQSXMappedFolders) {
        const std::string* location = stringOf(user, folder.key);
        if (!location)
            continue;
        // One missing folder gives up the whole user. As the request runs only after this loop,
        // nothing has been moved by then.
        if (!files::exists(*location))
            return kQSXMappingSourceMissing;
        // No separator is added, so folder.path has to bring its own leading slash.
        request[folder.key] = qsx::Value(qsx::Dictionary { { kQSXMappingSourceKey, qsx::Value(*location) },
            { kQSXMappingDestinationKey, qsx::Value(newHome + folder.path) } });
    }
    if (const auto group = user.find(kQSXMappingPrimaryGroupIDKey); group != user.end())
        request[kQSXMappingPrimaryGroupIDKey] = group->second;
    return DoUserMapping(qsx::Value(std::move(request)));
}

int mapUsers(const std::string& kind, const std::string& destination)
{
    if (::geteuid() != 0) {
        printInsufficientPrivileges(true);
        return kExitPrivilege;
    }
    QSXData status {};
    const kern_return_t code = QSXClientPDBStatus(&status);
    if (code != kIOReturnSuccess) {
        std::printf("Unable to get status, error code is %x\n", static_cast<unsigned>(code));
        return codeStatus(code);
    }
    // The destination becomes a folder of /Volumes: a name that could leave it is no volume's.
    const bool plainName = files::isPlainFileName(destination) && !destination.starts_with('.');
    // The keyword skips the driver lookup, since each user's vault is checked later in
    // moveWholeUser. A volume that is itself called "userkeepvault" can therefore not be chosen by
    // name.
    if (destination != kUserKeepvault && !(plainName && driverHasVolumeNamed(status, destination))) {
        std::printf("Partition does not exist\n");
        return kExitNotFound;
    }

    const std::string bootName = bootVolumeName();
    qsx::Array users;
    GetUserMapping(users);
    bool anyOfKind = false;
    for (const qsx::Value& entry : users) {
        const qsx::Dictionary* user = entry.dictionary();
        if (!user || kindOf(*user) != kind)
            continue;
        // Set before the outcome is known: the closing message is about finding no user of this
        // kind, not about failed moves.
        anyOfKind = true;
        const std::string* shortName = stringOf(*user, kQSXMappingShortNameKey);
        const std::string* home = stringOf(*user, kQSXMappingHomeDirectoryKey);
        const std::string name = shortName ? *shortName : std::string();
        std::printf("Mapping user %s\n", name.c_str());
        // Nothing to do only if all three hold. With boot volume Tiger and home /Users/anna, a
        // single mapped folder still sends anna on to moveWholeUser.
        if (home && *home == kUsersFolder + name && destination == bootName && !hasMappedFolder(*user)) {
            std::printf("User %s is already on /Volumes/%s.\n", name.c_str(), destination.c_str());
            continue;
        }
        // Output to a pipe or file is fully buffered, so without the flush the user's line could
        // appear only after a long move.
        std::fflush(stdout);
        switch (moveWholeUser(*user, destination, bootName)) {
        case kQSXMappingFailed:
            std::printf("Mapping of user %s failed: no room.\n", name.c_str());
            break;
        case kQSXMappingDestinationExists:
            std::printf("Mapping of user %s failed: destination exists.\n", name.c_str());
            break;
        case kQSXMappingSourceMissing:
            std::printf("Mapping of user %s failed: source does not exist.\n", name.c_str());
            break;
        // Success adds no line, and the volume errors were already printed by moveWholeUser.
        default:
            break;
        }
    }
    if (!anyOfKind) {
        std::printf("No users could be moved.\nUsers to move must be located on boot volume.\n");
        return kExitBadArgument;
    }
    return kExitSuccess;
}

} // namespace

CommandResult processMapAllUsers(CommandContext& context)
{
    if (context.frozen) {
        std::printf("Computer is frozen\n");
        context.fail(kExitRefused);
        return std::nullopt;
    }
    const char* example = "[Example] The following is how to map all standard users to the partition named \"Tiger\":";
    const char* sample = "QSXPSWD=password quiescor -u username -p mapAllUsers standard Tiger";
    const char* typeArgument = requiredArgument(context, example, sample);
    if (!typeArgument)
        return kExitBadArgument;
    const std::string kind = firstWord(typeArgument);
    // These must stay the exact strings kindOf returns, as mapUsers compares them directly.
    const bool knownKind = kind == "admin" || kind == "mobile" || kind == "standard";
    if (!knownKind)
        std::printf("Invalid user type. Use one of admin, standard, or mobile\n");
    const char* destination = requiredArgument(context, example, sample);
    if (!destination)
        return kExitBadArgument;
    // Acted on only after the destination is read, so a wrong kind without a destination ends
    // through the missing-argument return above.
    if (!knownKind) {
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    const int mapped = mapUsers(kind, destination);
    if (mapped != kExitSuccess)
        context.fail(mapped);
    return std::nullopt;
}

} // namespace quiescor
