#pragma once
// The command-line tool of the HFS+ generation: one command per run, plain lines on standard output
// and an exit status that scripts test. Every setting a command changes is changed in a working copy
// of the whole data block, written back once at the end (the common tail); schedules go item by item.
//
// The command table (QuiescorCommands.cpp) is data: each word names its handler and the gates the
// dispatcher applies before it. A handler answers either a status to return at once (the command
// "ends": only its own lines are printed) or std::nullopt to go through the common tail, after
// setting `success`, `status` and the write flags in the context (a failing command "fails": the tail
// adds "COMMAND FAILED").
#include "QSXData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiescor {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitNotFound = 2;
inline constexpr int kExitDriverError = 5;
inline constexpr int kExitPrivilege = 13;
inline constexpr int kExitBadArgument = 22;
inline constexpr int kExitNoRoom = 28;

inline constexpr const char* kUsageLine = "usage: QSXPSWD=password quiescor -u username -p command [argument_list]";
inline constexpr const char* kScriptsFolder = "/Library/Application Support/Tessaril/Quiescor/Scripts/";

// Set once by processCommandLine, read by the commands.
struct Login {
    bool xml = false;
    char userName[32] = {};
    char password[129] = {};
    bool isAdmin = false;
};
Login& login();

// One command's state inside processCommand.
struct CommandContext {
    std::string command;
    int argIndex = 4; // the command word; a command advances it before reading an argument
    int argc = 0;
    char** argv = nullptr;

    QSXData data {};  // the working copy of the stored record
    bool frozen = true;
    bool policyEnforced = false;
    bool policyInUse = false;

    bool success = true;
    bool writeNeeded = false;
    bool valueChanged = false;
    bool rebootAfterwards = false;
    int status = 0; // the pending exit status

    // The next argument (advancing argIndex), or nullptr when it is missing.
    const char* nextArgument();
    // Marks the command failed with `exitStatus` (the tail prints "COMMAND FAILED").
    void fail(int exitStatus);
};

using CommandResult = std::optional<int>;
using CommandHandler = CommandResult (*)(CommandContext&);

struct CommandEntry {
    const char* word;
    CommandHandler handler;
    bool runsWithoutUser;   // one of the commands that may run without -u/-p
    bool runsAtOnce;        // run before the data is read ("version", "help", "status", "checkForUpdates")
    bool allowedUnderPolicy; // still runs while settings are enforced by the management console
};
// The table, in the order of the help text's sections.
const CommandEntry* findCommand(const std::string& word);

// ---- The frame --------------------------------------------------------------------------------------
int processCommandLine(int argc, char** argv);
int processCommand(const char* command, int* argIndex, char** argv, int argc);

// ---- Shared helpers of the commands -----------------------------------------------------------------
// "Incorrect number of arguments for command", the "[Example] The following is how to ..." line and
// the sample command line; the caller returns kExitBadArgument.
void printIncorrectArguments(const char* exampleLine, const char* sampleLine);
// The command's next argument; when it is missing, nullptr after printIncorrectArguments with the
// command's example, and the caller returns kExitBadArgument.
const char* requiredArgument(CommandContext& context, const char* exampleLine, const char* sampleLine);
// On/off by prefix: "on..." is on, "off..." is off, anything else nullopt.
std::optional<bool> parseOnOff(const char* argument);
// A count or field number as the commands take it: decimal digits only, at least one, nothing before
// or after them ("3x", " 3" and "+3" are no numbers). Values past `largest` read as largest + 1, so a
// range check refuses them without overflow.
std::optional<unsigned long> parseDecimal(const char* argument, unsigned long largest);
// The bytes up to the first white space, cut to `limit` bytes.
std::string firstWord(const char* argument, std::size_t limit = 255);
// A driver code as an exit status: NotPrivileged 13, BadArgument 22, other non-zero 5.
int mappedStatus(std::uint32_t code);
// A driver or library code passed on as the exit status itself (of which the process keeps the low
// eight bits); 5 when those bits are all zero, so that a failure never exits 0.
int codeStatus(std::uint32_t code);
// NFC form of UTF-8 text, as UTF-8, cut at the last whole character within `limit` bytes.
std::string nfcUtf8(const char* text, std::size_t limit);
// "Insufficient privileges to run this command - run as root user".
void printInsufficientPrivileges(bool emptyLineBefore);
// A volume name with only the bytes the command line accepts in one: ASCII letters, digits, space and
// ! # % & ( ) * + , - . : ; < = > ? @ { | } ~.
std::string filterVolumeName(std::string_view name);
// The first volume-table entry in use whose volume, as Disk Arbitration names it and filtered the same
// way, is called `filteredName`; nullptr when none is (or Disk Arbitration cannot be reached).
VolInfo* findVolumeNamed(QSXData& data, const std::string& filteredName);

// ---- Commands ---------------------------------------------------------------------------------------
// Settings, boot, volume, restart, uninstall, version, help.
CommandResult processVersion(CommandContext&);
CommandResult processHelp(CommandContext&);
CommandResult processGetARDInfoField(CommandContext&);
CommandResult processSetARDInfoField(CommandContext&);
CommandResult processBootFrozen(CommandContext&);
CommandResult processBootThawed(CommandContext&);
CommandResult processBootThawedFor(CommandContext&);
CommandResult processRebootFrozen(CommandContext&);
CommandResult processRebootThawed(CommandContext&);
CommandResult processShowFrozenIcon(CommandContext&);
CommandResult processShowThawedIcon(CommandContext&);
CommandResult processBadgeFrozenPartitions(CommandContext&);
CommandResult processRebootInsteadOfLogoff(CommandContext&);
CommandResult processFreezePartition(CommandContext&);
CommandResult processThawPartition(CommandContext&);
CommandResult processRestart(CommandContext&);
CommandResult processUninstall(CommandContext&);
// Product users.
CommandResult processAddUser(CommandContext&);
CommandResult processDeleteUser(CommandContext&);
CommandResult processEditUser(CommandContext&);
// Schedules and scripts.
CommandResult processAddSchedule(CommandContext&);
CommandResult processEditSchedule(CommandContext&);
CommandResult processActivateSchedule(CommandContext&);
CommandResult processDeactivateSchedule(CommandContext&);
CommandResult processRemoveSchedule(CommandContext&);
CommandResult processRemoveAllSchedules(CommandContext&);
CommandResult processDeleteScript(CommandContext&);
CommandResult processDeleteAllScripts(CommandContext&);
// Keepvaults and the user mapping.
CommandResult processCreateKeepvault(CommandContext&);
CommandResult processRemoveKeepvault(CommandContext&);
CommandResult processRemoveAllKeepvault(CommandContext&);
CommandResult processResizeKeepvault(CommandContext&);
CommandResult processTagUserKeepvaults(CommandContext&);
CommandResult processMapAllUsers(CommandContext&);
// The report.
CommandResult processStatus(CommandContext&);
// The update check.
CommandResult processCheckForUpdates(CommandContext&);

} // namespace quiescor
