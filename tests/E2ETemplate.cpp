// E2ETemplate make|remove DIR: the machine every end-to-end test copies (made once per run): created,
// installed, with the test daemon, the test client and their launchd property lists (daemons and a
// user agent).
#include "platform/core/Log.h"
#include "platform/machine/Machine.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace qsx;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: E2ETemplate make|remove DIR\n");
        return 64;
    }
    std::string command = argv[1], dir = argv[2];
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (command == "remove")
        return 0;
    auto m = machine::createMachine(dir);
    if (!m) {
        std::fprintf(stderr, "%s\n", errorObjectDescription(m.error()).c_str());
        return 1;
    }
    auto check = [](const Result<void>& r) {
        if (!r) {
            std::fprintf(stderr, "%s\n", errorObjectDescription(r.error()).c_str());
            std::exit(1);
        }
    };
    check(machine::installMachine(*m));
    check(machine::installFile(*m, QSX_TEST_DAEMON, "/usr/libexec/qsx-test-daemon", 0755));
    check(machine::installFile(*m, QSX_TEST_CLIENT, "/usr/libexec/qsx-test-client", 0755));
    for (const auto& entry : fs::directory_iterator(QSX_TEST_RESOURCES))
        if (entry.path().extension() == ".plist")
            check(machine::installFile(*m, entry.path().string(), "/Library/LaunchDaemons/" + entry.path().filename().string(), 0644));
    for (const auto& entry : fs::directory_iterator(QSX_TEST_RESOURCES "/agents"))
        if (entry.path().extension() == ".plist")
            check(machine::installFile(*m, entry.path().string(), "/Library/LaunchAgents/" + entry.path().filename().string(), 0644));
    return 0;
}
