// machine: create, install, boot and drive a simulated Mac.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/Log.h"
#include "platform/core/LogStore.h"
#include "platform/core/PropertyList.h"
#include "platform/tools/common/ToolStandIn.h"
#include "platform/machine/Machine.h"
#include "platform/services/launchd/Launchd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace qsx;
using namespace qsx::machine;

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: machine [-n NAME | -r ROOT] COMMAND ...\n"
        "  create NAME [--single-volume]     make a machine at $QSX_MACHINE or /tmp/qsx-NAME\n"
        "  install                           lay the built programs and launchd property lists in it\n"
        "  boot | shutdown | restart\n"
        "  exec [--user U] -- CMD [ARG...]   run a command inside the booted machine\n"
        "  status                            launchd's jobs\n"
        "  log [--wait-for TEXT] [--timeout S]\n"
        "  clock advance SECONDS | clock set UNIX-SECONDS\n"
        "  tool NAME --script PLIST | tool NAME --clear\n"
        "  login U | logout U | user add NAME [--admin] --password P   (not available yet)\n");
    return 64;
}

int failed(const char* what, const ErrorObject& error)
{
    std::fprintf(stderr, "machine %s: %s\n", what, errorObjectDescription(error).c_str());
    if (const Value* reason = error.userInfo.count("NSDebugDescription") ? &error.userInfo.at("NSDebugDescription") : nullptr)
        if (reason->string())
            std::fprintf(stderr, "  %s\n", reason->string()->c_str());
    return 1;
}

int notYet(const std::string& command, const char* waitsFor)
{
    std::fprintf(stderr, "machine %s: not available yet (needs %s)\n", command.c_str(), waitsFor);
    return 69;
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
        root = args[i] == "-n" ? machineRoot(args[i + 1]) : args[i + 1];
        i += 2;
    }
    if (i >= args.size())
        return usage();
    std::string command = args[i++];
    if (root.empty())
        root = machineRoot("default");

    if (command == "create") {
        CreateOptions options;
        std::string name;
        for (; i < args.size(); ++i) {
            if (args[i] == "--single-volume")
                options.singleVolume = true;
            else if (name.empty())
                name = args[i];
            else
                return usage();
        }
        if (name.empty())
            return usage();
        std::string where = machineRoot(name);
        auto m = createMachine(where, options);
        if (!m)
            return failed("create", m.error());
        std::printf("%s\n", where.c_str());
        return 0;
    }

    auto m = openMachine(root);
    if (!m)
        return failed(command.c_str(), m.error());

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
            } else if (args[i] == "--") {
                ++i;
                break;
            } else {
                break;
            }
        }
        options.command.assign(args.begin() + static_cast<long>(i), args.end());
        if (options.command.empty())
            return usage();
        auto r = execInMachine(*m, options);
        if (!r)
            return failed("exec", r.error());
        return *r;
    }
    if (command == "status") {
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
            std::ifstream in(path);
            std::cout << in.rdbuf();
            return 0;
        }
        auto r = waitForLogText(path, text, std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
        if (!r)
            return failed("log", r.error());
        std::cout << formatLogLine(*r);
        return 0;
    }
    if (command == "clock") {
        // clock advance SECONDS | clock set UNIX-SECONDS
        if (i + 2 != args.size())
            return usage();
        char* end = nullptr;
        double amount = std::strtod(args[i + 1].c_str(), &end);
        if (!end || *end)
            return usage();
        std::string page = m->run() + "/clock";
        Result<void> r = args[i] == "advance" ? advanceClock(page, amount)
            : args[i] == "set"                ? setWallClock(page, Date::fromUnix(amount))
                                              : Result<void>(posixError(DarwinErrno::kEINVAL, "clock advance|set"));
        return r ? 0 : failed("clock", r.error());
    }
    if (command == "tool") {
        // tool NAME --script PLIST-FILE | tool NAME --clear
        if (i + 2 > args.size())
            return usage();
        std::string name = args[i];
        Value script;
        if (args[i + 1] == "--script" && i + 3 == args.size()) {
            auto plist = readPropertyListFile(args[i + 2]);
            if (!plist)
                return failed("tool", plist.error());
            script = *plist;
        } else if (args[i + 1] != "--clear" || i + 2 != args.size()) {
            return usage();
        }
        auto r = tools::setToolScript(m->run(), name, script);
        return r ? 0 : failed("tool", r.error());
    }
    if (command == "login" || command == "logout")
        return notYet(command, "the console sessions service");
    if (command == "user")
        return notYet(command, "the directory service");
    return usage();
}
