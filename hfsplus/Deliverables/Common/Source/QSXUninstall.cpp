#include "QSXUninstall.h"

#include "QSXConstants.h"
#include "QSXMaintenanceMechanism.h"
#include "QSXPathComponents.h"
#include "platform/core/Files.h"
#include "platform/core/PathMapper.h"
#include "platform/core/Process.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/preferences/Preferences.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace {

namespace directory = qsx::directory;
namespace files = qsx::files;
namespace prefs = qsx::prefs;

constexpr const char* kPkgutilPath = "/usr/sbin/pkgutil";
constexpr const char* kTouchPath = "/usr/bin/touch";
constexpr const char* kGlobalKeepvaultImageName = "keepvault.dmg";
constexpr const char* kSecurityPluginBundlePath = "/Library/Security/SecurityAgentPlugins/QuiescorSecurityPlugin.bundle";
constexpr const char* kUserTemplateFolder = "/System/Library/User Template";
constexpr const char* kFallbackGroupName = "staff";
// The group everyone may not delete the folder.
constexpr const char* kHomeFolderAccessControl = "!#acl 1\ngroup:ABCDEFAB-CDEF-ABCD-EFAB-CDEF0000000C:everyone:12:deny:delete\n";

constexpr const char* kRemoteDesktopDomain = "com.apple.RemoteDesktop";
constexpr const char* kThawedFieldValue = "Thawed";

struct Package {
    const char* identifier;
    const char* installedAt; // forgotten only when this bundle is there; nullptr: always
};
constexpr Package kPackages[] = {
    { "com.Tessaril.pkg.qsx", nullptr },
    { "com.Tessaril.pkg.qsxdriver", "/Library/Extensions/QSXDriver.kext" },
    { "com.Tessaril.pkg.qsxdriver10_7", "/System/Library/Extensions/QSXDriver10_7.kext" },
    { "com.Tessaril.pkg.qsxretrodriver", "/System/Library/Extensions/QSXRetroDriver.kext" },
};

constexpr const char* kStatusInfoPath = "/Library/Preferences/com.tessaril.statusInfo.plist";

constexpr const char* kInstalledItems[] = {
    "/Library/LaunchDaemons/com.tessaril.quiescord.plist",
    "/Library/LaunchDaemons/com.tessaril.quiescorhelperd.plist",
    "/Library/LaunchDaemons/com.tessaril.quiescor.keepvaults.plist",
    "/Library/LaunchAgents/com.tessaril.quiescoragent.plist",
    "/Library/Preferences/com.tessaril.qsxcontrol.plist",
    "/Library/Application Support/LANDesk/data/ldscan.core.data.plist",
    kStatusInfoPath,
    "/.qsxdata.dat",
    "/Library/Preferences/com.tessaril.MappingData.plist",
    "/Applications/Tessaril/QSXControl.app",
    "/Library/Extensions/QSXDriver.kext",
    "/System/Library/Extensions/QSXDriver.kext",
    "/System/Library/Extensions/QSXDriver10_7.kext",
    "/System/Library/Extensions/QSXRetroDriver.kext",
    "/Library/PrivilegedHelperTools/com.tessaril.QuiescorAgent.app",
    "/Library/Application Support/Tessaril/Quiescor/quiescor",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescord",
    "/Library/PrivilegedHelperTools/com.tessaril.quiescorhelperd",
};

// Runs a system tool and waits for it; whether it ran, and how it ended, changes nothing for the caller.
void runAndWait(const char* path, std::vector<std::string> arguments)
{
    qsx::Task task(path);
    task.setArguments(std::move(arguments));
    if (task.launch())
        task.waitUntilExit();
}

// Removes a file, or a folder with everything in it; a missing item is no failure.
void removeItem(const std::string& macPath)
{
    auto host = qsx::PathMapper::map(macPath);
    if (host)
        (void)files::removeTree(files::HostPath { *host });
}

std::optional<std::uint32_t> parseId(std::string_view text)
{
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return id;
}

// The record name of the group that is `user`'s primary group; "staff" when the user, its
// PrimaryGroupID or that group is missing. A group record keeps its number under PrimaryGroupID (its
// UniqueID is no group number), so that is the attribute the group is found by.
std::string primaryGroupName(const std::string& user)
{
    auto record = directory::Directory::record(directory::RecordType::Users, user);
    if (!record)
        return kFallbackGroupName;
    auto groupId = record->firstString(directory::kPrimaryGroupID);
    if (!groupId)
        return kFallbackGroupName;
    auto groups = directory::Directory::query(directory::RecordType::Groups, directory::kPrimaryGroupID, *groupId, 1);
    if (!groups || groups->empty())
        return kFallbackGroupName;
    return groups->front().name;
}

struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// The numbers of a user and a group of the directory, by their names.
std::optional<Owner> ownerNamed(const std::string& user, const std::string& group)
{
    auto u = directory::Directory::user(user);
    auto g = directory::Directory::group(group);
    if (!u || !g)
        return std::nullopt;
    return Owner { u->uid, g->gid };
}

// The item itself, never what a symbolic link in its place names: the folders these calls work in
// hold entries a user may have put there, and handing a link's target to a user would give away a
// file of the system. Only files and folders are opened (a pipe would block the open).
std::optional<qsx::FileDescriptor> openItem(const std::string& macPath)
{
    auto st = files::status(macPath, files::Follow::NotLinks);
    if (!st || (st->type != files::FileType::Regular && st->type != files::FileType::Folder))
        return std::nullopt;
    auto fd = files::openFile(macPath, files::Access::Read, files::Creation::OpenExisting, 0, files::OpenFlags::NoFollow);
    if (!fd)
        return std::nullopt;
    return std::move(*fd);
}

void setOwnerAndMode(const std::string& macPath, const Owner& owner, std::uint32_t mode)
{
    if (auto fd = openItem(macPath))
        (void)files::setAttributes(*fd, owner.uid, owner.gid, mode);
}

// Owner, group and a modification date of now for the item and everything below it; modes stay.
void giveTreeTo(const std::string& macPath, const Owner& owner)
{
    auto fd = openItem(macPath);
    if (!fd)
        return;
    if (auto st = files::status(*fd)) {
        (void)files::setAttributes(*fd, owner.uid, owner.gid, st->permissions());
        (void)files::touch(*fd);
        if (!st->isFolder())
            return;
    }
    if (auto names = files::listFolder(macPath))
        for (const std::string& name : *names)
            giveTreeTo(macPath + "/" + name, owner);
}

// Kept images stay for their users, who may use them without the product: each user image is given to
// the user it is named after, the global one may be read by everyone. Otherwise they all go.
void keepOrDeleteKeepvaults(bool keepKeepvaults)
{
    if (!keepKeepvaults) {
        removeItem(kQSXKeepvaultPath);
        return;
    }
    auto names = files::listFolder(kQSXKeepvaultPath);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "dmg") != 0)
            continue;
        const std::string path = std::string(kQSXKeepvaultPath) + "/" + name;
        if (name == kGlobalKeepvaultImageName) {
            if (auto owner = ownerNamed("root", "admin"))
                setOwnerAndMode(path, *owner, 0644);
            continue;
        }
        const std::string user = name.substr(0, dot);
        if (auto owner = ownerNamed(user, primaryGroupName(user)))
            setOwnerAndMode(path, *owner, 0600);
    }
}

// The user template folder for the current locale, in the order a new user's home is made from.
std::string userTemplateFolder()
{
    const icu::Locale& locale = icu::Locale::getDefault();
    const std::string identifier = locale.isBogus() || std::string_view(locale.getName()).empty() ? "en_US" : locale.getName();
    const std::string language = icu::Locale(identifier.c_str()).getLanguage();
    icu::UnicodeString displayName;
    icu::Locale(language.c_str()).getDisplayLanguage(icu::Locale("en_US"), displayName);
    std::string englishName;
    displayName.toUTF8String(englishName);

    for (const std::string& candidate : { identifier, language, englishName, std::string("English") }) {
        if (candidate.empty() || !files::isPlainFileName(candidate + ".lproj"))
            continue;
        const std::string folder = std::string(kUserTemplateFolder) + "/" + candidate + ".lproj";
        if (files::exists(folder))
            return folder;
    }
    return std::string(kUserTemplateFolder) + "/Non_localized.lproj";
}

// A home on the user's own Keepvault volume: "/Volumes/<name>" and below.
bool homeIsOnOwnVolume(const std::string& home, const std::string& name)
{
    const auto parts = qsx::common::pathComponents(home);
    return parts.size() > 2 && parts[1] == "Volumes" && parts[2] == name;
}

// Puts a home folder made from the template at "/Users/<name>", for a user whose home was on the
// Keepvault volume that goes with the product.
void makeHomeFolder(const std::string& name, const std::string& home, const std::string& templateFolder)
{
    const std::string group = primaryGroupName(name);
    auto from = qsx::PathMapper::map(templateFolder);
    auto to = qsx::PathMapper::map(home);
    if (from && to && files::copyTree(files::HostPath { *from }, files::HostPath { *to }))
        if (auto owner = ownerNamed(name, group))
            giveTreeTo(home, *owner);
    (void)files::setAccessControlList(home, kHomeFolderAccessControl);
}

void clearThawedRemoteDesktopFields()
{
    const std::vector<std::string> keys { "Text1", "Text2", "Text3", "Text4" };
    const qsx::Dictionary fields
        = prefs::CFPreferencesCopyMultiple(keys, kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
    qsx::Dictionary cleared;
    for (const auto& [key, value] : fields)
        if (const std::string* text = value.string(); text && *text == kThawedFieldValue)
            cleared[key] = qsx::Value("");
    if (cleared.empty())
        return;
    prefs::CFPreferencesSetMultiple(cleared, {}, kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
    (void)prefs::CFPreferencesSynchronize(kRemoteDesktopDomain, prefs::kCFPreferencesAnyUser, prefs::kCFPreferencesCurrentHost);
}

} // namespace

int DoUninstall(bool keepKeepvaults)
{
    for (const Package& package : kPackages)
        if (!package.installedAt || files::exists(package.installedAt))
            runAndWait(kPkgutilPath, { "--forget", package.identifier, "--volume", "/" });

    restoreBaseUserIfRequired();
    keepOrDeleteKeepvaults(keepKeepvaults);

    for (const char* item : kInstalledItems) {
        removeItem(item);
        // A Mac's file system ignores case, so the status file is also found under the name its
        // writer gives it; here names are exact.
        if (std::string_view(item) == kStatusInfoPath)
            removeItem(kQSXUpdateStatusInfoPath);
    }

    // A right that still names the mechanism needs the plug-in to log anyone in.
    if (RemoveSecurityPluginMechanisms())
        removeItem(kSecurityPluginBundlePath);

    clearThawedRemoteDesktopFields();

    // The changed date of the extensions folder makes the system rebuild its kernel-extension cache.
    runAndWait(kTouchPath, { "-c", "/Library/Extensions" });
    return 1;
}

void restoreBaseUserIfRequired()
{
    const std::string templateFolder = userTemplateFolder();
    auto users = directory::Directory::query(directory::RecordType::Users);
    if (!users)
        return;
    for (const directory::Record& user : *users) {
        const std::string& name = user.name;
        const auto home = user.firstString(directory::kNFSHomeDirectory);
        const auto uid = parseId(user.firstString(directory::kUniqueID).value_or(""));
        if (!home || !uid || *uid <= 500 || !homeIsOnOwnVolume(*home, name))
            continue;
        const std::string newHome = "/Users/" + name;
        (void)directory::Directory::setAttribute(directory::RecordType::Users, name, directory::kNFSHomeDirectory, qsx::Array { qsx::Value(newHome) });
        if (!files::exists(newHome))
            makeHomeFolder(name, newHome, templateFolder);
    }
}

bool AuthMechSetup()
{
    return qsx::insertMaintenanceMechanism();
}

void InsertMechanismRelativeToMatchingMechanism(qsx::Array& mechanisms, const std::string& mechanism, const std::string& prefix, bool before)
{
    qsx::insertMechanismRelativeTo(mechanisms, mechanism, prefix, before);
}

bool RemoveSecurityPluginMechanisms()
{
    return qsx::removeMaintenanceMechanism();
}
