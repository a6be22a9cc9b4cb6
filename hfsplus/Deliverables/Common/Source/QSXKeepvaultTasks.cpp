#include "QSXKeepvaultTasks.h"

#include "platform/core/Files.h"
#include "platform/core/Process.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <limits>
#include <vector>

namespace {

namespace files = qsx::files;

constexpr const char* kHdiutilPath = "/usr/bin/hdiutil";
constexpr const char* kVolumesFolder = "/Volumes/";
constexpr const char* kAgentBundlePath = "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app";
constexpr const char* kVolumeIconSource = "Contents/Resources/Keepvault.icns";
constexpr const char* kVolumeIconName = ".VolumeIcon.icns";
constexpr const char* kIconFallbackGroupName = "staff";
constexpr const char* kMinimumLengthKey = "content-min-length";
constexpr std::size_t kMaxKeepvaultNameBytes = 31;

// The Finder flags, big-endian at bytes 8-9 of a folder's Finder information.
constexpr std::size_t kFinderFlagsOffset = 8;
constexpr std::uint16_t kHasCustomIcon = 0x0400;
constexpr std::uint16_t kHasBeenInited = 0x0100;

// Runs hdiutil with `arguments` and waits for it; with `output`, its standard output is read through
// a pipe, to its end before the wait, so a long answer cannot stall it.
int runHdiutil(std::vector<std::string> arguments, qsx::Data* output = nullptr)
{
    qsx::Task task(kHdiutilPath);
    task.setArguments(std::move(arguments));
    if (output)
        task.setPipe(qsx::Task::Stream::StandardOutput);
    if (!task.launch())
        return kHdiutilNotRun;
    if (output)
        *output = task.readDataToEndOfFile(qsx::Task::Stream::StandardOutput);
    task.waitUntilExit();
    if (task.terminationReason() == qsx::TaskTerminationReason::UncaughtSignal)
        return 128 + task.terminationStatus();
    return task.terminationStatus();
}

// A whole number of the dictionary; nothing for a missing key, another type or a negative number.
std::optional<std::uint64_t> unsignedValue(const qsx::Value* value)
{
    if (!value)
        return std::nullopt;
    if (value->kind() == qsx::Value::Kind::Unsigned)
        return value->uint64Value();
    if (value->kind() == qsx::Value::Kind::Integer && value->int64Value() >= 0)
        return value->uint64Value();
    return std::nullopt;
}

// An owner id as hdiutil gets it: a string as it is, a whole number in decimal.
std::optional<std::string> idText(const qsx::Value* value)
{
    if (!value)
        return std::nullopt;
    if (const std::string* text = value->string())
        return text->empty() ? std::nullopt : std::optional<std::string>(*text);
    if (auto number = unsignedValue(value))
        return std::to_string(*number);
    return std::nullopt;
}

std::optional<std::string> sizeText(std::uint64_t megabytes)
{
    auto kib = convertToKiB(megabytes);
    if (!kib)
        return std::nullopt;
    return std::to_string(*kib) + "k";
}

std::string userImagePath(const std::string& name)
{
    std::string image = kUserKeepvaultFormat;
    image.replace(image.find("%@"), 2, name);
    return image;
}

// What a Keepvault dictionary names, with the paths and words its type gives.
struct KeepvaultTask {
    std::string name;
    bool global = false;
    std::uint64_t sizeMB = 0;
    std::string image;
    std::string owners; // hdiutil -owners
    std::string rootMode; // hdiutil -mode at create
    std::string mountPoint;
};

// Nothing when the name is refused or a value has the wrong type; "_size" may be absent (0).
std::optional<KeepvaultTask> keepvaultOf(const qsx::Dictionary& dictionary)
{
    const auto name = dictionary.find(kKeepvaultTaskNameKey);
    const std::string* text = name == dictionary.end() ? nullptr : name->second.string();
    if (!text || !isKeepvaultName(*text))
        return std::nullopt;
    const auto type = dictionary.find(kKeepvaultTaskTypeKey);
    const auto typeValue = unsignedValue(type == dictionary.end() ? nullptr : &type->second);
    if (!typeValue)
        return std::nullopt;
    std::uint64_t size = 0;
    if (const auto found = dictionary.find(kKeepvaultTaskSizeKey); found != dictionary.end()) {
        const auto value = unsignedValue(&found->second);
        if (!value)
            return std::nullopt;
        size = *value;
    }
    KeepvaultTask k;
    k.name = *text;
    k.global = *typeValue == kGlobalKeepvaultType;
    k.sizeMB = size;
    if (k.global) {
        k.image = kGlobalKeepvaultPath;
        k.owners = "off";
        k.rootMode = "1777";
    } else {
        k.image = userImagePath(k.name);
        k.owners = "on";
        k.rootMode = "700";
    }
    k.mountPoint = kVolumesFolder + k.name;
    return k;
}

// The group with the id in the group database; staff when there is none.
std::optional<gid_t> iconGroupOf(const std::string& gidText)
{
    std::uint32_t gid = 0;
    const auto [end, error] = std::from_chars(gidText.data(), gidText.data() + gidText.size(), gid);
    if (error == std::errc() && end == gidText.data() + gidText.size())
        if (auto group = qsx::directory::Directory::group(static_cast<gid_t>(gid)))
            return group->gid;
    auto staff = qsx::directory::Directory::group(kIconFallbackGroupName);
    return staff ? std::optional<gid_t>(staff->gid) : std::nullopt;
}

// The icon file copied onto the volume belongs to the Keepvault's owner (the user it is named after)
// and group, and is dated now. Each step may fail without keeping the icon from showing. The volume's
// top folder may be its user's: what is at the icon's path by now need not be the copy, so the
// attributes go to the file opened without following a link, never to what a link names.
void placeVolumeIcon(const KeepvaultTask& k, const std::string& gidText)
{
    const std::string icon = k.mountPoint + "/" + kVolumeIconName;
    if (!files::copyItem(std::string(kAgentBundlePath) + "/" + kVolumeIconSource, icon))
        return;
    auto st = files::status(icon, files::Follow::NotLinks);
    if (!st || st->type != files::FileType::Regular)
        return;
    auto file
        = files::openFile(icon, files::Access::Read, files::Creation::OpenExisting, 0, files::OpenFlags::NoFollow);
    if (!file)
        return;
    auto owner = qsx::directory::Directory::user(k.name);
    auto group = iconGroupOf(gidText);
    if (owner && group)
        (void)files::setAttributes(*file, owner->uid, *group, st->permissions());
    (void)files::touch(*file);
}

std::string upperCased(const std::string& name)
{
    std::string upper;
    icu::UnicodeString::fromUTF8(name).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
    return upper;
}

} // namespace

bool isKeepvaultName(std::string_view name)
{
    return !name.empty() && name.size() <= kMaxKeepvaultNameBytes && name.front() != '.'
        && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::uint64_t> convertToKiB(std::uint64_t megabytes)
{
    constexpr std::uint64_t kBytesPerMB = 1000000;
    if (megabytes > std::numeric_limits<std::uint64_t>::max() / kBytesPerMB)
        return std::nullopt;
    return megabytes * kBytesPerMB / 1024;
}

int doUnmountTask(const std::string& path) { return runHdiutil({ "unmount", "-force", "-quiet", path }); }

int doMountTask(const std::string& owners, const std::string& image)
{
    return runHdiutil({ "mount", "-quiet", "-owners", owners, "-kernel", "-notremovable", image });
}

int doMountHiddenTask(const std::string& owners, const std::string& image)
{
    return runHdiutil({ "mount", "-quiet", "-owners", owners, "-kernel", "-nobrowse", "-notremovable", image });
}

qsx::Value contentMinLengthOf(std::string_view output)
{
    auto plist = qsx::readPropertyList(output);
    if (!plist || !plist->dictionary())
        return {};
    const qsx::Value* minimum = plist->find(kMinimumLengthKey);
    return minimum ? *minimum : qsx::Value();
}

qsx::Value doResizeTask(const std::string& image)
{
    qsx::Data output;
    if (runHdiutil({ "resize", "-limits", "-plist", image }, &output) != 0)
        return {};
    return contentMinLengthOf(std::string_view(reinterpret_cast<const char*>(output.data()), output.size()));
}

bool doCreateKeepvault(const qsx::Dictionary& keepvault)
{
    const auto k = keepvaultOf(keepvault);
    if (!k)
        return false;
    const auto uid
        = idText(keepvault.count(kKeepvaultTaskUniqueIDKey) ? &keepvault.at(kKeepvaultTaskUniqueIDKey) : nullptr);
    const auto gid = idText(
        keepvault.count(kKeepvaultTaskPrimaryGroupIDKey) ? &keepvault.at(kKeepvaultTaskPrimaryGroupIDKey) : nullptr);
    const auto size = sizeText(k->sizeMB == 0 ? kKeepvaultDefaultMB : k->sizeMB);
    if (!uid || !gid || !size)
        return false;

    if (!files::exists(kKeepvaultFolderPath) && !files::makeFolder(kKeepvaultFolderPath, 0755))
        return false;
    if (files::exists(k->mountPoint) && doUnmountTask(k->mountPoint) != 0)
        return false;
    if (files::exists(k->image) && !files::removeFile(k->image))
        return false;

    if (runHdiutil({ "create", "-quiet", "-size", *size, "-mode", k->rootMode, "-fs", "HFS+", "-ov", "-uid", *uid,
            "-gid", *gid, "-volName", k->name, k->image })
        != 0)
        return false;
    // Only root may read or replace the image; its volume's owners are what hdiutil was given.
    (void)files::setAttributes(k->image, files::Ownership { "root", "wheel" }, 0600);

    if (files::exists(kAgentBundlePath)) {
        if (doMountHiddenTask("on", k->image) != 0)
            return false;
        placeVolumeIcon(*k, *gid);
        (void)setVolumeHasCustomIconFlag(k->mountPoint);
        if (doUnmountTask(k->mountPoint) != 0)
            return false;
    }
    return doMountTask(k->owners, k->image) == 0;
}

bool doDeleteKeepvault(const qsx::Dictionary& keepvault)
{
    const auto k = keepvaultOf(keepvault);
    if (!k)
        return false;
    // The volume goes first: an image removed under a volume that then refuses to unmount would lose
    // whatever is written to it meanwhile, and the caller would keep a Keepvault that is gone.
    const std::string mountPoint = kVolumesFolder + (k->global ? upperCased(k->name) : k->name);
    if (files::exists(mountPoint) && doUnmountTask(mountPoint) != 0)
        return false;
    if (files::exists(k->image) && !files::removeFile(k->image))
        return false;
    return true;
}

int doResizeKeepvault(const qsx::Dictionary& keepvault)
{
    const auto k = keepvaultOf(keepvault);
    if (!k)
        return kKeepvaultInvalidArgument;
    if (!files::exists(k->image))
        return kKeepvaultNoImage;
    if (k->sizeMB < kKeepvaultResizeMinimumMB || k->sizeMB > kKeepvaultResizeMaximumMB)
        return kKeepvaultInvalidArgument;
    const auto size = sizeText(k->sizeMB);
    const bool unmounted = doUnmountTask(k->mountPoint) == 0;
    const int status = runHdiutil({ "resize", "-quiet", "-size", *size, k->image });
    if (unmounted)
        (void)doMountTask(k->owners, k->image);
    return status;
}

int mountAllKeepvaultsFUNC(const qsx::Array& keepvaults)
{
    for (const qsx::Value& keepvault : keepvaults) {
        const qsx::Value* name = keepvault.find(kKeepvaultTaskNameKey);
        if (name && name->string() && isKeepvaultName(*name->string()))
            (void)doMountTask("on", userImagePath(*name->string()));
    }
    if (!files::exists(kGlobalKeepvaultPath))
        return 0;
    return doMountTask("off", kGlobalKeepvaultPath);
}

void unmountAllKeepvaultsFUNC(const qsx::Array& keepvaults)
{
    for (const qsx::Value& keepvault : keepvaults) {
        const qsx::Value* name = keepvault.find(kKeepvaultTaskNameKey);
        if (name && name->string() && isKeepvaultName(*name->string()))
            (void)doUnmountTask(kVolumesFolder + *name->string());
    }
}

int setVolumeHasCustomIconFlag(const std::string& volumePath)
{
    auto info = files::finderInfo(volumePath);
    if (!info)
        return static_cast<int>(info.error().code);
    std::uint16_t flags
        = static_cast<std::uint16_t>((*info)[kFinderFlagsOffset] << 8 | (*info)[kFinderFlagsOffset + 1]);
    flags = static_cast<std::uint16_t>((flags | kHasCustomIcon) & ~kHasBeenInited);
    (*info)[kFinderFlagsOffset] = static_cast<std::uint8_t>(flags >> 8);
    (*info)[kFinderFlagsOffset + 1] = static_cast<std::uint8_t>(flags & 0xff);
    auto written = files::setFinderInfo(volumePath, *info);
    return written ? 0 : static_cast<int>(written.error().code);
}
