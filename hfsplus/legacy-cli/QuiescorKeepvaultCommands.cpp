// The Keepvault commands: create the Keepvaults the first-run settings ask for, remove one or all of
// them, and resize one. The disk-image work runs in this process through the Keepvault task routines,
// so every command but the refused "tagUserKeepvaults" needs root and a thawed computer; the outcome is
// recorded in the Keepvault fields of the working copy, which the common tail writes back.
#include "Quiescor.h"

#include "QSXKeepvaultTasks.h"
#include "QSXRestart.h"

#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/Text.h"
#include "platform/services/directory/Directory.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace quiescor {

namespace {

namespace files = qsx::files;
using qsx::directory::Directory;

constexpr const char* kGlobalKeepvaultName = "KEEPVAULT";
constexpr const char* kGlobalDisplayName = "Global Keepvault";
constexpr const char* kGlobalArgument = "global";
constexpr const char* kGlobalVolume = "/Volumes/KEEPVAULT";
constexpr const char* kVolumesFolder = "/Volumes/";
constexpr const char* kImageExtension = ".dmg";
constexpr std::uint64_t kUserKeepvaultType = 100;
constexpr std::uint64_t kBytesPerMB = 1000000;
constexpr std::uint64_t kLargestKeepvaultMB = 120000;
constexpr std::uint32_t kLastSystemUserId = 500;
constexpr const char* kNoHome = "/dev/null";

constexpr const char* kFrozen = "COMMAND FAILED (target is frozen)";
constexpr const char* kNoGlobal = "COMMAND FAILED (Global Keepvault does not exist)";
constexpr const char* kNoSuchKeepvault = "COMMAND FAILED (Keepvault \"%s\" does not exist)\n";
constexpr const char* kNothingToRemove = "COMMAND FAILED (No Keepvault to remove)";
constexpr const char* kInvalidSize = "Invalid Keepvault Size";
// A volume that does not let go keeps its image: removing the file under a mounted volume would lose
// what is written to it meanwhile.
constexpr const char* kStillMounted = "Unable to unmount /Volumes/%s: its Keepvault image was kept.\n";

bool isRoot() { return ::geteuid() == 0; }

// How a command's refusal of a user other than root reads.
enum class PrivilegesLine { FullStop, EmptyLineBefore, Plain };

// The gate every Keepvault command opens with: a thawed computer, then root. The status to end with
// when it refuses.
std::optional<int> refusedUnlessThawedAndRoot(const CommandContext& context, PrivilegesLine line)
{
    if (context.frozen) {
        std::printf("%s\n", kFrozen);
        return kExitRefused;
    }
    if (isRoot())
        return std::nullopt;
    if (line == PrivilegesLine::FullStop)
        std::printf("Insufficient privileges to run this command - run as root user.\n");
    else
        printInsufficientPrivileges(line == PrivilegesLine::EmptyLineBefore);
    return kExitPrivilege;
}

std::uint64_t freeMegabytesOnBootVolume() { return GetFreeSpaceOnBootVolume() / kBytesPerMB; }

std::string userImagePath(const std::string& name)
{
    std::string image = kUserKeepvaultFormat;
    image.replace(image.find("%@"), 2, name);
    return image;
}

std::string slotName(const UsrKvSpc& slot) { return qsx::readField(slot.name, sizeof slot.name); }

UsrKvSpc* slotNamed(QSXData& data, const std::string& name)
{
    for (UsrKvSpc& slot : data.userKeepvault)
        if (slot.name[0] != 0 && slotName(slot) == name)
            return &slot;
    return nullptr;
}

// The whole entry: the driver takes only an all-zero entry for a free one, so no old name bytes stay
// behind the cleared first one.
void clearSlot(UsrKvSpc& slot) { std::memset(&slot, 0, sizeof slot); }

// Unmounts "/Volumes/<volumeName>" when it is there, then deletes the image. A name that cannot be a
// Keepvault's never had an image of ours and never names a path here: nothing is touched for it. A
// missing image counts as removed. False only when the volume did not unmount (the image stays) or
// the image could not be deleted.
bool removeKeepvaultImage(const std::string& volumeName, const std::string& image)
{
    if (!files::exists(image))
        return true;
    const std::string volume = kVolumesFolder + volumeName;
    if (files::exists(volume) && doUnmountTask(volume) != 0) {
        std::printf(kStillMounted, volumeName.c_str());
        return false;
    }
    return files::removeFile(image).ok();
}

// Megabytes of a volume in use, rounded up; nothing when its file-system attributes cannot be read.
// A folder left in /Volumes by a volume that is gone is no volume: its attributes would be those of
// the boot volume.
std::optional<std::uint64_t> usedMegabytes(const std::string& volume)
{
    const auto mounted = files::status(volume);
    const auto volumes = files::status(kVolumesFolder);
    if (!mounted || !volumes || mounted->device == volumes->device)
        return std::nullopt;
    const qsx::Result<std::string> host = qsx::PathMapper::map(volume);
    if (!host)
        return std::nullopt;
    // The file layer reports free space only; the used space needs the volume's size as well.
    struct statvfs attributes { };
    if (::statvfs(host->c_str(), &attributes) != 0)
        return std::nullopt;
    const unsigned __int128 size = static_cast<unsigned __int128>(attributes.f_blocks) * attributes.f_frsize;
    const unsigned __int128 free = static_cast<unsigned __int128>(attributes.f_bfree) * attributes.f_frsize;
    const unsigned __int128 used = size > free ? size - free : 0;
    return static_cast<std::uint64_t>((used + kBytesPerMB - 1) / kBytesPerMB);
}

// Whole megabytes of an image's minimum size as hdiutil gives it (512-byte sectors), rounded up.
std::uint64_t imageMinimumMegabytes(const std::string& image)
{
    const qsx::Value minimum = doResizeTask(image);
    std::uint64_t sectors = 0;
    if (minimum.kind() == qsx::Value::Kind::Unsigned)
        sectors = minimum.uint64Value();
    else if (minimum.kind() == qsx::Value::Kind::Integer && minimum.int64Value() > 0)
        sectors = minimum.uint64Value();
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * 512;
    return static_cast<std::uint64_t>((bytes + kBytesPerMB - 1) / kBytesPerMB);
}

// A user Keepvault to create: the user's record name, full name, ids and picture.
qsx::Dictionary userKeepvaultRequest(const qsx::directory::Record& user, std::uint32_t sizeMB)
{
    qsx::Dictionary request {
        { kKeepvaultTaskNameKey, qsx::Value(user.name) },
        { "_name", qsx::Value(user.firstString(qsx::directory::kRealName).value_or(user.name)) },
        { kKeepvaultTaskTypeKey, qsx::Value(kUserKeepvaultType) },
        { "_status", qsx::Value(std::uint64_t { 1 }) },
        { kKeepvaultTaskSizeKey, qsx::Value(std::uint64_t { sizeMB }) },
    };
    if (auto uid = user.firstString(qsx::directory::kUniqueID))
        request[kKeepvaultTaskUniqueIDKey] = qsx::Value(*uid);
    if (auto gid = user.firstString(qsx::directory::kPrimaryGroupID))
        request[kKeepvaultTaskPrimaryGroupIDKey] = qsx::Value(*gid);
    if (auto picture = user.firstString(qsx::directory::kPicture))
        request["_picturePath"] = qsx::Value(*picture);
    return request;
}

// The local users who get a Keepvault of their own: an id above the system's, a home, and no
// Keepvault yet (those are named and left out).
std::vector<qsx::directory::Record> keepvaultCandidates(const QSXData& data)
{
    std::vector<qsx::directory::Record> candidates;
    auto users = Directory::query(qsx::directory::RecordType::Users);
    if (!users)
        return candidates;
    for (qsx::directory::Record& user : *users) {
        const std::optional<unsigned long> uid
            = parseDecimal(user.firstString(qsx::directory::kUniqueID).value_or("").c_str(), 0xffffffffUL);
        const std::optional<std::string> home = user.firstString(qsx::directory::kNFSHomeDirectory);
        if (!uid || *uid <= kLastSystemUserId || !home || *home == kNoHome)
            continue;
        const bool hasOne = std::any_of(std::begin(data.userKeepvault), std::end(data.userKeepvault),
            [&user](const UsrKvSpc& slot) { return slot.name[0] != 0 && slotName(slot) == user.name; });
        if (hasOne) {
            std::printf("Keepvault \"%s\" already exists\n", user.name.c_str());
            continue;
        }
        candidates.push_back(std::move(user));
    }
    return candidates;
}

// Every ".dmg" of the Keepvault folder and the folders below it. Links are entries like any other:
// never followed, so the walk cannot leave the folder.
void collectImages(const std::string& folder, std::vector<std::string>& images)
{
    auto names = files::listFolder(folder);
    if (!names)
        return;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        const std::string path = folder + "/" + name;
        auto st = files::status(path, files::Follow::NotLinks);
        if (!st)
            continue;
        if (st->type == files::FileType::Folder)
            collectImages(path, images);
        else if (name.size() > std::strlen(kImageExtension) && name.ends_with(kImageExtension))
            images.push_back(path);
    }
}

} // namespace

CommandResult processCreateKeepvault(CommandContext& context)
{
    if (const auto refused = refusedUnlessThawedAndRoot(context, PrivilegesLine::FullStop))
        return *refused;
    QSXData& data = context.data;
    const std::uint64_t freeMB = freeMegabytesOnBootVolume();
    const bool global = data.createKVOnFirstRun != 0 && data.globalKVSize != 0;

    std::uint64_t needed = 0;
    if (global && data.hasGlbKeepvault == 0)
        needed = data.globalKVSize;
    std::vector<qsx::directory::Record> candidates;
    if (data.createUserKVOnFirstRun != 0 && data.sizeOfUserKV != 0) {
        candidates = keepvaultCandidates(data);
        const std::uint64_t count = std::min<std::uint64_t>(candidates.size(), std::size(data.userKeepvault));
        needed += count * data.sizeOfUserKV;
    }
    if (freeMB < needed) {
        std::printf("Insufficient disk space on startup volume\n");
        return kExitNoRoom;
    }

    if (global) {
        if (data.hasGlbKeepvault != 0) {
            std::printf("Global Keepvault already exists\n");
        } else {
            std::printf("Creating Global Keepvault\n");
            const qsx::Dictionary request {
                { kKeepvaultTaskNameKey, qsx::Value(std::string(kGlobalKeepvaultName)) },
                { "_name", qsx::Value(std::string(kGlobalDisplayName)) },
                { kKeepvaultTaskTypeKey, qsx::Value(kGlobalKeepvaultType) },
                { "_status", qsx::Value(std::uint64_t { 1 }) },
                { kKeepvaultTaskSizeKey, qsx::Value(std::uint64_t { data.globalKVSize }) },
                { kKeepvaultTaskUniqueIDKey, qsx::Value(std::string("0")) },
                { kKeepvaultTaskPrimaryGroupIDKey, qsx::Value(std::string("80")) },
            };
            std::fflush(stdout); // our lines come before anything hdiutil prints
            if (doCreateKeepvault(request))
                data.hasGlbKeepvault = 1;
            else
                std::printf("Failed to create Global Keepvault\n");
        }
    }

    auto candidate = candidates.begin();
    for (UsrKvSpc& slot : data.userKeepvault) {
        if (candidate == candidates.end())
            break;
        if (slot.name[0] != 0)
            continue;
        // A slot stays free for the next candidate until one is created in it.
        while (candidate != candidates.end()) {
            const qsx::directory::Record& user = *candidate++;
            std::printf("Creating Keepvault \"%s\"\n", user.name.c_str());
            std::fflush(stdout);
            if (doCreateKeepvault(userKeepvaultRequest(user, data.sizeOfUserKV))) {
                std::memset(slot.name, 0, sizeof slot.name);
                std::memcpy(slot.name, user.name.data(), std::min(user.name.size(), sizeof slot.name - 1));
                slot.sizeInMB = data.sizeOfUserKV;
                break;
            }
            std::printf("Failed to create user Keepvault \"%s\"\n", user.name.c_str());
        }
    }

    data.createUserKVOnFirstRun = 0;
    data.createKVOnFirstRun = 0;
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult processRemoveKeepvault(CommandContext& context)
{
    const char* argument
        = requiredArgument(context, "[Example] The following is how to remove a single Keepvault named \"jsmith\":",
            "QSXPSWD=password quiescor -u username -p removeKeepvault jsmith");
    if (!argument)
        return kExitBadArgument;
    if (const auto refused = refusedUnlessThawedAndRoot(context, PrivilegesLine::EmptyLineBefore))
        return *refused;
    QSXData& data = context.data;
    const std::string name = firstWord(argument);
    if (name == kGlobalArgument) {
        if (data.hasGlbKeepvault == 0) {
            std::printf("%s\n", kNoGlobal);
            return kExitRefused;
        }
        if (!removeKeepvaultImage(kGlobalKeepvaultName, kGlobalKeepvaultPath)) {
            context.fail(kExitRefused);
            return std::nullopt;
        }
        data.hasGlbKeepvault = 0;
        data.globalKVSize = 0;
        data.createKVOnFirstRun = 0;
        context.writeNeeded = true;
        return std::nullopt;
    }
    UsrKvSpc* slot = slotNamed(data, name);
    if (!slot) {
        std::printf(kNoSuchKeepvault, name.c_str());
        return kExitRefused;
    }
    // The slot's name becomes a path: one that could leave the Keepvault folder or "/Volumes" names no
    // image of ours, and only the slot is cleared.
    if (isKeepvaultName(name) && !removeKeepvaultImage(name, userImagePath(name))) {
        context.fail(kExitRefused);
        return std::nullopt;
    }
    clearSlot(*slot);
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult processRemoveAllKeepvault(CommandContext& context)
{
    if (const auto refused = refusedUnlessThawedAndRoot(context, PrivilegesLine::Plain))
        return *refused;
    auto folder = files::status(kKeepvaultFolderPath, files::Follow::NotLinks);
    if (!folder || folder->type != files::FileType::Folder) {
        std::printf("%s\n", kNothingToRemove);
        return kExitNotFound;
    }

    std::vector<std::string> images;
    collectImages(kKeepvaultFolderPath, images);
    bool allRemoved = true;
    for (const std::string& image : images) {
        std::string stem = image.substr(image.rfind('/') + 1);
        stem.resize(stem.size() - std::strlen(kImageExtension));
        if (stem == "keepvault")
            stem = kGlobalKeepvaultName;
        // Unmounted first; a stem that is no Keepvault name names no volume of ours.
        const std::string volume = kVolumesFolder + stem;
        if (isKeepvaultName(stem) && files::exists(volume) && doUnmountTask(volume) != 0) {
            std::printf(kStillMounted, stem.c_str());
            allRemoved = false;
            continue;
        }
        if (!files::removeFile(image))
            allRemoved = false;
    }
    if (!allRemoved) {
        // The folder with the images that stay is kept; a second run removes them once they are free.
        context.fail(kExitRefused);
        return std::nullopt;
    }
    if (const qsx::Result<std::string> host = qsx::PathMapper::map(kKeepvaultFolderPath))
        (void)files::removeTree(files::HostPath { *host });
    if (images.empty()) {
        std::printf("%s\n", kNothingToRemove);
        return kExitNotFound;
    }

    QSXData& data = context.data;
    data.hasGlbKeepvault = 0;
    data.hasLogSpace = 0;
    for (UsrKvSpc& slot : data.userKeepvault)
        clearSlot(slot);
    if (data.createKVOnFirstRun == 0) {
        data.globalKVSize = 0;
        data.logSpaceSize = 0;
        data.sizeOfUserKV = 0;
    }
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult processResizeKeepvault(CommandContext& context)
{
    if (const auto refused = refusedUnlessThawedAndRoot(context, PrivilegesLine::Plain))
        return *refused;
    const char* example = "[Example] The following is how to resize Global Keepvault to 500 MB:";
    const char* sample = "QSXPSWD=password quiescor -u username -p resizeKeepvault global 500";
    const char* nameArgument = requiredArgument(context, example, sample);
    if (!nameArgument)
        return kExitBadArgument;
    const char* sizeArgument = requiredArgument(context, example, sample);
    if (!sizeArgument)
        return kExitBadArgument;
    // Decimal digits only: a word, a negative number or digits with anything after them is no size, and
    // reads as 0, below every Keepvault's least size; digits past the largest size read as too large.
    const std::uint64_t newSize = parseDecimal(sizeArgument, kLargestKeepvaultMB).value_or(0);

    QSXData& data = context.data;
    const std::string name = nameArgument;
    const bool global = name == kGlobalArgument;
    UsrKvSpc* slot = nullptr;
    // The Keepvault is looked up before its image is: the name given becomes a path only once it is
    // known to be a Keepvault's.
    if (global) {
        if (data.hasGlbKeepvault == 0) {
            std::printf("%s\n", kNoGlobal);
            return kExitRefused;
        }
    } else {
        slot = slotNamed(data, name);
        if (!slot || !isKeepvaultName(name)) {
            std::printf(kNoSuchKeepvault, name.c_str());
            return kExitRefused;
        }
    }

    const std::uint64_t freeMB = freeMegabytesOnBootVolume();
    const std::string image = global ? kGlobalKeepvaultPath : userImagePath(name);
    const std::string volume = global ? kGlobalVolume : kVolumesFolder + name;
    std::uint64_t imageMinimum = 0;
    if (files::exists(image))
        imageMinimum = imageMinimumMegabytes(image);
    std::uint64_t lowerBound = 1;
    if (const std::optional<std::uint64_t> used = usedMegabytes(volume))
        lowerBound = std::max({ lowerBound, *used, imageMinimum });

    if (newSize > kLargestKeepvaultMB) {
        std::printf("%s\nThe unit for the new size is MB and Keepvault size must be %u MB (120 GB) or less.\n",
            kInvalidSize, static_cast<unsigned>(kLargestKeepvaultMB));
        return kExitBadArgument;
    }
    if (newSize < lowerBound) {
        if (global)
            std::printf(
                "%s\nThe unit for the new size is MB and Keepvault size must be %llu MB or greater to contain the "
                "contents of the Global Keepvault.\n",
                kInvalidSize, static_cast<unsigned long long>(lowerBound));
        else
            std::printf(
                "%s\nThe unit for the new size is MB and Keepvault size must be %llu MB or greater to contain the "
                "contents of the Keepvault \"%s\".\n",
                kInvalidSize, static_cast<unsigned long long>(lowerBound), name.c_str());
        return kExitBadArgument;
    }

    const std::uint64_t recorded = global ? data.globalKVSize : slot->sizeInMB;
    if (newSize > recorded) {
        const std::uint64_t growth = newSize - recorded;
        // The global Keepvault may take the whole free space, a user's must leave some.
        const bool fits = global ? growth <= freeMB : growth < freeMB;
        if (!fits) {
            std::printf("There isn't enough free space on the boot volume to create the desired Keepvault image.\n"
                        "Delete some files or make the desired Keepvault smaller.\n");
            return kExitBadArgument;
        }
    }

    const qsx::Dictionary request {
        { kKeepvaultTaskNameKey, qsx::Value(global ? std::string(kGlobalKeepvaultName) : name) },
        { kKeepvaultTaskSizeKey, qsx::Value(newSize) },
        { kKeepvaultTaskTypeKey, qsx::Value(global ? kGlobalKeepvaultType : kUserKeepvaultType) },
    };
    std::fflush(stdout);
    const int resized = doResizeKeepvault(request);
    if (resized != 0) {
        context.fail(codeStatus(static_cast<std::uint32_t>(resized)));
        return std::nullopt;
    }
    if (global)
        data.globalKVSize = static_cast<std::uint32_t>(newSize);
    else
        slot->sizeInMB = static_cast<std::uint32_t>(newSize);
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult processTagUserKeepvaults(CommandContext& context)
{
    std::printf("The %s command is not supported in this version of Quiescor\n", context.command.c_str());
    return kExitBadArgument;
}

} // namespace quiescor
