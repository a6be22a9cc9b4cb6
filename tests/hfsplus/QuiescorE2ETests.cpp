// quiescor on a booted HFS+ machine that `machine install` made, from a shell, as root and as a plain
// user: the command table as a new administrator would try it, thawing for two restarts that count
// down and then freeze, and the boot and volume settings as far as a running machine shows them.
#include "platform/core/LogStore.h"
#include "platform/core/PropertyList.h"
#include "platform/machine/Machine.h"
#include "platform/testing/TestSupport.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
constexpr const char* kCommandSucceeded = "COMMAND SUCCEEDED\n";

class QuiescorE2E : public InstalledHfsMachineTest {
protected:
    QuiescorE2E()
        : InstalledHfsMachineTest("QuiescorE2E")
    {
    }

    // The installed tool run from a shell in the machine as `user`, with `environment` ("NAME=value"
    // words) before it, as a script would call it.
    HostRun quiescor(const std::string& user, const std::vector<std::string>& environment,
        const std::vector<std::string>& args) const
    {
        std::string line;
        for (const auto& e : environment) {
            const auto equals = e.find('=');
            line += e.substr(0, equals + 1) + shellQuoted(e.substr(equals + 1)) + " ";
        }
        line += shellQuoted(kQuiescor);
        for (const auto& a : args)
            line += " " + shellQuoted(a);
        return shell(user, line);
    }
    HostRun asAdmin(const std::string& user, const std::vector<std::string>& args) const
    {
        std::vector<std::string> line { "-u", "admin", "-p" };
        line.insert(line.end(), args.begin(), args.end());
        return quiescor(user, { "QSXPSWD=Adm1n pw" }, line);
    }
    // `status -x` read back as a property list; an empty dictionary when it does not parse.
    Dictionary xmlStatus(const std::string& user) const
    {
        const auto run = asAdmin(user, { "status", "-x" });
        EXPECT_EQ(run.status, 0) << run.out;
        auto parsed = readPropertyList(std::string_view(run.out));
        EXPECT_TRUE(parsed.ok() && parsed->dictionary()) << run.out;
        return parsed.ok() && parsed->dictionary() ? *parsed->dictionary() : Dictionary {};
    }
};

std::int64_t integerAt(const Dictionary& d, const char* outer, const char* key)
{
    const Value* inner = find(d, outer);
    if (!inner || !inner->dictionary())
        return -1;
    const Value* v = find(*inner->dictionary(), key);
    return v && v->isNumber() ? v->int64Value() : -1;
}

// A fresh install has no product users: any name and password pass as an administrator until the
// first one is added. Then the tool answers each mistake with its own words and exit status, whoever
// runs it.
TEST_F(QuiescorE2E, TheCommandTableFromAShellOfAFreshInstall)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);

    struct Case {
        const char* user;
        std::vector<std::string> environment;
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string usage = "usage: QSXPSWD=password quiescor -u username -p command [argument_list]\n";
    const std::string failed = "COMMAND FAILED\n";
    const std::vector<Case> cases {
        { "bob", { "QSXPSWD=any guess" }, { "-u", "whoever", "-p", "bootFrozen" }, kCommandSucceeded, 0 },
        { "root", { "QSXPSWD=any guess", "QSXNEWPSWD=Adm1n pw" }, { "-u", "whoever", "-p", "addUser", "admin" },
            kCommandSucceeded, 0 },
        { "root", { "QSXPSWD=any guess" }, { "-u", "whoever", "-p", "bootFrozen" },
            "ERROR:\tUsername/password incorrect!\n", 13 },
        { "bob", { "QSXPSWD=wrong" }, { "-u", "admin", "-p", "bootFrozen" }, "ERROR:\tUsername/password incorrect!\n", 13 },
        { "root", { "QSXPSWD=Adm1n pw", "QSXNEWPSWD=Staff" }, { "-u", "admin", "-p", "addUser", "staff" },
            kCommandSucceeded, 0 },
        { "bob", { "QSXPSWD=Staff", "QSXNEWPSWD=Other" }, { "-u", "staff", "-p", "addUser", "other" },
            "Only Admin user can add users\n" + failed, 13 },
        { "bob", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p" }, usage, 22 },
        { "root", {}, { "status" },
            "Only the following commands can be run without username and password:\n"
            "help, version, getARDInfoField, checkForUpdates\n",
            1 },
        { "root", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p", "x" }, "INVALID COMMAND: x\n", 1 },
        { "bob", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p", "bootThawedFor", "0" },
            "The number of restarts has to be between 1 and 99.\n" + failed, 22 },
        { "root", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p", "showFrozenIcon", "yes" },
            "Invalid setting. Use either on or off\n" + failed, 22 },
        { "root", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p", "deleteUser", "admin" },
            "You cannot delete the administrator.\n" + failed, 1 },
        { "bob", { "QSXPSWD=Adm1n pw" }, { "-u", "admin", "-p", "removeSchedule", "Nightly" },
            "No matching schedule found.\n" + failed, 2 },
    };
    for (const auto& c : cases) {
        std::string line = c.user;
        for (const auto& e : c.environment)
            line += " " + e;
        for (const auto& a : c.args)
            line += " " + a;
        SCOPED_TRACE(line);
        const auto run = quiescor(c.user, c.environment, c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
    }

    const Dictionary xml = xmlStatus("root");
    // The machine's computer name, which it was made with, not the name of the host it runs on.
    const Value* host = find(xml, "host");
    ASSERT_TRUE(host && host->string());
    EXPECT_EQ(*host->string(), "m");
    const auto text = asAdmin("root", { "status" });
    EXPECT_TRUE(text.out.starts_with("****STATUS FOR: m****\n")) << text.out;
    const Value* users = find(xml, "QS_Users");
    ASSERT_TRUE(users && users->array()) << "the status names the product users";
    std::vector<std::string> names;
    for (const Value& u : *users->array())
        if (u.dictionary())
            if (const Value* name = find(*u.dictionary(), "name"); name && name->string())
                names.push_back(*name->string());
    EXPECT_EQ(names, (std::vector<std::string> { "admin", "staff" }));
}

// A user of the machine without a product account opens the driver and keeps it open. Root's tool
// takes it from him at once; a product user's tool, run by another user, waits out the hold that such
// a connection is granted.
TEST_F(QuiescorE2E, AUserHoldingTheDriverOpenLocksNobodyOut)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    ASSERT_EQ(machineCommand({ "user", "add", "carol", "--password", "pw" }).status, 0);
    ASSERT_EQ(quiescor("root", { "QSXPSWD=x", "QSXNEWPSWD=Adm1n pw" }, { "-u", "x", "-p", "addUser", "admin" }).out,
        kCommandSucceeded);

    const std::string marker = "/tmp/driver-held";
    for (const char* runner : { "root", "carol" }) {
        SCOPED_TRACE(runner);
        ASSERT_EQ(shell("bob", shellQuoted(QSX_DRIVER_HOLDER) + " 120 " + marker + " >/dev/null 2>&1 &").status, 0);
        ASSERT_TRUE(qsx::testing::waitUntil([&] { return shell("root", "test -s " + marker).status == 0; }, kDeadline))
            << "bob's program never held the driver";
        const auto run = asAdmin(runner, { "bootFrozen" });
        EXPECT_EQ(run.out, kCommandSucceeded);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(shell("root", "kill \"$(cat " + marker + ")\" && rm " + marker).status, 0);
    }
}

// A user who floods the log service leaves platformd and kerneld within a fixed bound of memory, the
// store within its cap, and the driver serving root's commands.
TEST_F(QuiescorE2E, AUsersLogFloodLeavesPlatformdAndKerneldBoundedAndServingRoot)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
    auto platformd = machine::runningPlatformd(layout);
    ASSERT_TRUE(platformd.ok());
    const std::int64_t kerneld = kerneldOf(*platformd);
    ASSERT_GT(kerneld, 0);
    const std::uint64_t before[] = { residentKiB(*platformd), residentKiB(kerneld) };

    const std::string log = layout.run() + "/log";
    auto from = logStoreEnd(log);
    ASSERT_TRUE(from.ok());
    ASSERT_EQ(exec({ QSX_HOSTILE_USER, "log-flood", "2" }, "bob").status, 0);
    EXPECT_TRUE(waitForLogText(log, ": over its rate", kDeadline, *from).ok()) << "no count of the dropped records";
    EXPECT_LE(std::filesystem::file_size(log), LogLimits {}.storeBytes);

    constexpr std::uint64_t kBoundKiB = 32 * 1024;
    EXPECT_LE(residentKiB(*platformd), before[0] + kBoundKiB) << "platformd grew from " << before[0] << " KiB";
    EXPECT_LE(residentKiB(kerneld), before[1] + kBoundKiB) << "kerneld grew from " << before[1] << " KiB";
    const auto run = quiescor("root", { "QSXPSWD=x", "QSXNEWPSWD=Adm1n pw" }, { "-u", "x", "-p", "addUser", "admin" });
    EXPECT_EQ(run.out, kCommandSucceeded);
    const Dictionary status = xmlStatus("root");
    const Value* users = find(status, "QS_Users");
    EXPECT_TRUE(users && users->array() && users->array()->size() == 1) << "the status names the product user just added";
}

// The boot commands change the stored record, which the next start runs by; the status shows the
// record this start was made with, so a change shows there after the restart.
TEST_F(QuiescorE2E, BootSettingsTakeEffectAtTheRestart)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(quiescor("root", { "QSXPSWD=x", "QSXNEWPSWD=Adm1n pw" }, { "-u", "x", "-p", "addUser", "admin" }).out,
        kCommandSucceeded);

    struct Step {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Step> steps {
        { { "bootFrozen", "--force" }, kCommandSucceeded, 0 },
        { { "bootFrozen", "-q" }, "COMMAND FAILED (unknown argument)\n", 22 },
        { { "thawPartition", "Tiger" }, "No such volume on target machine.\nCOMMAND FAILED\n", 22 },
        { { "thawPartition", "Macintosh HD" }, "Volume Macintosh HD will be thawed after next restart.\n" + std::string(kCommandSucceeded), 0 },
        { { "bootThawed" }, kCommandSucceeded, 0 },
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.args.front());
        const auto run = asAdmin("root", s.args);
        EXPECT_EQ(run.out, s.out);
        EXPECT_EQ(run.status, s.status);
    }
    auto status = asAdmin("root", { "status" });
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("\n     BOOT FROZEN\n"), std::string::npos) << status.out;
    // The drive list is this start's, which the thawed volume does not change until the restart.
    EXPECT_NE(status.out.find("\n        Drive:Macintosh HD Frozen:TRUE\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("COMMAND SUCCEEDED"), std::string::npos) << status.out;

    ASSERT_EQ(shell("root", "echo gone > /Users/Shared/before").status, 0);
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(shell("root", "test ! -e /Users/Shared/before").status, 0) << "the start the command ran in was frozen";
    status = asAdmin("root", { "status" });
    EXPECT_NE(status.out.find("\n     BOOT THAWED\n"), std::string::npos) << status.out;
    EXPECT_EQ(integerAt(xmlStatus("root"), "Thawdata", "bootHow"), 2);
    ASSERT_EQ(shell("root", "echo kept > /Users/Shared/after").status, 0);
    ASSERT_NO_FATAL_FAILURE(shutdown());

    auto v = OfflineBootVolume::open(layout.diskImage(), false);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->volume->resolve("/Users/Shared/after").ok()) << "this start runs thawed";
    auto stored = v->records();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.bootHow, 2u);
}

// bootThawedFor 2 from a script: the next two starts run thawed, each counting down, and the third
// freezes again. What a user writes in his home in the thawed starts stays; what he writes in the
// frozen one is gone.
TEST_F(QuiescorE2E, BootThawedForTwoRestartsCountsDownThenFreezes)
{
    ASSERT_NO_FATAL_FAILURE(boot());
    ASSERT_EQ(quiescor("root", { "QSXPSWD=x", "QSXNEWPSWD=Adm1n pw" }, { "-u", "x", "-p", "addUser", "admin" }).out,
        kCommandSucceeded);
    const auto thawed = asAdmin("root", { "bootThawedFor", "2" });
    ASSERT_EQ(thawed.out, kCommandSucceeded);
    ASSERT_EQ(thawed.status, 0);

    struct Start {
        const char* bootLine;   // what the status says of the boots to come
        std::int64_t bootHow;   // and its property-list form
        std::int64_t howManyTimes;
        std::vector<const char*> filesSeen; // bob's files from the starts before
    };
    // The status shows the record each start was made with. The first start is the frozen one the
    // command ran in; bob, made again in the first thawed one, lasts from then on.
    const std::vector<Start> starts {
        { "     BOOT FROZEN\n", 0, -1, {} },
        { "     BOOT THAWED FOR NEXT 2 RESTARTS\n", 1, 2, {} },
        { "     BOOT THAWED FOR NEXT 1 RESTARTS\n", 1, 1, { "start2" } },
        { "     BOOT FROZEN\n", 0, 1, { "start2", "start3" } },
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::string name = "start" + std::to_string(i + 1);
        SCOPED_TRACE(name);
        if (i > 0)
            ASSERT_NO_FATAL_FAILURE(restart());
        if (i < 2)
            ASSERT_EQ(machineCommand({ "user", "add", "bob", "--password", "pw" }).status, 0);
        const auto listed = shell("bob", "cd /Users/bob && ls");
        std::string expected;
        for (const char* f : starts[i].filesSeen)
            expected += std::string(f) + "\n";
        EXPECT_EQ(listed.out, expected);
        ASSERT_EQ(shell("bob", "echo mine > /Users/bob/" + name).status, 0);

        const auto status = asAdmin("bob", { "status" });
        EXPECT_EQ(status.status, 0);
        EXPECT_NE(status.out.find(starts[i].bootLine), std::string::npos) << status.out;
        const Dictionary xml = xmlStatus("bob");
        for (const char* key : { "Drives", "Schedules", "Keepvault", "QS_Users", "Thawdata", "GlobalThawdata", "host" })
            EXPECT_TRUE(find(xml, key)) << key;
        EXPECT_EQ(integerAt(xml, "Thawdata", "bootHow"), starts[i].bootHow);
        if (starts[i].howManyTimes >= 0)
            EXPECT_EQ(integerAt(xml, "Thawdata", "howManyTimes"), starts[i].howManyTimes);
    }
    ASSERT_NO_FATAL_FAILURE(shutdown());

    // The frozen start's file never reached the disk; the thawed starts' did.
    auto v = OfflineBootVolume::open(layout.diskImage(), false);
    ASSERT_TRUE(v);
    for (const auto& [file, kept] : std::vector<std::pair<const char*, bool>> {
             { "/Users/bob/start2", true }, { "/Users/bob/start3", true }, { "/Users/bob/start4", false } })
        EXPECT_EQ(v->volume->resolve(file).ok(), kept) << file;
    auto stored = v->records();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->data.bootHow, 0u);
    EXPECT_EQ(stored->data.numberOfUsers, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(stored->data.users[0].name), "admin");
}

} // namespace
} // namespace qsx::test
