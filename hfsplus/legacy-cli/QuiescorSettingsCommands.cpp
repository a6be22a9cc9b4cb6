// The commands that change one setting of the data block (boot state, icons and badges, the Remote
// Desktop information field, the frozen state of one volume), restart and uninstall, and the two
// informational commands "version" and "help".
#include "Quiescor.h"

#include "QSXClientLib.h"
#include "QSXRestart.h"
#include "QSXUninstall.h"

#include "platform/core/Bundle.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Text.h"
#include "platform/services/disk/DiskArbitration.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quiescor {

namespace {

// processVersion runs this through the path mapper before opening the bundle; the literal is not
// opened directly.
constexpr const char* kControlAppPath = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kInvalidOnOff = "Invalid setting. Use either on or off";

// "bootFrozen" and "bootThawed" take the option "--force" only, which changes nothing. Options stop
// at the first word that is not one, as the tool's scripts were written for.
CommandResult setBootHow(CommandContext& context, std::uint32_t bootHow)
{
    // The parser returns 'f' for the long form alone. The short string below names no letters, so
    // "-f" comes back as '?' and is refused like an unknown option.
    static const option kOptions[] = { { "force", no_argument, nullptr, 'f' }, { nullptr, 0, nullptr, 0 } };
    const int count = context.argc - context.argIndex;
    // getopt_long takes element 0 of the array it is given for a program name and does not examine
    // it, so scanning begins at argv[argIndex + 1].
    char** words = context.argv + context.argIndex;
    // Silences the parser's own message on standard error, leaving the COMMAND FAILED line as the
    // report of a bad option.
    opterr = 0;
    optind = 0; // a full restart of the parser, whatever an earlier command left in it
    int option;
    while ((option = getopt_long(count, words, "+", kOptions, nullptr)) != -1) {
        if (option != 'f') {
            std::printf("COMMAND FAILED (unknown argument)\n");
            return kExitBadArgument;
        }
    }
    // Reached only when the options parsed, so a refused command leaves the data block as it was.
    context.data.bootHow = bootHow;
    context.writeNeeded = true;
    return std::nullopt;
}

// "rebootFrozen" and "rebootThawed": the common tail writes the setting, then restarts the machine.
CommandResult rebootWithBootHow(CommandContext& context, std::uint32_t bootHow)
{
    context.data.bootHow = bootHow;
    context.writeNeeded = true;
    // The restart is requested by a flag, not made here, because at this point the new setting
    // exists only in memory and would be lost.
    context.rebootAfterwards = true;
    return std::nullopt;
}

// Describes one on/off command, so that setOnOff can serve them all. The member pointer picks the
// byte of QSXData to change, and valueWhenOn settles its sense: 0 for a field that stores the
// negative (hide, don't), 1 for a field that stores what the command says.
struct OnOffSetting {
    std::uint8_t QSXData::*field;
    std::uint8_t valueWhenOn;
    // Both texts go to requiredArgument: the sentence that introduces an example, then the command
    // line itself.
    const char* example;
    const char* sample;
};

CommandResult setOnOff(CommandContext& context, const OnOffSetting& setting)
{
    const char* argument = requiredArgument(context, setting.example, setting.sample);
    if (!argument)
        return kExitBadArgument;
    // Parsing has three outcomes: on, off, or neither. The last must be told apart from off, or a
    // mistyped word would switch the setting off.
    const std::optional<bool> on = parseOnOff(argument);
    if (!on) {
        std::printf("%s\n", kInvalidOnOff);
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    // The logical not turns 0 into 1 and 1 into 0, so valueWhenOn has to be one of these two. For
    // "showFrozenIcon off" it is 0, the not gives 1, and hideFrozenIcon becomes 1.
    const std::uint8_t value = *on ? setting.valueWhenOn : static_cast<std::uint8_t>(!setting.valueWhenOn);
    std::uint8_t& field = context.data.*setting.field;
    // Compared before the assignment below overwrites the old value. Repeating a setting already
    // in force leaves valueChanged alone but still asks for a write.
    if (field != value)
        context.valueChanged = true;
    field = value;
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult setVolumeFrozen(CommandContext& context, bool frozen)
{
    // The two commands share this body, so the example has to be chosen to match the one that was
    // typed.
    const char* argument = frozen
        ? requiredArgument(context, "[Example] The following is how to freeze the volume named \"Tiger\":",
              "QSXPSWD=password quiescor -u username -p freezePartition Tiger")
        : requiredArgument(context, "[Example] The following is how to thaw the volume named \"Tiger\":",
              "QSXPSWD=password quiescor -u username -p thawPartition Tiger");
    if (!argument)
        return kExitBadArgument;
    // The cut to 255 bytes comes before the filter, which may shorten the name further. What is
    // left is the form findVolumeNamed compares against.
    const std::string wanted = filterVolumeName(std::string_view(argument).substr(0, 255));
    // The match points into context.data itself, so setting isFrozen through it changes the very
    // block that the common tail writes.
    VolInfo* match = findVolumeNamed(context.data, wanted);
    if (!match) {
        std::printf("No such volume on target machine.\n");
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    const std::uint8_t value = frozen ? 1 : 0;
    // As in setOnOff, the old value is compared first; freezing a volume that is already set to
    // frozen requests a write without marking a change.
    if (match->isFrozen != value)
        context.valueChanged = true;
    match->isFrozen = value;
    context.writeNeeded = true;
    // The name shown is the filtered one and can differ from what was typed: "My_Disk" is reported
    // as "MyDisk", because the underscore is not among the kept marks.
    std::printf(frozen ? "Volume %s will be frozen after next restart.\n" : "Volume %s will be thawed after next restart.\n",
        wanted.c_str());
    return std::nullopt;
}

// A login without a user name has an empty first byte. processGetARDInfoField uses this to decide
// whether it ends the command itself or hands over to the common tail.
bool hasUser() { return login().userName[0] != 0; }

// Lists only the commands this tool carries; under a management console neither "createKeepvault" nor
// the update check is offered.
void printHelp(bool policyInUse)
{
    // The whole text is gathered first and written in one call. It goes out through fwrite, not as
    // a format string, so a percent sign in a line would need no escaping.
    std::string text;
    auto line = [&text](int tabs, std::string_view words) {
        text.append(static_cast<std::size_t>(tabs), '\t');
        text.append(words);
        text.push_back('\n');
    };
    line(0, kUsageLine);
    line(0, "");
    line(0, "- where command is one of:");

    line(1, "GENERAL COMMANDS");
    line(2, "help");
    line(2, "status [-x]");
    line(3, "- where [-x] is optional: displays status information in XML format");
    line(2, "version [-x]");
    line(3, "- where [-x] is optional: displays version information in XML format");
    if (!policyInUse)
        line(2, "checkForUpdates");
    line(2, "uninstall [keepKeepvault]");
    line(3, "- where [keepKeepvault] is optional: retains Keepvault images");

    line(1, "BOOT CONTROL COMMANDS");
    line(2, "bootFrozen");
    line(2, "bootThawedFor times");
    line(2, "bootThawed");
    line(2, "showFrozenIcon \"on\"|\"off\"");
    line(2, "showThawedIcon \"on\"|\"off\"");
    line(2, "badgeFrozenPartitions \"on\"|\"off\"");
    line(2, "rebootInsteadOfLogoff \"on\"|\"off\"");
    line(2, "getARDInfoField");
    line(2, "setARDInfoField ARD_info_field");

    line(1, "DRIVES COMMANDS");
    line(2, "freezePartition partition_name");
    line(2, "thawPartition partition_name");

    line(1, "KEEPVAULT COMMANDS");
    if (!policyInUse)
        line(2, "createKeepvault");
    line(2, "removeKeepvault keepvault_name");
    line(3, "- where keepvault_name is one of: \"global\"|userkeepvault_name");
    line(2, "removeAllKeepvault");
    line(2, "resizeKeepvault keepvault_name new_size");
    line(3, "- where keepvault_name is one of: \"global\"|userkeepvault_name");
    line(3, "- where new_size is in MB");

    line(1, "MAINTENANCE COMMANDS");
    line(2, "activateSchedule schedule_name");
    line(2, "deactivateSchedule schedule_name");
    line(2, "addSchedule schedule_name [-a \"on\"|\"off\"] [-d monday[,tuesday,wednesday,thursday,friday,saturday,sunday]]");
    line(4, "[-b \"24-hr-time\"] [-e \"24-hr-time\"] [-o \"on\"|\"off\"] [-i \"on\"|\"off\"] [-l \"on\"|\"off\"] [-w \"off\"|\"5-999\"]");
    line(4, "[-m \"message string\"] [-s \"on\"|\"off\"] [-r \"off\"|\"script file name\"]");
    line(3, "- where 24-hr-time is in the form of HH:MM");
    line(2, "editSchedule schedule_name [--newname \"new_schedule_name\"] [--activate \"on\"|\"off\"]");
    line(4, "[--day monday[,tuesday,wednesday,thursday,friday,saturday,sunday]] [--begin \"24-hr-time\"] [--end \"24-hr-time\"]");
    line(4, "[--onceonly \"on\"|\"off\"] [--installappleupdate \"on\"|\"off\"] [--lockuser \"on\"|\"off\"] [--warnuser \"off\"|\"5-999\"] ");
    line(4, "[--message \"message string\"] [--shutdownafter \"on\"|\"off\"] [--runscript \"off\"|\"script file name\"]");
    line(2, "removeSchedule schedule_name");
    line(2, "removeAllSchedules");
    line(2, "deleteScript script_name");
    line(2, "deleteAllScripts");

    line(1, "MAPPING COMMANDS");
    line(2, "mapAllUsers user_type destination");
    line(3, "- where user_type is one of: \"admin\"|\"standard\"|\"mobile\"");
    line(3, "- where destination is one of: \"userkeepvault\"|partition_name");

    line(1, "QS USERS COMMANDS");
    line(2, "deleteUser username");
    line(2, "addUser new_username");
    line(3, "- usage: QSXPSWD=password QSXNEWPSWD=new_password quiescor -u username -p addUser new_username");
    line(2, "editUser username new_username");
    line(3, "- usage: QSXPSWD=password QSXNEWPSWD=new_password quiescor -u username -p editUser username new_username");
    line(0, "");
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

// Keeps ASCII letters, digits and the listed marks in their order and drops any other byte,
// without changing case. Bytes of accented letters fall out too, so the result may be shorter than
// the name or even empty.
std::string filterVolumeName(std::string_view name)
{
    static constexpr std::string_view kMarks = " !#%&()*+,-.:;<=>?@{|}~";
    std::string kept;
    for (const char c : name) {
        // Explicit ranges keep the answer independent of the locale, and avoid passing a negative
        // char to the character functions of the C library.
        const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alphanumeric || kMarks.find(c) != std::string_view::npos)
            kept.push_back(c);
    }
    return kept;
}

// Returns a pointer into the caller's table, valid as long as that block is, or null. The first
// match in table order wins, so "My_Disk" and "MyDisk", which filter to the same text, are not
// told apart. The second argument must already have gone through filterVolumeName.
VolInfo* findVolumeNamed(QSXData& data, const std::string& filteredName)
{
    // Without a session no name can be looked up, and the caller gets the same null as for a name
    // that matches nothing.
    qsx::disk::DASessionRef session = qsx::disk::DASessionCreate();
    if (!session)
        return nullptr;
    // Both sides go through the same filter: a volume whose own name holds a byte the command line
    // cannot carry is still found by the name as typed without it. Free entries may sit between
    // used ones, so the whole table is walked.
    for (VolInfo& volume : data.volume) {
        const std::string bsdName = qsx::readField(volume.bsd_name, sizeof volume.bsd_name);
        if (bsdName.empty())
            continue;
        qsx::disk::DADiskRef disk = qsx::disk::DADiskCreateFromBSDName(session, bsdName);
        // A device that cannot be resolved or described is passed over, so that one absent disk
        // does not hide the volumes after it.
        if (!disk)
            continue;
        const std::optional<qsx::Dictionary> description = qsx::disk::DADiskCopyDescription(disk);
        if (!description)
            continue;
        // The description may lack a volume name or hold something other than a string there; both
        // are tested before the text is used. The comparison is exact, so "tiger" does not find
        // "Tiger".
        const qsx::Value* name = qsx::find(*description, qsx::disk::kDADiskDescriptionVolumeNameKey);
        if (name && name->string() && filterVolumeName(*name->string()) == filteredName)
            return &volume;
    }
    return nullptr;
}

CommandResult processVersion(CommandContext&)
{
    std::string version;
    // If the path cannot be mapped, version stays empty and is handled below in the same way as a
    // bundle without the key.
    if (const qsx::Result<std::string> hostPath = qsx::PathMapper::map(kControlAppPath))
        version = qsx::Bundle(*hostPath).stringForInfoDictionaryKey("CFBundleVersion");
    if (!login().xml) {
        // Without the administration application there is no product version to tell; saying so
        // is not a failure of the tool.
        if (version.empty())
            std::printf("VERSION: unknown (QSXControl is not installed)\n");
        else
            std::printf("VERSION: %s\n", version.c_str());
        return kExitSuccess;
    }
    // A script that asked for a property list always gets one: without a version the dictionary has
    // no "version" key.
    qsx::Dictionary answer;
    if (!version.empty())
        answer["version"] = qsx::Value(version);
    // The dictionary is moved into the value here and must not be used afterwards.
    const qsx::Result<std::vector<std::uint8_t>> bytes = qsx::writePropertyList(qsx::Value(std::move(answer)), qsx::PropertyListFormat::Xml);
    if (bytes)
        std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    return kExitSuccess;
}

CommandResult processHelp(CommandContext&)
{
    // The answer has to be known before anything is printed, since it decides which lines appear.
    // If the query fails, the error takes the place of the help text.
    bool policyInUse = false;
    const kern_return_t code = QSXClientIsPolicyInUse(&policyInUse);
    if (code != kIOReturnSuccess) {
        std::printf("Unable to read the data, error code is 0x%x\n", static_cast<unsigned>(code));
        return codeStatus(code);
    }
    printHelp(policyInUse);
    return kExitSuccess;
}

CommandResult processGetARDInfoField(CommandContext& context)
{
    // The field is read from the driver's status into a local block, so context.data plays no part
    // in the answer.
    QSXData status {};
    const kern_return_t code = QSXClientPDBStatus(&status);
    if (code != kIOReturnSuccess) {
        // Without a user the command ends here with the translated code.
        if (!hasUser())
            return codeStatus(code);
        // With a user the tool would otherwise report success for a field it never read.
        context.fail(codeStatus(code));
        return std::nullopt;
    }
    // Zero stands for no field; any other value is the field's number and is printed as it is.
    if (status.ardInfoField == 0)
        std::printf("ARD Computer Information field: None\n");
    else
        std::printf("ARD Computer Information field: Info %d\n", status.ardInfoField);
    // Without a user the command is complete and returns its own status; with one, the empty
    // result lets the common tail finish it.
    if (!hasUser())
        return kExitSuccess;
    return std::nullopt;
}

CommandResult processSetARDInfoField(CommandContext& context)
{
    const char* argument = requiredArgument(context,
        "[Example] The following is how to show Quiescor's status in ARD Information field 1:",
        "QSXPSWD=password quiescor -u username -p setARDInfoField 1");
    if (!argument)
        return kExitBadArgument;
    // Parsed as "bootThawedFor" parses its count: "3x" is no field, not field 3.
    const std::optional<unsigned long> value = parseDecimal(argument, 4);
    // The presence test comes first because an empty optional must not be dereferenced. Zero
    // passes, as it is how the display is turned off.
    const bool valid = value && *value <= 4;
    if (!valid) {
        std::printf("Invalid ARD Information field.\n"
                    "Specify 0 to indicate that Quiescor's status is not being displayed in any ARD Information field.\n"
                    "Specify 1-4 to display Quiescor's status in the corresponding ARD Information field.\n");
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    // Comparison precedes assignment so that valueChanged reflects the old content. The narrowing
    // below loses nothing, the value being at most 4.
    if (context.data.ardInfoField != *value)
        context.valueChanged = true;
    context.data.ardInfoField = static_cast<std::uint8_t>(*value);
    context.writeNeeded = true;
    return std::nullopt;
}

// In bootHow, 0 stands for frozen, 2 for thawed and 1 for thawed during a counted number of
// restarts, which processBootThawedFor sets together with its count.
CommandResult processBootFrozen(CommandContext& context) { return setBootHow(context, 0); }
CommandResult processBootThawed(CommandContext& context) { return setBootHow(context, 2); }

CommandResult processBootThawedFor(CommandContext& context)
{
    const char* argument = requiredArgument(context,
        "[Example] The following is how to boot thawed for the next 2 restarts:",
        "QSXPSWD=password quiescor -u username -p bootThawedFor 2");
    if (!argument)
        return kExitBadArgument;
    // Decimal digits only: "3x" or "abc" is no count, not 3 or 0.
    const std::optional<unsigned long> count = parseDecimal(argument, 99);
    // Zero is a well-formed decimal, so the lower bound needs its own test; "bootThawedFor 0" is
    // refused here.
    if (!count || *count < 1 || *count > 99) {
        std::printf("The number of restarts has to be between 1 and 99.\n");
        context.fail(kExitBadArgument);
        return std::nullopt;
    }
    // Mode and count belong together: "bootThawedFor 2" stores bootHow 1 and howManyTimes 2. The
    // checked limit of 99 fits the 16-bit field.
    context.data.bootHow = 1;
    context.data.howManyTimes = static_cast<std::uint16_t>(*count);
    context.writeNeeded = true;
    return std::nullopt;
}

CommandResult processRebootFrozen(CommandContext& context) { return rebootWithBootHow(context, 0); }
CommandResult processRebootThawed(CommandContext& context) { return rebootWithBootHow(context, 2); }

// The field holds the opposite of the command's wording, hence the 0: "on" clears hideFrozenIcon
// and "off" sets it to 1.
CommandResult processShowFrozenIcon(CommandContext& context)
{
    return setOnOff(context, { &QSXData::hideFrozenIcon, 0, "[Example] The following is how to hide the frozen icon:",
                                 "QSXPSWD=password quiescor -u username -p showFrozenIcon off" });
}

CommandResult processShowThawedIcon(CommandContext& context)
{
    return setOnOff(context, { &QSXData::hideThawedIcon, 0, "[Example] The following is how to hide the thawed icon:",
                                 "QSXPSWD=password quiescor -u username -p showThawedIcon off" });
}

// Inverted like the icon commands: "badgeFrozenPartitions on" stores 0 in
// dontBadgeFrozenPartitions.
CommandResult processBadgeFrozenPartitions(CommandContext& context)
{
    return setOnOff(context, { &QSXData::dontBadgeFrozenPartitions, 0,
                                 "[Example] The following is how to stop badging frozen volumes:",
                                 "QSXPSWD=password quiescor -u username -p badgeFrozenPartitions off" });
}

// Here the field has the same sense as the command, so "on" stores 1 and "off" stores 0.
CommandResult processRebootInsteadOfLogoff(CommandContext& context)
{
    return setOnOff(context, { &QSXData::restartInsteadOfLogoff, 1,
                                 "[Example] The following is how to restart the computer instead of logging out:",
                                 "QSXPSWD=password quiescor -u username -p rebootInsteadOfLogoff on" });
}

CommandResult processFreezePartition(CommandContext& context) { return setVolumeFrozen(context, true); }
CommandResult processThawPartition(CommandContext& context) { return setVolumeFrozen(context, false); }

// There is no setting to save first, so the restart is called directly instead of being requested
// through rebootAfterwards.
CommandResult processRestart(CommandContext&)
{
    RestartMachine();
    return kExitSuccess;
}

CommandResult processUninstall(CommandContext& context)
{
    bool keepKeepvaults = false;
    // The argument is optional; without it keepKeepvaults stays false. Any other word stops the
    // command, so a misspelt "keepKeepvault" does not lead to an uninstall that drops the images.
    if (const char* argument = context.nextArgument()) {
        const std::string word = firstWord(argument);
        if (word != "keepKeepvault") {
            std::printf("Unknown option \"%s\" to uninstall command\n", word.c_str());
            context.fail(kExitBadArgument);
            return std::nullopt;
        }
        keepKeepvaults = true;
    }
    // The frozen state is tested before the privileges, so on a frozen computer even root gets
    // this refusal.
    if (context.frozen) {
        std::printf("Computer is frozen\n");
        context.fail(kExitRefused);
        return std::nullopt;
    }
    // The effective user counts, which is what the system checks when files are removed.
    if (geteuid() != 0) {
        printInsufficientPrivileges(true);
        context.fail(kExitPrivilege);
        return std::nullopt;
    }
    // Called only after the argument, the frozen state and the privileges have passed, so a
    // refused command has removed nothing.
    DoUninstall(keepKeepvaults);
    std::printf("COMMAND SUCCEEDED\nYou must RESTART your computer to complete the uninstallation process.\n");
    return kExitSuccess;
}

} // namespace quiescor
