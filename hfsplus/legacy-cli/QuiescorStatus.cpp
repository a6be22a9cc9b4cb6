// "status": everything the driver knows about this computer, as lines for people or, with -x, as an
// XML property list for management scripts. It changes nothing and prints no "COMMAND SUCCEEDED".
#include "Quiescor.h"

#include "QSXClientLib.h"
#include "QSXDataObject.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/disk/DiskArbitration.h"
#include "platform/services/preferences/SystemConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace quiescor {

namespace {

namespace files = qsx::files;
using qsx::directory::Directory;
using qsx::directory::RecordType;

const char* truth(bool value) { return value ? "TRUE" : "FALSE"; }

// Taking the array by reference lets the compiler supply N, so the limit cannot disagree with the
// field. Reading stops at the first zero byte or after N bytes, which covers a name that fills its
// field with no terminator.
template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}

// The computer's name as the system keeps it (what its sharing settings show); the network host name
// only on a computer that keeps none.
std::string hostName()
{
    if (auto computerName = qsx::prefs::SCDynamicStoreCopyComputerName())
        return *computerName;
    // The buffer starts zeroed and gethostname is told of one byte less, so the last byte stays
    // zero and a name cut short is still terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

// The status of a failed main read: 22 for a bad argument, 5 for anything else.
int statusReadFailed(kern_return_t code)
{
    std::printf("Unable to get status, error code is 0x%x\n", code);
    return code == kIOReturnBadArgument ? kExitBadArgument : kExitDriverError;
}

void showSettings(const QSXData& data)
{
    // A value other than these three prints no boot line at all. The restart count is shown for
    // mode 1 alone, the mode it belongs to.
    switch (data.bootHow) {
    case 2:
        std::printf("     BOOT THAWED\n");
        break;
    case 1:
        std::printf("     BOOT THAWED FOR NEXT %d RESTARTS\n", data.howManyTimes);
        break;
    case 0:
        std::printf("     BOOT FROZEN\n");
        break;
    default:
        break;
    }
    // These lines print the fields in their stored sense: after "showFrozenIcon off" the field is
    // 1 and the line reads TRUE.
    std::printf("     HIDE FROZEN ICON IN MENU BAR: %s\n", truth(data.hideFrozenIcon));
    std::printf("     HIDE THAWED ICON IN MENU BAR: %s\n", truth(data.hideThawedIcon));
    std::printf("     RESTART INSTEAD OF LOG OUT: %s\n", truth(data.restartInsteadOfLogoff));
    std::printf("     DON'T BADGE FROZEN PARTITIONS: %s\n", truth(data.dontBadgeFrozenPartitions));
    // One field is both switch and number. With 3 stored, the report says TRUE and then "Info 3";
    // with 0 it says FALSE and names no field.
    std::printf("     SHOW STATUS IN APPLE REMOTE DESKTOP: %s\n", truth(data.ardInfoField != 0));
    if (data.ardInfoField != 0)
        std::printf("        Use Information Field: Info %d\n", data.ardInfoField);
}

// The volume names come from Disk Arbitration; a volume it does not know (or has no name for) is left
// out rather than shown by its device name.
void showDrives(const QSXData& data)
{
    std::printf("\n     DRIVE STATUS\n");
    qsx::disk::DASessionRef session;
    for (int i = 0; i < kQSXMaxVolumes; ++i) {
        const VolInfo& volume = data.volume[i];
        if (fieldText(volume.apple_name).empty())
            break;
        // The session is opened at the first used entry and kept for the following ones, so an
        // empty table opens none.
        if (!session)
            session = qsx::disk::DASessionCreate();
        auto disk = qsx::disk::DADiskCreateFromBSDName(session, fieldText(volume.bsd_name));
        auto description = qsx::disk::DADiskCopyDescription(disk);
        if (!description)
            continue;
        // The key may be absent or its value may not be a string; the iterator is tested before it
        // is followed.
        auto name = description->find(qsx::disk::kDADiskDescriptionVolumeNameKey);
        if (name == description->end() || !name->second.string())
            continue;
        std::printf("        Drive:%s Frozen:%s\n", name->second.string()->c_str(), truth(volume.isFrozen));
    }
}

// Keepvaults as stored, which is what the next start will use; the rest of the report shows the
// driver's copy in memory, as this start uses it.
void showKeepvaultInfo()
{
    QSXData stored {};
    // A failed read costs the report this section alone: the caller gets no status from here and
    // goes on with the schedules.
    if (const kern_return_t code = QSXClientPDBRead(&stored); code != 0) {
        std::printf("Unable to get Keepvault status, error code is 0x%x\n", code);
        return;
    }
    std::printf("\n     USER KEEPVAULT INFORMATION\n");
    for (int i = 0; i < kQSXMaxKeepvaults; ++i) {
        const UsrKvSpc& slot = stored.userKeepvault[i];
        const std::string name = fieldText(slot.name);
        if (name.empty()) {
            if (i == 0)
                std::printf("        No User Keepvault\n");
            continue;
        }
        // Units change at 1000, not 1024: 999 prints as "999 MB", 1500 as "1.50 GB". A named slot
        // of size zero prints nothing.
        if (slot.sizeInMB >= 1000)
            std::printf("        Keepvault:<%s> Size:%.2f GB\n", name.c_str(), slot.sizeInMB / 1000.0);
        else if (slot.sizeInMB != 0)
            std::printf("        Keepvault:<%s> Size:%u MB\n", name.c_str(), slot.sizeInMB);
    }
    std::printf("\n     GLOBAL KEEPVAULT INFORMATION\n");
    // Both the flag and a size are required; a set flag with size zero is reported as no global
    // Keepvault.
    if (stored.hasGlbKeepvault && stored.globalKVSize != 0) {
        if (stored.globalKVSize < 1000)
            std::printf("        Size = %d MB\n", static_cast<int>(stored.globalKVSize));
        else
            std::printf("        Size = %.2f GB\n", stored.globalKVSize / 1000.0);
    } else {
        std::printf("        No Global Keepvault\n");
    }
}

// Trusts numberOfSchedules as its loop bound, so the caller must have limited it to the size of
// the table, as showTextStatus does.
void showSchedules(const QSXSchedule& block)
{
    // The order has to follow the bits of dayOfWeek, because the loop below uses one index for
    // both.
    static constexpr const char* kDayNames[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
    std::printf("\n     MAINTENANCE INFORMATION\n");
    if (block.numberOfSchedules == 0) {
        std::printf("        No Maintenance Schedule\n\n");
        return;
    }
    for (long i = 0; i < block.numberOfSchedules; ++i) {
        const QSXScheduleItem& item = block.schedules[i];
        std::string days;
        for (int day = 0; day < 7; ++day) {
            // Monday is bit 0x02 and Sunday 0x80; bit 0x01 is not looked at. A value of 0x0A holds
            // 0x02 and 0x08 and gives "Mon, Wed".
            if (!(item.dayOfWeek & (0x02 << day)))
                continue;
            if (!days.empty())
                days += ", ";
            days += kDayNames[day];
        }
        std::printf("        SCHEDULE %ld: %s (%s)\n", i, item.active ? "ENABLED" : "DISABLED", fieldText(item.name).c_str());
        std::printf("        SCHEDULE IS SET FOR %s FROM %u:%02u TO %u:%02u\n", days.c_str(), item.startHour, item.startMinute,
                    item.endHour, item.endMinute);
        std::printf("        IN MAINTENANCE: %s\n", truth(item.inMaintenance));
        std::printf("        FREQUENCY: %s\n", item.onceOnly ? "ONCE ONLY" : "REPEATING");
        std::printf("        INSTALL UPDATES: %s\n", truth(item.installUpdates));
        // There is no separate switch for the script: a non-empty name is what counts as TRUE.
        if (const std::string script = fieldText(item.scriptName); !script.empty()) {
            std::printf("        RUN SCRIPT: TRUE\n");
            std::printf("        SCRIPT NAME: %s\n", script.c_str());
        } else {
            std::printf("        RUN SCRIPT: FALSE\n");
        }
        std::printf("        TAKE OVER MACHINE: %s\n", truth(item.takeOverMachine));
        std::printf("        SHUTDOWN AFTER: %s\n", truth(item.shutdownAfter));
        // The minutes also serve as the switch. A value outside 5 to 999, such as 0, means that no
        // message is shown, and its text is then left out.
        if (item.warningMinutes >= 5 && item.warningMinutes <= 999) {
            std::printf("        SHOW MESSAGE: TRUE\n");
            std::printf("        SHOW MESSAGE %d MINUTES BEFORE\n", item.warningMinutes);
            std::printf("        MESSAGE: %s\n", fieldText(item.message).c_str());
        } else {
            std::printf("        SHOW MESSAGE: FALSE\n");
        }
        std::printf("\n");
    }
}

// The remark of a listed script: what keeps a maintenance window from running it as it is.
const char* scriptRemark(const std::string& name)
{
    const std::string path = std::string(kScriptsFolder) + name;
    // The name is checked before the file is looked for, so one that is not a plain file name is
    // reported as not found whatever its path would lead to.
    if (!files::isPlainFileName(name) || !files::exists(path))
        return " (file not found)";
    // Links are not followed, so a symbolic link is judged by its own mode and owner, not by those
    // of its target.
    auto status = files::status(path, files::Follow::NotLinks);
    // The mode must be exactly 0755: both 0775 and 0700 earn the remark, as does a status that
    // cannot be read.
    if (!status || status->permissions() != 0755)
        return " (incorrect permission)";
    // The numeric ids are turned into names through the directory. An id without a record counts
    // as the wrong owner, the same as a name other than root or wheel.
    auto owner = Directory::user(static_cast<uid_t>(status->uid));
    auto group = Directory::group(static_cast<gid_t>(status->gid));
    if (!owner || owner->name != "root" || !group || group->name != "wheel")
        return " (incorrect permission)";
    return "";
}

void showScriptList(const QSXSchedule& block)
{
    std::printf("     SCRIPT LIST\n");
    // Scripts named by schedules and files found in the folder meet in one set, which removes
    // duplicates and sorts the output. A scheduled script whose file is gone therefore still
    // appears, with its remark.
    std::set<std::string> names;
    for (int i = 0; i < block.numberOfSchedules; ++i)
        if (std::string script = fieldText(block.schedules[i].scriptName); !script.empty())
            names.insert(std::move(script));
    // If the folder cannot be listed, the names taken from the schedules are still shown.
    if (auto listed = files::listFolder(kScriptsFolder)) {
        for (const std::string& entry : *listed) {
            if (entry.empty() || entry[0] == '.')
                continue;
            // A folder is left out, but an entry whose status cannot be read stays in the list and
            // is left to scriptRemark.
            if (auto status = files::status(std::string(kScriptsFolder) + entry); status && status->isFolder())
                continue;
            names.insert(entry);
        }
    }
    if (names.empty()) {
        std::printf("        No Script\n");
        return;
    }
    for (const std::string& name : names)
        std::printf("        %s%s\n", name.c_str(), scriptRemark(name));
}

void doShowUserMapping()
{
    // Paths relative to the user's folder; each is tested for being a symbolic link, which is what
    // the report calls mapped.
    static constexpr const char* kFolders[] = { "Documents", "Library", "Desktop", "Pictures", "Movies", "Music", "Library/Safari",
                                                "Library/Application Support/Firefox/Profiles" };
    std::printf("\n     USER MAPPING\n\n");
    if (::geteuid() != 0) {
        printInsufficientPrivileges(true);
        return;
    }
    auto records = Directory::query(RecordType::Users);
    if (!records)
        return;
    for (const auto& record : *records) {
        auto uniqueID = record.firstString(qsx::directory::kUniqueID);
        auto home = record.firstString(qsx::directory::kNFSHomeDirectory);
        // Records without an id or a usable home are passed over before any parsing, which also
        // keeps the dereferences below valid.
        if (!uniqueID || !home || home->empty() || *home == "/dev/null")
            continue;
        char* end = nullptr;
        const long uid = std::strtol(uniqueID->c_str(), &end, 10);
        // An end pointer still at the start means that no digits were read. Ids up to 500 are
        // skipped, so 501 is the first one listed.
        if (end == uniqueID->c_str() || uid <= 500)
            continue;
        std::printf("        User \"%s\" Home Directory: %s\n", record.name.c_str(), home->c_str());
        for (const char* folder : kFolders) {
            const std::string path = "/Users/" + record.name + "/" + folder;
            // Following links here would give the type of the target, and a mapped folder would
            // look like an ordinary one.
            if (auto status = files::status(path, files::Follow::NotLinks); status && status->type == files::FileType::SymbolicLink)
                std::printf("             %s  mapped\n", folder);
        }
    }
}

// Both driver reads come before the first line of the report, so if either fails the output is the
// error alone, not half a report.
int showTextStatus()
{
    QSXData data {};
    if (const kern_return_t code = QSXClientPDBStatus(&data); code != 0)
        return statusReadFailed(code);
    QSXSchedule block {};
    block.version = kQSXDataVersion;
    if (const kern_return_t code = QSXClientScheduleRead(&block); code != 0)
        return statusReadFailed(code);
    // The count comes from outside this function and bounds the loops of showSchedules and
    // showScriptList; limiting it keeps them within the schedules array.
    if (block.numberOfSchedules > kQSXMaxSchedules)
        block.numberOfSchedules = kQSXMaxSchedules;

    std::printf("****STATUS FOR: %s****\n", hostName().c_str());
    showSettings(data);
    showDrives(data);
    showKeepvaultInfo();
    showSchedules(block);
    showScriptList(block);
    doShowUserMapping();
    return kExitSuccess;
}

// Fills both objects from the driver before building anything, so a failed read produces an error
// line and no partial property list.
int showXmlStatus()
{
    QSXDataObject dataObject;
    if (const kern_return_t code = dataObject.statusFromDriver(); code != 0)
        return statusReadFailed(code);
    QSXScheduleObject scheduleObject;
    if (const kern_return_t code = scheduleObject.readFromDriver(); code != 0)
        return statusReadFailed(code);

    const qsx::Dictionary status {
        { "Drives", dataObject.drives() },
        { "Schedules", scheduleObject.schedules() },
        { "Keepvault", dataObject.userKeepvaults() },
        { "QS_Users", dataObject.users() },
        { "Thawdata", dataObject.thawData() },
        { "GlobalThawdata", dataObject.globalKeepvault() },
        { "host", hostName() },
    };
    auto bytes = qsx::writePropertyList(qsx::Value(status), qsx::PropertyListFormat::Xml);
    if (!bytes) {
        std::printf("%s\n", qsx::errorDescription(bytes.error()).c_str());
        return kExitSuccess;
    }
    // The write calls below bypass the stdio buffer. Without this flush, text printed earlier
    // could come out after the property list or in the middle of it.
    std::fflush(stdout);
    std::size_t written = 0;
    // One call may take only part of the data, for instance on a pipe. If 4096 of 10000 bytes are
    // taken, the next round starts at offset 4096 with 5904 left.
    while (written < bytes->size()) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes->data() + written, bytes->size() - written);
        // A signal arrived before anything was written, so the same piece is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            // A count of zero does not set errno, so EIO stands in for it. The value is saved
            // before printf, which may change errno.
            const int error = count < 0 ? errno : EIO;
            std::printf("\nError (%d) writing output\n", error);
            return error;
        }
        written += static_cast<std::size_t>(count);
    }
    // This goes through stdio again, which is in order because the list has already been written
    // in full.
    std::printf("\n");
    return kExitSuccess;
}

} // namespace

// Either form returns a definite exit status, not an empty result, so the command ends here
// without handing over to the common tail.
CommandResult processStatus(CommandContext&)
{
    return login().xml ? showXmlStatus() : showTextStatus();
}

} // namespace quiescor
