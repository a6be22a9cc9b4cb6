// The schedule and script commands. Schedules reach the driver one item at a time; the data block is
// written by the common tail only so that `policyChanged` tells the management console to look again.
#include "Quiescor.h"

#include "QSXClientLib.h"
#include "QSXScheduleRules.h"

#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/core/Uuid.h"
#include "platform/services/directory/Directory.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quiescor {

namespace {

namespace files = qsx::files;

constexpr int kMinWarningMinutes = 5;
constexpr int kMaxWarningMinutes = 999;
constexpr int kMinutesPerDay = 24 * 60;
constexpr int kShortestWindowMinutes = 10;

bool runsAsRoot() { return ::geteuid() == 0; }

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cutToCharacter(std::string_view text, std::size_t limit) { return qsx::truncateUtf8(text, limit); }

// A text field of a schedule record, filled as the common library fills the records that QSXControl
// sends, so the tool and the application store the same bytes for the same text.
template <std::size_t N>
void setField(char (&field)[N], std::string_view text)
{
    qsx::copyToField(text, field, N);
}

template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}

// The schedule block as the driver holds it. Slots past the count are not cleared by the library, so
// the block starts all zero.
kern_return_t readSchedules(QSXSchedule& block)
{
    std::memset(&block, 0, sizeof block);
    block.version = kQSXDataVersion;
    const kern_return_t code = QSXClientScheduleRead(&block);
    if (block.numberOfSchedules > kQSXMaxSchedules)
        block.numberOfSchedules = kQSXMaxSchedules;
    return code;
}

// The index of the first schedule named `name` byte for byte, or -1.
int scheduleNamed(const QSXSchedule& block, const std::string& name)
{
    for (int i = 0; i < block.numberOfSchedules; ++i)
        if (fieldText(block.schedules[i].name) == name)
            return i;
    return -1;
}

// Reads the block and finds the schedule named by the argument. kIOReturnNotFound when none matches.
kern_return_t findSchedule(const char* argument, QSXSchedule& block, int& index)
{
    const kern_return_t code = readSchedules(block);
    if (code != 0)
        return code;
    index = scheduleNamed(block, cutToCharacter(argument, 255));
    return index < 0 ? kIOReturnNotFound : 0;
}

enum class ScheduleCall { Add, Edit, Activate, Remove, RemoveAll };

// The outcome of a schedule call, alike for the six schedule commands.
void settleScheduleCall(CommandContext& context, kern_return_t code, ScheduleCall call)
{
    if (code == 0)
        return;
    if (code == kIOReturnNotFound && call != ScheduleCall::Add && call != ScheduleCall::RemoveAll) {
        std::printf("No matching schedule found.\n");
        context.fail(kExitNotFound);
        return;
    }
    if (code == kIOReturnNoSpace && call == ScheduleCall::Add) {
        std::printf("The number of schedules has reached maximum limit.\n");
        context.fail(kExitNoRoom);
        return;
    }
    context.fail(mappedStatus(code));
}

void markChanged(CommandContext& context)
{
    context.writeNeeded = true;
    context.valueChanged = true;
}

// ---- option values ---------------------------------------------------------------------------------

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most nine digits (larger ones are out of every range here anyway).
std::optional<unsigned> smallNumber(std::string_view text)
{
    if (!allDigits(text) || text.size() > 9)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text)
        value = value * 10 + static_cast<unsigned>(c - '0');
    return value;
}

std::optional<std::uint8_t> onOffValue(const char* value)
{
    if (std::strcmp(value, "on") == 0)
        return 1;
    if (std::strcmp(value, "off") == 0)
        return 0;
    std::printf("COMMAND FAILED (invalid argument: %s)\n", value);
    return std::nullopt;
}

std::optional<std::uint16_t> dayMaskValue(const char* value)
{
    static constexpr const char* kDays[] = { "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday" };
    std::uint16_t mask = 0;
    std::string_view rest(value);
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view word = rest.substr(0, comma);
        int day = -1;
        for (int i = 0; i < 7; ++i)
            if (word == kDays[i])
                day = i;
        if (day < 0) {
            std::printf("COMMAND FAILED (invalid day: %s)\n", value);
            return std::nullopt;
        }
        mask |= static_cast<std::uint16_t>(0x02 << day);
        if (comma == std::string_view::npos)
            return mask;
        rest.remove_prefix(comma + 1);
    }
}

struct TimeOfDay {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
};

// HH:MM, both parts decimal digits only. Hours run to 23: the driver refuses 24, and a start of 24:00
// would only be turned away later with a misleading message.
std::optional<TimeOfDay> readTime(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto hour = smallNumber(text.substr(0, colon));
    auto minute = smallNumber(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59)
        return std::nullopt;
    return TimeOfDay { static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute) };
}

std::optional<TimeOfDay> timeValue(const char* value)
{
    auto time = readTime(value);
    if (!time)
        std::printf("COMMAND FAILED (invalid time: %s)\n", value);
    return time;
}

// "off" or a whole number of minutes, 0 or 5..999. Anything else (a time, "abc", "10min") is refused
// rather than read as its leading digits, which would quietly switch the warning off.
std::optional<std::uint16_t> warningValue(const char* value)
{
    if (std::strcmp(value, "off") == 0)
        return 0;
    auto minutes = smallNumber(value);
    if (minutes && (*minutes == 0 || (*minutes >= kMinWarningMinutes && *minutes <= kMaxWarningMinutes)))
        return static_cast<std::uint16_t>(*minutes);
    std::printf("COMMAND FAILED (invalid minutes: %s)\n", value);
    std::printf("The valid range of warning time is %d - %d. \"off\" will set this option off.\n", kMinWarningMinutes,
                kMaxWarningMinutes);
    return std::nullopt;
}

std::string accountName(bool group, std::uint32_t id)
{
    using qsx::directory::Directory;
    if (group) {
        auto found = Directory::group(static_cast<gid_t>(id));
        return found ? found->name : std::string();
    }
    auto found = Directory::user(static_cast<uid_t>(id));
    return found ? found->name : std::string();
}

} // namespace

// Whether the script `name` in the scripts folder may be run by a maintenance window, which runs it as
// root; prints why not. A name that is not one plain entry of the folder ("../x", "a/b") could reach
// any root-owned program on the disk, so it counts as missing.
bool validateScriptFile(const std::string& name)
{
    const std::string path = std::string(kScriptsFolder) + name;
    if (!files::isPlainFileName(name) || !files::exists(path)) {
        std::printf("COMMAND FAILED (the script \"%s\" does not exist).\n", name.c_str());
        return false;
    }
    // The link itself, not what it points to: the file that runs must be the one checked here.
    auto status = files::status(path, files::Follow::NotLinks);
    if (!status) {
        std::printf("COMMAND FAILED (\"%s\" accessing script \"%s\").\n", qsx::errorDescription(status.error()).c_str(),
                    name.c_str());
        return false;
    }
    if (status->permissions() & 022) {
        std::printf("COMMAND FAILED (script \"%s\" must not be group or world writable).\n", name.c_str());
        return false;
    }
    if (accountName(false, status->uid) != "root" || accountName(true, status->gid) != "wheel") {
        std::printf("COMMAND FAILED (script \"%s\" must be owned by \"root\" and group \"wheel\").\n", name.c_str());
        return false;
    }
    if (status->type != files::FileType::Regular || !(status->permissions() & 0100)) {
        std::printf("COMMAND FAILED (script \"%s\" must be an executable file).\n", name.c_str());
        return false;
    }
    return true;
}

namespace {

enum class OptionForm { Add, Edit };

// Applies the options after the schedule name to `item`. nullopt when every one was accepted, else the
// status the command ends with (its message printed).
std::optional<int> applyOptions(CommandContext& context, OptionForm form, QSXScheduleItem& item)
{
    // Editing takes every option of adding and the new name; adding's table is the same one past its
    // first entry, so that an option added to one is added to both.
    static const struct option kEditOptions[] = {
        { "newname", required_argument, nullptr, 'n' },
        { "activate", required_argument, nullptr, 'a' },
        { "day", required_argument, nullptr, 'd' },
        { "begin", required_argument, nullptr, 'b' },
        { "end", required_argument, nullptr, 'e' },
        { "onceonly", required_argument, nullptr, 'o' },
        { "installappleupdate", required_argument, nullptr, 'i' },
        { "lockuser", required_argument, nullptr, 'l' },
        { "warnuser", required_argument, nullptr, 'w' },
        { "message", required_argument, nullptr, 'm' },
        { "shutdownafter", required_argument, nullptr, 's' },
        { "runscript", required_argument, nullptr, 'r' },
        { nullptr, 0, nullptr, 0 },
    };
    // "+": options end at the first word that is not one, as on the Mac; no diagnostics of getopt's
    // own, since the tool reports only through its own lines on standard output.
    const char* shortOptions = form == OptionForm::Add ? "+a:d:b:e:o:i:l:w:m:s:r:" : "+n:a:d:b:e:o:i:l:w:m:s:r:";
    const struct option* longOptions = form == OptionForm::Add ? kEditOptions + 1 : kEditOptions;

    // The schedule name stands where getopt expects the program name.
    const int count = context.argc - context.argIndex;
    char** vector = context.argv + context.argIndex;
    ::opterr = 0;
    ::optind = 0; // glibc: start a fresh scan

    auto refuse = [] { return std::optional<int>(kExitBadArgument); };
    int option;
    while ((option = ::getopt_long(count, vector, shortOptions, longOptions, nullptr)) != -1) {
        const char* value = ::optarg;
        switch (option) {
        case 'n':
            setField(item.name, value);
            break;
        case 'a':
        case 'o':
        case 'i':
        case 'l':
        case 's': {
            auto flag = onOffValue(value);
            if (!flag)
                return refuse();
            std::uint8_t& field = option == 'a' ? item.active
                : option == 'o'                 ? item.onceOnly
                : option == 'i'                 ? item.installUpdates
                : option == 'l'                 ? item.takeOverMachine
                                                : item.shutdownAfter;
            field = *flag;
            break;
        }
        case 'd': {
            auto mask = dayMaskValue(value);
            if (!mask)
                return refuse();
            item.dayOfWeek = *mask;
            break;
        }
        case 'b':
        case 'e': {
            auto time = timeValue(value);
            if (!time)
                return refuse();
            (option == 'b' ? item.startHour : item.endHour) = time->hour;
            (option == 'b' ? item.startMinute : item.endMinute) = time->minute;
            break;
        }
        case 'w': {
            auto minutes = warningValue(value);
            if (!minutes)
                return refuse();
            item.warningMinutes = *minutes;
            break;
        }
        case 'm':
            setField(item.message, value);
            break;
        case 'r':
            if (std::strcmp(value, "off") == 0)
                std::memset(item.scriptName, 0, sizeof item.scriptName);
            else if (value[0] != '\0') {
                if (!validateScriptFile(value))
                    return refuse();
                setField(item.scriptName, value);
            }
            break;
        default: // an option the command does not take, or one without its value
            std::printf("COMMAND FAILED (unknown argument)\n");
            return refuse();
        }
    }
    // A stray word would silently end the options and drop the ones after it.
    if (::optind < count) {
        std::printf("COMMAND FAILED (unknown argument)\n");
        return refuse();
    }
    return std::nullopt;
}

// A window shorter than ten minutes is stretched to ten, past midnight when need be.
void stretchShortWindow(QSXScheduleItem& item)
{
    const int start = item.startHour * 60 + item.startMinute;
    const int end = item.endHour * 60 + item.endMinute;
    int length = end - start;
    if (length < 0)
        length += kMinutesPerDay;
    if (length >= kShortestWindowMinutes)
        return;
    int newEnd = start + kShortestWindowMinutes;
    if (newEnd > kMinutesPerDay - 1)
        newEnd -= kMinutesPerDay;
    item.endHour = static_cast<std::uint8_t>(newEnd / 60);
    item.endMinute = static_cast<std::uint8_t>(newEnd % 60);
}

// The checks after the options, against the schedules as read. nullopt when the item may be sent.
std::optional<int> checkAgainstSchedules(const QSXSchedule& block, QSXScheduleItem& item)
{
    stretchShortWindow(item);
    if (QSXScheduleDuplicateName(&block, &item)) {
        std::printf("COMMAND FAILED (duplicate name found).\n");
        return kExitBadArgument;
    }
    if (const int conflict = QSXScheduleOverlap(&block, &item); conflict >= 0) {
        std::printf("COMMAND FAILED (schedule conflicts with \"%s\").\n", fieldText(block.schedules[conflict].name).c_str());
        return kExitBadArgument;
    }
    if (item.onceOnly && std::popcount(static_cast<unsigned>(item.dayOfWeek)) != 1) {
        std::printf("COMMAND FAILED (invalid days for Once only frequency).\n");
        return kExitBadArgument;
    }
    return std::nullopt;
}

CommandResult setActive(CommandContext& context, bool active, const char* example, const char* sample)
{
    const char* name = requiredArgument(context, example, sample);
    if (!name)
        return kExitBadArgument;
    QSXSchedule block;
    int index = -1;
    kern_return_t code = findSchedule(name, block, index);
    if (code == 0) {
        QSXScheduleItem item = block.schedules[index];
        const bool changes = (item.active != 0) != active;
        item.active = active ? 1 : 0;
        // The same rule as "editSchedule -a on": two active windows at once would fight over the computer.
        if (const int conflict = QSXScheduleOverlap(&block, &item); active && conflict >= 0) {
            std::printf("COMMAND FAILED (schedule conflicts with \"%s\").\n", fieldText(block.schedules[conflict].name).c_str());
            return kExitBadArgument;
        }
        code = QSXClientScheduleEdit(login().userName, login().password, &item);
        if (code == 0 && changes)
            markChanged(context);
    }
    settleScheduleCall(context, code, ScheduleCall::Activate);
    return std::nullopt;
}

// The schedules that name `script`, each in double quotes, joined by ", "; and how many there are.
std::pair<std::string, int> schedulesUsing(const QSXSchedule& block, const std::string& script)
{
    std::string names;
    int count = 0;
    for (int i = 0; i < block.numberOfSchedules; ++i) {
        if (fieldText(block.schedules[i].scriptName) != script)
            continue;
        if (count++ > 0)
            names += ", ";
        names += "\"" + fieldText(block.schedules[i].name) + "\"";
    }
    return { names, count };
}

// The frozen and root gates of the script commands; a status when the command ends.
CommandResult scriptCommandGate(const CommandContext& context)
{
    if (context.frozen) {
        std::printf("COMMAND FAILED (the computer is frozen so the script cannot be deleted)\n");
        return kExitRefused;
    }
    if (!runsAsRoot()) {
        printInsufficientPrivileges(false);
        return kExitPrivilege;
    }
    return std::nullopt;
}

// Reads the schedules for a script command; on failure prints the line and fails the command.
bool readSchedulesForScripts(CommandContext& context, QSXSchedule& block)
{
    const kern_return_t code = readSchedules(block);
    if (code == 0)
        return true;
    std::printf("Unable to get status, error code is 0x%x\n", code);
    context.fail(code == kIOReturnBadArgument ? kExitBadArgument : kExitDriverError);
    return false;
}

} // namespace

CommandResult processAddSchedule(CommandContext& context)
{
    const char* name = requiredArgument(context,
        "[Example] The following is how to add an active schedule named \"Schedule 1\" for Sunday from 18:00 "
        "to 19:30 that locks users out:",
        "QSXPSWD=password quiescor -u username -p addSchedule \"Schedule 1\" -a on -d sunday -b 18:00 -e 19:30 -l on");
    if (!name)
        return kExitBadArgument;
    QSXSchedule block;
    kern_return_t code = readSchedules(block);
    if (code == 0 && block.numberOfSchedules >= kQSXMaxSchedules)
        code = kIOReturnNoSpace;
    if (code != 0) {
        settleScheduleCall(context, code, ScheduleCall::Add);
        return std::nullopt;
    }

    QSXScheduleItem item {};
    item.warningMinutes = kMinWarningMinutes;
    item.dayOfWeek = 0x02;
    item.startHour = 12;
    item.endHour = 13;
    const qsx::Uuid uuid = qsx::Uuid::generate();
    std::memcpy(item.uuid, uuid.bytes().data(), sizeof item.uuid);
    setField(item.name, name);

    if (auto refused = applyOptions(context, OptionForm::Add, item))
        return refused;
    if (auto refused = checkAgainstSchedules(block, item))
        return refused;
    code = QSXClientScheduleAdd(login().userName, login().password, &item);
    if (code == 0)
        markChanged(context);
    settleScheduleCall(context, code, ScheduleCall::Add);
    return std::nullopt;
}

CommandResult processEditSchedule(CommandContext& context)
{
    const char* name = requiredArgument(context,
        "[Example] The following is how to rename the schedule named \"Schedule 1\" to \"Maintenance 1\" and "
        "set it for Sunday from 18:00 to 19:30 without locking users out:",
        "QSXPSWD=password quiescor -u username -p editSchedule \"Schedule 1\" -n \"Maintenance 1\" -d sunday -b 18:00 "
        "-e 19:30 -l off");
    if (!name)
        return kExitBadArgument;
    QSXSchedule block;
    int index = -1;
    kern_return_t code = findSchedule(name, block, index);
    if (code != 0) {
        settleScheduleCall(context, code, ScheduleCall::Edit);
        return std::nullopt;
    }
    const QSXScheduleItem original = block.schedules[index];
    QSXScheduleItem item = original;
    if (auto refused = applyOptions(context, OptionForm::Edit, item))
        return refused;
    if (auto refused = checkAgainstSchedules(block, item))
        return refused;
    const bool changed = std::memcmp(&item, &original, sizeof item) != 0;
    code = QSXClientScheduleEdit(login().userName, login().password, &item);
    if (code == 0) {
        context.writeNeeded = true;
        context.valueChanged = context.valueChanged || changed;
    }
    settleScheduleCall(context, code, ScheduleCall::Edit);
    return std::nullopt;
}

CommandResult processActivateSchedule(CommandContext& context)
{
    return setActive(context, true, "[Example] The following is how to activate the schedule named \"Schedule 1\":",
                     "QSXPSWD=password quiescor -u username -p activateSchedule \"Schedule 1\" ");
}

CommandResult processDeactivateSchedule(CommandContext& context)
{
    return setActive(context, false, "[Example] The following is how to deactivate the schedule named \"Schedule 1\":",
                     "QSXPSWD=password quiescor -u username -p deactivateSchedule \"Schedule 1\" ");
}

CommandResult processRemoveSchedule(CommandContext& context)
{
    const char* name = requiredArgument(context,
        "[Example] The following is how to remove the schedule named \"Schedule 1\":",
        "QSXPSWD=password quiescor -u username -p removeSchedule \"Schedule 1\"");
    if (!name)
        return kExitBadArgument;
    QSXSchedule block;
    int index = -1;
    kern_return_t code = findSchedule(name, block, index);
    if (code == 0) {
        code = QSXClientScheduleDelete(login().userName, login().password, &block.schedules[index]);
        if (code == 0)
            markChanged(context);
    }
    settleScheduleCall(context, code, ScheduleCall::Remove);
    return std::nullopt;
}

CommandResult processRemoveAllSchedules(CommandContext& context)
{
    QSXSchedule block;
    kern_return_t code = readSchedules(block);
    if (code == 0 && block.numberOfSchedules == 0) {
        std::printf("There are no schedules to delete.\n");
        return std::nullopt;
    }
    if (code == 0) {
        code = QSXClientScheduleDeleteAll(login().userName, login().password);
        if (code == 0)
            markChanged(context);
    }
    settleScheduleCall(context, code, ScheduleCall::RemoveAll);
    return std::nullopt;
}

CommandResult processDeleteScript(CommandContext& context)
{
    if (auto ended = scriptCommandGate(context))
        return ended;
    const char* argument = requiredArgument(context,
        "[Example] The following is how to delete the script named \"script.sh\":",
        "QSXPSWD=password quiescor -u username -p deleteScript \"script.sh\"");
    if (!argument)
        return kExitBadArgument;
    const std::string name = argument;
    const std::string path = std::string(kScriptsFolder) + name;
    // Only an entry of the scripts folder itself: "../x" would delete any file on the disk as root.
    if (!files::isPlainFileName(name) || !files::exists(path)) {
        std::printf("COMMAND FAILED (the script name \"%s\" does not exist)\n", name.c_str());
        return kExitRefused;
    }
    QSXSchedule block;
    if (!readSchedulesForScripts(context, block))
        return std::nullopt;
    if (auto [users, count] = schedulesUsing(block, name); count > 0) {
        std::printf("COMMAND FAILED (the script \"%s\" is in use by existing %s %s so it cannot be deleted)\n", name.c_str(),
                    count == 1 ? "schedule" : "schedules", users.c_str());
        return kExitRefused;
    }
    if (!files::removeFile(path)) {
        std::printf("Failed to delete the script \"%s\"\n", name.c_str());
        context.fail(kExitRefused);
    }
    return std::nullopt;
}

CommandResult processDeleteAllScripts(CommandContext& context)
{
    if (auto ended = scriptCommandGate(context))
        return ended;
    auto listed = files::listFolder(kScriptsFolder);
    if (!listed)
        return std::nullopt; // no folder, no scripts
    std::vector<std::string> names;
    for (const std::string& entry : *listed)
        if (!entry.empty() && entry[0] != '.')
            names.push_back(entry);
    if (names.empty())
        return std::nullopt;
    std::sort(names.begin(), names.end());

    QSXSchedule block;
    if (!readSchedulesForScripts(context, block))
        return std::nullopt;
    bool someRemovalFailed = false;
    for (const std::string& name : names) {
        const std::string path = std::string(kScriptsFolder) + name;
        if (auto status = files::status(path); status && status->isFolder())
            continue;
        if (auto [users, count] = schedulesUsing(block, name); count > 0) {
            std::printf("The script \"%s\" is in use by existing %s %s so it cannot be deleted.\n", name.c_str(),
                        count == 1 ? "schedule" : "schedules", users.c_str());
            continue;
        }
        if (auto removed = files::removeFile(path); removed)
            std::printf("Deleted the script \"%s\".\n", name.c_str());
        else {
            std::printf("Failed to delete the script \"%s\", error code is %ld.\n", name.c_str(),
                        static_cast<long>(removed.error().code));
            someRemovalFailed = true;
        }
    }
    // A script that could not be removed is still there: the command did not do what it was asked.
    if (someRemovalFailed)
        context.fail(kExitRefused);
    return std::nullopt;
}

} // namespace quiescor
