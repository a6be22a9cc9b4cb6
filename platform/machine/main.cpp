// machine: create, install, boot and drive a simulated Mac.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/LogStore.h"
#include "platform/core/OSVersion.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/iokit/IOKitLib.h"
#include "platform/tools/common/ToolStandIn.h"
#include "platform/machine/Machine.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/launchd/Launchd.h"
#include "platform/services/notify/Notify.h"
#include "platform/services/sessions/Sessions.h"
#include "platform/services/workspace/WorkspaceClient.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::machine;

namespace {

// Turns a command line into one call on the machine library or on a service of the booted machine,
// and its result into an exit status. main reads -n and -r first and handles create before it
// opens a machine, since none exists yet; the other commands work on the Layout openMachine
// returns. Commands that talk to the machine's services call useMachineSockets before their first
// request. A malformed command line mostly ends in usage with 64 and a failed operation in failed
// with 1, while exec and a login through the login window pass on the status of the program they
// ran.
int usage();

// `machine keyboard`: keyboards plugged into the booted machine's kernel through its keyboard
// controller's user client (as root, which the controller requires).
int keyboardCommand(const Layout& m, const std::vector<std::string>& args)
{
    // The empty list is tested first, so a bare `machine keyboard` gets the list of verbs and 64
    // even when the machine is stopped.
    if (args.empty() || !runningPlatformd(m)) {
        std::fprintf(stderr, "machine keyboard: %s\n", args.empty() ? "attach|report|detach" : "the machine is not running");
        return args.empty() ? 64 : 1;
    }
    // Has to come before the IOKit calls, which are meant for the booted machine's kernel.
    useMachineSockets(m);
    const io_service_t controller = IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("IOHIDKeyboardController"));
    io_connect_t connection = 0;
    const kern_return_t opened = controller ? IOServiceOpen(controller, mach_task_self(), 0, &connection) : kIOReturnNotFound;
    // The service reference is needed only for the open; the connection is held separately and
    // closed on each way out below.
    if (controller)
        IOObjectRelease(controller);
    if (opened != kIOReturnSuccess) {
        std::fprintf(stderr, "machine keyboard: no keyboard controller (0x%x)\n", static_cast<unsigned>(opened));
        return 1;
    }
    // Accepts text only when strtoull consumed all of it: "12" gives 12, while "12x" and "" give
    // nothing.
    auto number = [](const std::string& text) -> std::optional<std::uint64_t> {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        return !text.empty() && end && !*end ? std::optional<std::uint64_t>(value) : std::nullopt;
    };
    // Stands when the hex bytes turn out malformed: no call is made then, and the common error
    // path below reports it with status 1.
    kern_return_t status = kIOReturnBadArgument;
    if (args[0] == "attach" && args.size() == 1) {
        std::uint64_t id = 0;
        std::uint32_t count = 1;
        // Selector 0 attaches a keyboard. `count` goes in as the room for output values, here one,
        // and `id` receives the number that report and detach take later.
        status = IOConnectCallScalarMethod(connection, 0, nullptr, 0, &id, &count);
        if (status == kIOReturnSuccess)
            std::printf("%llu\n", static_cast<unsigned long long>(id));
    } else if (args[0] == "report" && args.size() == 3 && number(args[1])) {
        std::vector<std::uint8_t> bytes;
        const std::string& hex = args[2];
        // Two digits make one byte, so an odd number of digits is refused before any is parsed.
        bool valid = !hex.empty() && hex.size() % 2 == 0;
        for (std::size_t k = 0; valid && k < hex.size(); k += 2) {
            char* end = nullptr;
            const std::string pair = hex.substr(k, 2);
            const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
            // strtoul would also take a leading space or sign, as in "+7", so the first character
            // must be a hex digit itself; the end check covers the second. "07003f0000000000"
            // becomes eight bytes, the third 0x3f.
            valid = end && !*end && std::isxdigit(static_cast<unsigned char>(pair[0]));
            bytes.push_back(static_cast<std::uint8_t>(byte));
        }
        // The branch's condition has already parsed this argument, so the optional holds a value.
        const std::uint64_t id = *number(args[1]);
        // Selector 1 takes the keyboard's id as its one scalar and the report's bytes as the input
        // structure; nothing is read back.
        if (valid)
            status = IOConnectCallMethod(connection, 1, &id, 1, bytes.data(), bytes.size(), nullptr, nullptr, nullptr, nullptr);
    } else if (args[0] == "detach" && args.size() == 2 && number(args[1])) {
        const std::uint64_t id = *number(args[1]);
        // Selector 2 takes the id alone.
        status = IOConnectCallScalarMethod(connection, 2, &id, 1, nullptr, nullptr);
    } else {
        // usage leaves the function early, so the connection is closed here as well.
        IOServiceClose(connection);
        return usage();
    }
    IOServiceClose(connection);
    if (status != kIOReturnSuccess) {
        std::fprintf(stderr, "machine keyboard %s: 0x%x\n", args[0].c_str(), static_cast<unsigned>(status));
        return 1;
    }
    return 0;
}

int usage()
{
    std::fprintf(stderr,
        "usage: machine [-n NAME | -r ROOT] COMMAND ...\n"
        "  create NAME [--single-volume | --hfs [--size BYTES|NG|NM] [--volume VOLNAME:SIZE]...]\n"
        "              [--os-version X] [--time-zone ZONE]\n"
        "                                    make a machine at $QSX_MACHINE or /tmp/qsx-NAME: the version it\n"
        "                                    reports (14.0 unless given), and its time zone, a name of the time\n"
        "                                    zone database such as Europe/Berlin (UTC unless given): TZ of\n"
        "                                    platformd, launchd's jobs, sessions and exec commands; --hfs: its\n"
        "                                    boot volume is HFS+ in a disk image of the size given (2G unless given);\n"
        "                                    each --volume is a further HFS+ volume VOLNAME of SIZE (BYTES|NG|NM)\n"
        "                                    taken from that disk (disk0s3, disk0s4, ...), mounted at\n"
        "                                    /Volumes/VOLNAME at every boot;\n"
        "                                    NAME is also its computer name\n"
        "  install                           lay the built programs and launchd property lists in it\n"
        "  install FILE MACPATH [MODE]       lay one more program or file in it, recorded as installed code\n"
        "                                    when it declares an identity (MODE octal, 0755 unless given)\n"
        "  boot | shutdown | restart\n"
        "  exec [--user U] [--env NAME=VALUE]... -- CMD [ARG...]\n"
        "                                    run a command inside the booted machine, with NAME set to\n"
        "                                    VALUE in its environment (over the machine's own value)\n"
        "  status                            launchd's jobs\n"
        "  log [--wait-for TEXT] [--timeout S]\n"
        "  clock advance SECONDS | clock set UNIX-SECONDS\n"
        "  keyboard attach | keyboard report ID HEX-BYTES | keyboard detach ID\n"
        "                                    a HID keyboard of the booted machine: attach prints its id;\n"
        "                                    report sends one input report (\"07003f0000000000\")\n"
        "  tool NAME --script PLIST | tool NAME --clear\n"
        "  user add NAME [--admin] --password P   (on the booted machine)\n"
        "  login U | logout U                a console session of the booted machine; login goes through\n"
        "                                    the machine's login window when it is installed (its exit\n"
        "                                    status: 1 when the login was refused); the session's\n"
        "                                    LaunchAgents draw on $DISPLAY, offscreen without one\n"
        "  app register PATH BUNDLE-ID NAME  an application the booted machine's workspace knows\n"
        "  app running BUNDLE-ID yes|no      mark it running or not, without a program\n"
        "  app quit-answer BUNDLE-ID NUMBER MESSAGE\n"
        "                                    the error it answers when asked to quit (NUMBER 0 clears it)\n"
        "  app list                          the registered applications: bundle id, name, path, running\n");
    // 64 is the conventional EX_USAGE status; it lets a script tell a wrong command line from an
    // operation that failed with 1.
    return 64;
}

// Prints the error and returns 1, so that a caller can report and leave in one statement.
int failed(const char* what, const ErrorObject& error)
{
    std::fprintf(stderr, "machine %s: %s\n", what, errorObjectDescription(error).c_str());
    // The debug description is optional detail: it goes on a second, indented line, and is left
    // out when absent or not a string.
    if (const Value* reason = error.userInfo.count("NSDebugDescription") ? &error.userInfo.at("NSDebugDescription") : nullptr)
        if (reason->string())
            std::fprintf(stderr, "  %s\n", reason->string()->c_str());
    return 1;
}

// A name a shell could export: a letter or '_', then letters, digits or '_'.
bool isEnvironmentName(const std::string& name)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    // An empty name was refused above, which matters because all_of is true for an empty range.
    return std::all_of(name.begin(), name.end(), [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); });
}

// The notice a Mac posts when its clock is set.
constexpr const char* kClockSetNotification = "com.apple.system.clock_set";

// A new user's home folder, as the first login would make it.
Result<void> makeHome(const Layout& m, const std::string& name)
{
    // The account must exist in the machine's directory by now, so makeHome runs after addUser.
    QSX_TRY_ASSIGN(auto account, lookUpAccount(m, name));
    // lookUpAccount pointed this process's mapper at the machine: its Mac paths are reached from here.
    if (auto made = files::makeFolder(account.home, 0750); !made && !isPosixError(made.error(), DarwinErrno::kEEXIST))
        return made;
    // The mode is read back instead of assumed: a home that was there already keeps its
    // permissions, and only its owner and group are set to the account's.
    QSX_TRY_ASSIGN(auto home, files::status(account.home));
    return files::setAttributes(account.home, account.uid, account.gid, home.permissions());
}

// machine app ...: the booted machine's workspace, through platformd's server.
int appCommand(const Layout& m, const std::vector<std::string>& a)
{
    if (a.empty())
        return usage();
    // Checked before the client is made, so a stopped machine is reported as not running rather
    // than as a failed connection.
    if (auto running = runningPlatformd(m); !running)
        return failed("app", running.error());
    useMachineSockets(m);
    workspace::WorkspaceClient client;
    if (a[0] == "register" && a.size() == 4) {
        auto r = client.registerApplication({ a[1], a[2], a[3] });
        return r ? 0 : failed("app", r.error());
    }
    // Only the exact words "yes" and "no" match; anything else falls through to usage.
    if (a[0] == "running" && a.size() == 3 && (a[2] == "yes" || a[2] == "no")) {
        auto r = client.setRunning(a[1], a[2] == "yes");
        return r ? 0 : failed("app", r.error());
    }
    if (a[0] == "quit-answer" && a.size() == 4) {
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so an old
        // ERANGE would otherwise refuse a good number.
        errno = 0;
        const long number = std::strtol(a[2].c_str(), &end, 10);
        // The number is parsed as a long but stored as an int: 3000000000 fits a 64-bit long yet
        // exceeds 2147483647, so it ends in usage instead of being cut down by the cast. Zero
        // passes, as the value that clears the answer.
        if (a[2].empty() || *end || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
            return usage();
        auto r = client.scriptQuit(a[1], workspace::QuitResult { static_cast<int>(number), a[3] });
        return r ? 0 : failed("app", r.error());
    }
    if (a[0] == "list" && a.size() == 1) {
        auto apps = client.applications();
        if (!apps)
            return failed("app", apps.error());
        // Asked for once, after the registered list, and then searched for each application, so
        // the whole listing uses one answer about what runs.
        const auto running = client.runningApplications();
        for (const workspace::Application& app : *apps) {
            const bool isRunning = std::find(running.begin(), running.end(), app) != running.end();
            // Tab-separated, so names and paths with spaces stay whole for a script that splits
            // the line.
            std::printf("%s\t%s\t%s\t%s\n", app.bundleIdentifier.c_str(), app.name.c_str(), app.path.c_str(), isRunning ? "running" : "not running");
        }
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root;
    std::size_t i = 0;
    while (i < args.size() && (args[i] == "-n" || args[i] == "-r")) {
        if (i + 1 >= args.size())
            return usage();
        // When QSX_MACHINE is set, machineRoot returns it whatever NAME is; -r takes its path as
        // given. With several of these options the last one wins.
        root = args[i] == "-n" ? machineRoot(args[i + 1]) : args[i + 1];
        i += 2;
    }
    if (i >= args.size())
        return usage();
    std::string command = args[i++];
    // Without an option or QSX_MACHINE this gives /tmp/qsx-default.
    if (root.empty())
        root = machineRoot("default");

    // Handled ahead of openMachine, which fails with ENOENT where no description exists.
    if (command == "create") {
        CreateOptions options;
        std::string name;
        OperatingSystemVersion version = kDefaultOperatingSystemVersion;
        // Remembers that --size was given, which the value of hfsSize alone would not show; the
        // check after the loop needs it.
        bool sized = false;
        for (; i < args.size(); ++i) {
            if (args[i] == "--single-volume") {
                options.singleVolume = true;
            } else if (args[i] == "--hfs") {
                options.hfs = true;
            } else if (args[i] == "--size" && i + 1 < args.size()) {
                // The argument after the option is consumed here, so the loop's own increment
                // moves on to the next option.
                auto size = parseDiskSize(args[++i]);
                if (!size)
                    return failed("create", size.error());
                options.hfsSize = *size;
                sized = true;
            } else if (args[i] == "--volume" && i + 1 < args.size()) {
                auto volume = parseVolumeOption(args[++i]);
                if (!volume)
                    return failed("create", volume.error());
                // Repeated --volume options add up, in the order given.
                options.hfsVolumes.push_back(*volume);
            } else if (args[i] == "--time-zone" && i + 1 < args.size()) {
                options.timeZone = args[++i];
                // An empty zone is refused here and not taken as a request for the default.
                if (options.timeZone.empty())
                    return usage();
            } else if (args[i] == "--os-version" && i + 1 < args.size()) {
                auto parsed = parseOperatingSystemVersion(args[++i]);
                if (!parsed)
                    return failed("create", parsed.error());
                version = *parsed;
            } else if (name.empty())
                name = args[i];
            else
                return usage();
        }
        // --size and --volume describe the HFS+ disk and mean nothing without --hfs. The test
        // waits until the loop is over, so --hfs may come after them.
        if (name.empty() || ((sized || !options.hfsVolumes.empty()) && !options.hfs))
            return usage();
        options.computerName = name;
        // The root comes from NAME or QSX_MACHINE; the one chosen by -n or -r plays no part in
        // create.
        std::string where = machineRoot(name);
        // Refused now rather than found out by a failing boot.
        if (auto room = checkSocketRoom(where); !room)
            return failed("create", room.error());
        auto m = createMachine(where, options);
        if (!m)
            return failed("create", m.error());
        // The version is written through the machine's Mac paths, so the mapper must point at the
        // new fs/ first.
        if (auto r = PathMapper::setRoot(m->fs()); !r)
            return failed("create", r.error());
        // The default version is written as well, so a machine made without --os-version still
        // records one. A failure here leaves the machine that createMachine made in place.
        if (auto r = onMachineVolume(*m, [&] { return setMachineOperatingSystemVersion(version); }); !r)
            return failed("create", r.error());
        // The root is the only thing on stdout, so a script can capture it.
        std::printf("%s\n", where.c_str());
        return 0;
    }

    // From here on the commands need a described machine; a missing description or an unknown time
    // zone ends any of them, under the command's own name.
    auto m = openMachine(root);
    if (!m)
        return failed(command.c_str(), m.error());

    // Arguments select the form that installs one file; a bare `install` falls to the next branch
    // and lays out the whole machine.
    if (command == "install" && args.size() > i) {
        if (args.size() - i < 2 || args.size() - i > 3)
            return usage();
        unsigned mode = 0755;
        if (args.size() - i == 3) {
            char* end = nullptr;
            // Read as octal, so "755" and "0755" both give rwxr-xr-x. "0789" stops at the 8 and
            // ends in usage, and so does a value above 07777, the permission bits with setuid,
            // setgid and sticky.
            mode = static_cast<unsigned>(std::strtoul(args[i + 2].c_str(), &end, 8));
            if (args[i + 2].empty() || *end || mode > 07777)
                return usage();
        }
        auto r = onMachineVolume(*m, [&] { return installFile(*m, args[i], args[i + 1], mode); });
        return r ? 0 : failed("install", r.error());
    }
    if (command == "install") {
        auto r = installMachine(*m);
        return r ? 0 : failed("install", r.error());
    }
    if (command == "boot") {
        auto r = bootMachine(*m);
        if (!r)
            return failed("boot", r.error());
        std::printf("booted (platformd pid %d)\n", static_cast<int>(*r));
        return 0;
    }
    if (command == "shutdown") {
        auto r = shutdownMachine(*m);
        return r ? 0 : failed("shutdown", r.error());
    }
    if (command == "restart") {
        auto r = restartMachine(*m);
        return r ? 0 : failed("restart", r.error());
    }
    if (command == "exec") {
        ExecOptions options;
        for (; i < args.size(); ++i) {
            if (args[i] == "--user" && i + 1 < args.size()) {
                options.user = args[++i];
            } else if (args[i] == "--env" && i + 1 < args.size()) {
                // The reference stays valid because `args` is not changed after it is built.
                const std::string& assignment = args[++i];
                const std::size_t equals = assignment.find('=');
                // The split is at the first '=', so "A=b=c" sets A to "b=c" and "A=" sets A to an
                // empty value. "=x" has an empty name and is refused.
                if (equals == std::string::npos || !isEnvironmentName(assignment.substr(0, equals))) {
                    std::fprintf(stderr, "machine exec: --env takes NAME=VALUE, not \"%s\"\n", assignment.c_str());
                    return usage();
                }
                // A name given twice keeps its last value.
                options.environment[assignment.substr(0, equals)] = assignment.substr(equals + 1);
            } else if (args[i] == "--") {
                // Steps over the "--", so a command whose own name looks like an option can still
                // follow it.
                ++i;
                break;
            } else {
                // The first word that is not an option begins the command, so "--" may be left
                // out, and later words such as --user belong to the command.
                break;
            }
        }
        options.command.assign(args.begin() + static_cast<long>(i), args.end());
        if (options.command.empty())
            return usage();
        auto r = execInMachine(*m, options);
        if (!r)
            return failed("exec", r.error());
        // The command's own status, or 128 plus the signal number: a command killed by signal 9
        // gives 137.
        return *r;
    }
    if (command == "status") {
        // The status request goes to the machine's launchd, so the sockets are set first.
        useMachineSockets(*m);
        auto r = launchd::machineStatus();
        if (!r)
            return failed("status", r.error());
        std::printf("%s\n", Value(*r).description().c_str());
        return 0;
    }
    if (command == "log") {
        std::string text;
        bool waitFor = false;
        // In seconds; it has an effect only together with --wait-for.
        double timeout = 60;
        for (; i < args.size(); ++i) {
            if (args[i] == "--wait-for" && i + 1 < args.size()) {
                waitFor = true;
                text = args[++i];
            } else if (args[i] == "--timeout" && i + 1 < args.size()) {
                timeout = std::atof(args[++i].c_str());
            } else {
                return usage();
            }
        }
        std::string path = m->run() + "/log";
        if (!waitFor) {
            // A log that cannot be read, such as before the first boot, prints nothing and still
            // gives 0.
            if (auto text = readFile(path))
                std::cout.write(reinterpret_cast<const char*>(text->data()), static_cast<std::streamsize>(text->size()));
            return 0;
        }
        // Turned into whole milliseconds, so fractions of a second count: 1.5 waits up to 1500 ms.
        auto r = waitForLogText(path, text, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
        if (!r)
            return failed("log", r.error());
        // Prints only the entry that matched, not the log before it.
        std::cout << formatLogLine(*r);
        return 0;
    }
    if (command == "clock") {
        // clock advance SECONDS | clock set UNIX-SECONDS
        if (i + 2 != args.size())
            return usage();
        char* end = nullptr;
        // Fractions and a minus sign are accepted; text after the number ends in usage.
        double amount = std::strtod(args[i + 1].c_str(), &end);
        if (!end || *end)
            return usage();
        // The clock page is a file in the machine's run folder, so the clock can be changed while
        // the machine is stopped.
        std::string page = m->run() + "/clock";
        // A machine that is not running has nobody to tell.
        if (runningPlatformd(*m)) {
            useMachineSockets(*m);
            // Installed before the clock is changed below, so that the change itself triggers the
            // notice. A notice that cannot be posted is only reported on stderr; the clock stays
            // changed and the exit status is not affected.
            setClockChangeNotice([] {
                if (std::uint32_t status = notify::notify_post(kClockSetNotification); status != notify::NOTIFY_STATUS_OK)
                    std::fprintf(stderr, "machine clock: the clock-change notice was not posted (status %u)\n", status);
            });
        }
        // advance moves the clock by an amount, set puts it at a Unix time. Any other word becomes
        // EINVAL and leaves through failed, so it gives 1 and not the 64 of usage.
        Result<void> r = args[i] == "advance" ? advanceClock(page, amount)
            : args[i] == "set"                ? setWallClock(page, Date::fromUnix(amount))
                                              : Result<void>(posixError(DarwinErrno::kEINVAL, "clock advance|set"));
        return r ? 0 : failed("clock", r.error());
    }
    if (command == "keyboard")
        return keyboardCommand(*m, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end()));
    if (command == "tool") {
        // tool NAME --script PLIST-FILE | tool NAME --clear
        if (i + 2 > args.size())
            return usage();
        std::string name = args[i];
        // Left at its default for --clear, and passed on like that to setToolScript.
        Value script;
        // The exact counts keep the forms apart: --script needs one more argument, --clear must be
        // the last.
        if (args[i + 1] == "--script" && i + 3 == args.size()) {
            auto plist = readPropertyListFile(args[i + 2]);
            if (!plist)
                return failed("tool", plist.error());
            // Read completely on this side before the tool's script is touched, so an unreadable
            // property list leaves the old script in place.
            script = *plist;
        } else if (args[i + 1] != "--clear" || i + 2 != args.size()) {
            return usage();
        }
        auto r = tools::setToolScript(m->run(), name, script);
        return r ? 0 : failed("tool", r.error());
    }
    if (command == "login" || command == "logout") {
        if (i + 1 != args.size())
            return usage();
        // As a person at the console would: through the login window and the mechanisms of the console
        // login right. Machines installed before there was a login window log in directly. access(X_OK):
        // whether the host may run it, which no file-layer status tells.
        if (command == "login" && ::access((liveFileSystem(*m) + kLoginWindowMacPath).c_str(), X_OK) == 0) {
            // No user is set here, so execInMachine's default account runs the login window; the
            // person logging in is only an argument to it.
            ExecOptions options;
            options.command = { kLoginWindowMacPath, "login", args[i] };
            if (const char* display = std::getenv("DISPLAY"); display && *display) {
                // An empty DISPLAY counts as none. Qt then draws offscreen, so a login also works
                // on a host without a display.
                options.environment["DISPLAY"] = display;
                options.environment["QT_QPA_PLATFORM"] = "xcb";
            } else {
                options.environment["QT_QPA_PLATFORM"] = "offscreen";
            }
            auto r = execInMachine(*m, options);
            if (!r)
                return failed("login", r.error());
            // The login window's own status, so a refused login gives 1 without a message from
            // here.
            return *r;
        }
        useMachineSockets(*m);
        // Logout takes this way even when the login window is installed.
        auto r = command == "login" ? sessions::login(args[i]) : sessions::logout(args[i]);
        return r ? 0 : failed(command.c_str(), r.error());
    }
    if (command == "app")
        return appCommand(*m, std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()));
    if (command == "user") {
        // user add NAME [--admin] --password P
        if (i + 1 >= args.size() || args[i] != "add")
            return usage();
        std::string name = args[i + 1];
        bool admin = false;
        // Optional, so that an empty password given on purpose differs from a missing --password.
        std::optional<std::string> password;
        // Starts after "add" and NAME; the two options may come in either order.
        for (i += 2; i < args.size(); ++i) {
            if (args[i] == "--admin")
                admin = true;
            else if (args[i] == "--password" && i + 1 < args.size())
                password = args[++i];
            else
                return usage();
        }
        if (!password)
            return usage();
        // The directory lives on the Data volume, which is in place only while the machine runs.
        if (auto running = runningPlatformd(*m); !running)
            return failed("user", running.error());
        // The directory is reached through Mac paths, so the mapper has to point at the running
        // machine's live file system before addUser.
        if (auto r = PathMapper::setRoot(liveFileSystem(*m)); !r)
            return failed("user", r.error());
        // The name is passed twice, as the first two arguments.
        auto uid = directory::Directory::addUser(name, name, *password, admin);
        if (!uid)
            return failed("user", uid.error());
        // The home is made once the account exists, because makeHome looks up its uid, gid and
        // path. If this fails the account stays in the directory, so the same `user add` would
        // meet a name already there.
        if (auto r = makeHome(*m, name); !r)
            return failed("user", r.error());
        // The new uid on stdout, for scripts.
        std::printf("%u\n", static_cast<unsigned>(*uid));
        return 0;
    }
    // An unknown command gets here only after a machine was opened; without one, the missing
    // machine is reported instead.
    return usage();
}
