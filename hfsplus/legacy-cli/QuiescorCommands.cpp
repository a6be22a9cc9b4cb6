// The frame of the tool: the command line, the login, the command table, the gates before a command
// and the common tail after it, and the helpers every command shares.
#include "Quiescor.h"

#include "QSXClientLib.h"

#include "platform/core/Process.h"
#include "platform/core/Text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quiescor {

namespace {

constexpr const char* kNoUserRefusal = "Only the following commands can be run without username and password:";
constexpr const char* kNoUserWords = "help, version, getARDInfoField, checkForUpdates";
constexpr const char* kNameLengthMessage = "User name has to be between 1 to 32 characters long";
// The Mac path of the restart tool: never a bare word resolved through PATH, since the tool runs as root.
constexpr const char* kRebootTool = "/sbin/reboot";

// In the order of the help text's sections; "rebootFrozen", "rebootThawed", "restart" and
// "tagUserKeepvaults", which the help does not list, sit with their kin.
constexpr CommandEntry kCommands[] = {
    // word                      handler                        no user at once  policy
    { "help", processHelp, true, true, false },
    { "status", processStatus, false, true, false },
    { "version", processVersion, true, true, false },
    { "checkForUpdates", processCheckForUpdates, true, true, false },
    { "uninstall", processUninstall, false, false, false },
    { "restart", processRestart, false, false, true },
    { "bootFrozen", processBootFrozen, false, false, true },
    { "bootThawedFor", processBootThawedFor, false, false, true },
    { "bootThawed", processBootThawed, false, false, true },
    { "rebootFrozen", processRebootFrozen, false, false, false },
    { "rebootThawed", processRebootThawed, false, false, false },
    { "showFrozenIcon", processShowFrozenIcon, false, false, false },
    { "showThawedIcon", processShowThawedIcon, false, false, false },
    { "badgeFrozenPartitions", processBadgeFrozenPartitions, false, false, false },
    { "rebootInsteadOfLogoff", processRebootInsteadOfLogoff, false, false, false },
    { "getARDInfoField", processGetARDInfoField, true, false, true },
    { "setARDInfoField", processSetARDInfoField, false, false, false },
    { "freezePartition", processFreezePartition, false, false, false },
    { "thawPartition", processThawPartition, false, false, false },
    { "createKeepvault", processCreateKeepvault, false, false, false },
    { "removeKeepvault", processRemoveKeepvault, false, false, true },
    { "removeAllKeepvault", processRemoveAllKeepvault, false, false, true },
    { "resizeKeepvault", processResizeKeepvault, false, false, true },
    { "tagUserKeepvaults", processTagUserKeepvaults, false, false, true },
    { "activateSchedule", processActivateSchedule, false, false, false },
    { "deactivateSchedule", processDeactivateSchedule, false, false, false },
    { "addSchedule", processAddSchedule, false, false, false },
    { "editSchedule", processEditSchedule, false, false, false },
    { "removeSchedule", processRemoveSchedule, false, false, false },
    { "removeAllSchedules", processRemoveAllSchedules, false, false, false },
    { "deleteScript", processDeleteScript, false, false, false },
    { "deleteAllScripts", processDeleteAllScripts, false, false, false },
    { "mapAllUsers", processMapAllUsers, false, false, true },
    { "deleteUser", processDeleteUser, false, false, false },
    { "addUser", processAddUser, false, false, false },
    { "editUser", processEditUser, false, false, false },
};

void printUsage() { std::printf("%s\n", kUsageLine); }

// Runs the restart tool and waits for it; false when it could not be started or reported a failure.
bool runRebootTool()
{
    std::fflush(stdout); // our lines come before anything the tool or the restart prints
    qsx::Task task(kRebootTool);
    if (!task.launch())
        return false;
    task.waitUntilExit();
    // A tool that ended in any way other than exiting by itself counts as a failure, even if its
    // status reads 0.
    return task.terminationReason() == qsx::TaskTerminationReason::Exit && task.terminationStatus() == 0;
}

// The one-word form: a command that needs no user, run straight, without the gates or the tail.
int runWithoutUser(int argc, char** argv)
{
    const char* word = argv[1];
    const CommandEntry* entry = findCommand(word);
    // An unknown word and a known one that needs a user, such as "status", get the same refusal.
    if (!entry || !entry->runsWithoutUser) {
        std::printf("%s\n%s\n", kNoUserRefusal, kNoUserWords);
        return kExitRefused;
    }
    // The driver is not asked and no settings are read on this path, so the frozen, policy and
    // data members keep their initial values. A handler marked as running without a user must not
    // rely on them.
    CommandContext context;
    context.command = word;
    context.argIndex = 1;
    context.argc = argc;
    context.argv = argv;
    CommandResult result = entry->handler(context);
    return result ? *result : context.status;
}

} // namespace

Login& login()
{
    // Created on the first call and alive until the process ends. processCommandLine fills it in,
    // and processCommand takes the name and password from it again for the write, so both must get
    // the same object.
    static Login theLogin;
    return theLogin;
}

const char* CommandContext::nextArgument()
{
    // Steps first, then reads: argIndex stands on the last word consumed, at the start the command
    // itself. With argIndex 4 and argc 6 the first call gives argv[5] and the second gives
    // nullptr.
    ++argIndex;
    if (argIndex >= argc)
        return nullptr;
    return argv[argIndex];
}

// Records the failure without printing. A handler that calls this and then returns no value
// reaches the common tail, which skips the write, prints "COMMAND FAILED" and ends with this
// status.
void CommandContext::fail(int exitStatus)
{
    success = false;
    status = exitStatus;
}

const CommandEntry* findCommand(const std::string& word)
{
    // The match is exact and case-sensitive, and the first hit wins, so each word may stand in the
    // table once. The pointer returned leads into the constant table and stays valid.
    for (const CommandEntry& entry : kCommands)
        if (word == entry.word)
            return &entry;
    return nullptr;
}

int processCommandLine(int argc, char** argv)
{
    Login& user = login();
    int n = argc;
    // Only a trailing "-x" is taken as the switch. It is dropped by lowering n, not by changing
    // argv, so everything after this must use n or a handler would receive "-x" as an argument.
    if (n > 1 && std::strcmp(argv[n - 1], "-x") == 0) {
        user.xml = true;
        --n;
    }

    // One word, or a word with one argument, is the form without a user. "-u" or "-p" here is the
    // start of an incomplete login, so it gets the usage line instead of the refusal.
    if (n == 2 || n == 3) {
        if (std::strcmp(argv[1], "-u") == 0 || std::strcmp(argv[1], "-p") == 0) {
            printUsage();
            return kExitBadArgument;
        }
        return runWithoutUser(n, argv);
    }
    // The full form is program, -u, name, -p, command, which makes five words. No word alone (n is
    // 1) and four words both end here.
    if (n < 5) {
        printUsage();
        return kExitBadArgument;
    }

    std::memset(user.password, 0, sizeof user.password);
    if (const char* password = std::getenv("QSXPSWD")) {
        // One byte less than the buffer, so the zeroed last byte always ends the string. An unset
        // variable leaves the buffer empty, which the check further down treats like an empty
        // password.
        const std::string text = nfcUtf8(password, sizeof user.password - 1);
        std::memcpy(user.password, text.data(), text.size());
    }

    if (std::strcmp(argv[1], "-u") != 0 || std::strcmp(argv[3], "-p") != 0) {
        printUsage();
        return kExitBadArgument;
    }

    const std::string name = qsx::toNFC(argv[2]);
    // The length counts bytes after normalization, not characters. Refusing a name that fills the
    // whole buffer keeps room for the terminating zero, and a long name is refused rather than cut
    // to another user's name.
    if (name.empty() || name.size() >= sizeof user.userName) {
        std::printf("%s\n", kNameLengthMessage);
        return kExitRefused;
    }
    std::memset(user.userName, 0, sizeof user.userName);
    std::memcpy(user.userName, name.data(), name.size());

    if (user.password[0] == 0) {
        std::printf("A password is required when -p is specified.\n");
        printUsage();
        return kExitPrivilege;
    }

    const kern_return_t authentication = QSXClientAuthenticate(user.userName, user.password, &user.isAdmin);
    if (authentication == kIOReturnNotPrivileged) {
        std::printf("ERROR:\tUsername/password incorrect!\n");
        return kExitPrivilege;
    }
    if (authentication != kIOReturnSuccess) {
        // No driver, or the driver busy with another client, is not a wrong password: say what failed.
        std::printf("Unable to read the data, error code is 0x%x\n", static_cast<unsigned>(authentication));
        return codeStatus(authentication);
    }

    // Index 4 is the command word itself, so the first nextArgument call yields argv[5].
    int argIndex = 4;
    return processCommand(argv[4], &argIndex, argv, n);
}

int processCommand(const char* command, int* argIndex, char** argv, int argc)
{
    CommandContext context;
    context.command = command;
    context.argIndex = *argIndex;
    context.argc = argc;
    context.argv = argv;
    const CommandEntry* entry = findCommand(context.command);

    // These commands run before the driver is contacted, so they work without it and under an
    // enforced policy. They also skip the write and the result line of the tail.
    if (entry && entry->runsAtOnce) {
        CommandResult result = entry->handler(context);
        *argIndex = context.argIndex;
        return result ? *result : context.status;
    }

    io_service_t master = QSXFindMasterService();
    // A missing driver service counts as frozen, so commands that demand a thawed computer refuse
    // instead of acting on an unknown state.
    context.frozen = master == 0 || QSXDriverIsFrozen(master);
    if (master)
        IOObjectRelease(master);

    // Each read runs only if the one before succeeded, so the code reported is that of the first
    // failure. The record must be complete here because handlers edit this copy and the tail
    // writes it back as a whole.
    kern_return_t code = QSXClientIsPolicyEnforced(&context.policyEnforced);
    if (code == kIOReturnSuccess)
        code = QSXClientIsPolicyInUse(&context.policyInUse);
    if (code == kIOReturnSuccess)
        code = QSXClientPDBRead(&context.data);
    if (code != kIOReturnSuccess) {
        std::printf("Unable to read the data, error code is 0x%x\n", static_cast<unsigned>(code));
        return codeStatus(code);
    }

    // This comes before the check for an unknown word, so under an enforced policy a mistyped
    // command also gets the policy message.
    if (context.policyEnforced && !(entry && entry->allowedUnderPolicy)) {
        std::printf("COMMAND FAILED (settings are enforced by Fleet Console)\n");
        return kExitRefused;
    }
    if (context.policyInUse && context.command == "createKeepvault") {
        std::printf("This command is not supported in this version of Quiescor Mac.\n");
        return kExitRefused;
    }
    if (!entry) {
        std::printf("INVALID COMMAND: %s\n", command);
        return kExitRefused;
    }

    CommandResult result = entry->handler(context);
    *argIndex = context.argIndex;
    // A value means the handler has printed its own message and ends the command at once: nothing
    // is written, even if writeNeeded is set. Only an empty result goes on to the tail.
    if (result)
        return *result;

    // valueChanged alone saves nothing; a handler must set writeNeeded as well. The policy mark
    // goes into the record before the write so that both are stored together.
    if (context.success && context.writeNeeded) {
        if (context.valueChanged)
            context.data.policyChanged = 1;
        const kern_return_t written = QSXClientPDBWrite(login().userName, login().password, &context.data);
        // A failed write turns the command into a failure, so the block below prints "COMMAND
        // FAILED" and no restart follows.
        if (written != kIOReturnSuccess)
            context.fail(codeStatus(written));
    }
    if (!context.success) {
        std::printf("COMMAND FAILED\n");
        return context.status;
    }
    std::printf("COMMAND SUCCEEDED\n");
    if (context.command == "resizeKeepvault")
        std::printf("Restart the computer before using the resized Keepvault.\n");
    // The restart comes last, after the settings are stored. If it fails, the status is an error
    // although "COMMAND SUCCEEDED" is already printed and the change remains saved.
    if (context.rebootAfterwards && !runRebootTool()) {
        std::printf("Unable to restart the computer\n");
        return kExitDriverError;
    }
    return kExitSuccess;
}

// ---- Shared helpers ---------------------------------------------------------------------------------

void printIncorrectArguments(const char* exampleLine, const char* sampleLine)
{
    std::printf("Incorrect number of arguments for command\n%s\n%s\n", exampleLine, sampleLine);
}

const char* requiredArgument(CommandContext& context, const char* exampleLine, const char* sampleLine)
{
    // A missing argument is reported here, so the caller only has to return its status on nullptr.
    const char* argument = context.nextArgument();
    if (!argument)
        printIncorrectArguments(exampleLine, sampleLine);
    return argument;
}

std::optional<bool> parseOnOff(const char* argument)
{
    if (!argument)
        return std::nullopt;
    if (std::strncmp(argument, "on", 2) == 0)
        return true;
    if (std::strncmp(argument, "off", 3) == 0)
        return false;
    return std::nullopt;
}

std::optional<unsigned long> parseDecimal(const char* argument, unsigned long largest)
{
    if (!argument || !*argument)
        return std::nullopt;
    unsigned long value = 0;
    for (const char* c = argument; *c; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        // Growth stops once the value exceeds the limit, but the loop still checks the remaining
        // characters. With largest 120000, "1200000" gives 120001 and "1200000x" gives nothing.
        // The limit must stay well below a tenth of the type's range, or this step could wrap.
        if (value <= largest)
            value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    return value <= largest ? value : largest + 1;
}

std::string firstWord(const char* argument, std::size_t limit)
{
    if (!argument)
        return {};
    std::size_t length = 0;
    // The cast is needed because isspace is undefined for negative char values, which UTF-8 bytes
    // can be. Text that starts with a space gives an empty word.
    while (argument[length] && !std::isspace(static_cast<unsigned char>(argument[length])))
        ++length;
    return std::string(argument, length < limit ? length : limit);
}

int mappedStatus(std::uint32_t code)
{
    if (code == kIOReturnSuccess)
        return kExitSuccess;
    if (code == static_cast<std::uint32_t>(kIOReturnNotPrivileged))
        return kExitPrivilege;
    if (code == static_cast<std::uint32_t>(kIOReturnBadArgument))
        return kExitBadArgument;
    // Every other code collapses into the driver error, whereas codeStatus passes the code itself
    // on.
    return kExitDriverError;
}

int codeStatus(std::uint32_t code)
{
    if (code == 0)
        return kExitSuccess;
    // The process keeps only the low eight bits; a code whose low byte is zero would read as success.
    if ((code & 0xffu) == 0)
        return kExitDriverError;
    // For example, 0xe00002bc leaves 0xbc, so the shell sees 188.
    return static_cast<int>(code);
}

std::string nfcUtf8(const char* text, std::size_t limit)
{
    if (!text)
        return {};
    // Normalizing comes first because it can change the byte count: an e with a separate acute
    // accent takes three bytes, the composed letter two. The limit applies to the final form.
    return qsx::truncateUtf8(qsx::toNFC(text), limit);
}

void printInsufficientPrivileges(bool emptyLineBefore)
{
    if (emptyLineBefore)
        std::printf("\n");
    std::printf("Insufficient privileges to run this command - run as root user\n");
}

} // namespace quiescor
