// Maintenance windows on a booted machine, as an administrator plans them: a script and a schedule are
// stored through quiescord's services, the frozen computer thaws and restarts at the window's start,
// lists and installs the updates the softwareupdate stand-in offers, runs the script as root, and
// freezes again at the end. The machine clock is moved, never waited for.
#include "platform/core/ClockPage.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSupport.h"
#include "platform/tools/common/ToolStandIn.h"
#include "tests/apfs/E2EAdministrator.h"
#include "tests/E2EMachine.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <sstream>

using namespace qsx;
using namespace qsx::test;

namespace {

constexpr const char* kData = "/System/Volumes/Data";
constexpr const char* kDrop = "/System/Volumes/Data/drop";
constexpr const char* kStatusInfo = "/Library/Preferences/com.tessaril.statusinfo.plist";
constexpr const char* kScriptOutput = "/System/Volumes/Data/maintenance.out";
constexpr const char* kWarningChanged = "com.tessaril.apfs.quiescor.warningchanged";
constexpr const char* kUpdateLabel = "Quiescor Test Update-1.0";
constexpr const char* kUpdateTitle = "Quiescor Test Update";
// How long the listing and the install last on the machine clock, so that the test sees each phase
// in the status-info file and ends it by moving the clock. The stand-in says so on its standard
// error, which quiescord logs, before it starts waiting: only then does moving the clock end the wait.
constexpr int kToolDelay = 300;
constexpr const char* kListWaits = "stand-in: the listing takes 300 s";
constexpr const char* kInstallWaits = "stand-in: the install takes 300 s";

// The admin client's first line.
std::string admin(const E2EMachine& m, std::vector<std::string> args)
{
    std::string out = adminClient(m, std::move(args));
    return out.substr(0, out.find('\n'));
}

// A property list written where the administrator's client can read it; its Mac path.
std::string requestFile(const E2EMachine& m, const Value& plist)
{
    static int serial = 0;
    const std::string path = std::string(kDrop) + "/request-" + std::to_string(++serial) + ".plist";
    auto bytes = writePropertyList(plist, PropertyListFormat::Xml);
    EXPECT_TRUE(bytes.ok());
    EXPECT_TRUE(writeHostFile(m.layout().host(path), bytes ? std::string(bytes->begin(), bytes->end()) : std::string()));
    return path;
}

std::string adminWith(const E2EMachine& m, const std::string& mode, const Value& plist, std::vector<std::string> more = {})
{
    std::vector<std::string> args = { mode, requestFile(m, plist) };
    args.insert(args.end(), more.begin(), more.end());
    return admin(m, std::move(args));
}

// The stored schedules as the client lists them.
std::optional<Array> schedules(const E2EMachine& m)
{
    auto plist = readPropertyList(adminClient(m, { "schedules" }));
    if (!plist || !plist->array())
        return std::nullopt;
    return *plist->array();
}

// "warning WARN START MESSAGE" split up; nothing for "warning none".
struct Warning {
    long long warnAt = 0, startAt = 0;
    std::string message;
};
std::optional<Warning> warning(const E2EMachine& m)
{
    std::istringstream in(admin(m, { "warning" }));
    std::string word;
    Warning w;
    if (!(in >> word >> w.warnAt >> w.startAt))
        return std::nullopt;
    std::getline(in >> std::ws, w.message);
    return w;
}

// The status-info file's {status, name}; {0, ""} when there is none.
std::pair<std::int64_t, std::string> statusInfo(const E2EMachine& m)
{
    auto info = readPlistFile(m.layout().host(kStatusInfo));
    if (!info)
        return { 0, "" };
    const Value* status = find(*info, "status");
    const Value* name = find(*info, "name");
    return { status ? status->int64Value() : -1, name && name->string() ? *name->string() : "<no name>" };
}

::testing::AssertionResult statusInfoShows(const E2EMachine& m, std::int64_t status, const std::string& name)
{
    if (qsx::testing::waitUntil([&] { return statusInfo(m) == std::make_pair(status, name); }, kDeadline))
        return ::testing::AssertionSuccess();
    auto [s, n] = statusInfo(m);
    return ::testing::AssertionFailure() << "status-info shows " << s << " \"" << n << "\", not " << status << " \"" << name << "\"";
}

void waitForShutdown(const E2EMachine& m)
{
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return !machine::runningPlatformd(m.layout()).ok(); }, kDeadline)) << "the machine did not stop";
}

void boot(const E2EMachine& m, const std::string& alsoWaitFor)
{
    auto from = m.logEnd();
    machine::BootOptions options;
    options.dieWithParent = true;
    // The stopped machine's last processes may still hold its lock for a moment: a boot that finds
    // it held (EBUSY) changes nothing and is tried again.
    Result<pid_t> booted = machine::runningPlatformd(m.layout());
    qsx::testing::waitUntil([&] {
        booted = machine::bootMachine(m.layout(), options);
        return booted.ok() || booted.error().code != static_cast<std::int64_t>(DarwinErrno::kEBUSY);
    }, kDeadline);
    ASSERT_TRUE(booted.ok()) << errorObjectDescription(booted.error());
    machine::useMachineSockets(m.layout());
    ASSERT_NE(m.waitForLog(alsoWaitFor, from), "") << alsoWaitFor;
}

// The administrator with a folder of her own on the Data volume, logged in at the console.
void prepare(const E2EMachine& m)
{
    const std::string adminUid = addAdministrator(m);
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("mkdir '") + kDrop + "' && chown " + adminUid + " '" + kDrop + "'" }), 0);
    logInAdministrator(m);
}

Dictionary scheduleEntry(const std::string& name, const std::string& uuid, std::int64_t start, std::int64_t end, std::int64_t days)
{
    return Dictionary {
        { "ScheduleName", Value(name) },
        { "UUID", Value(uuid) },
        { "ActivateSchedule", Value(true) },
        { "OnceOnly", Value(false) },
        { "StartTime", Value(start) },
        { "EndTime", Value(end) },
        { "DayOfWeek", Value(days) },
    };
}

// The machine's local time (the template keeps UTC) an hour and a half from its now: a window that
// starts within a day.
std::tm soonLocal(const E2EMachine& m)
{
    const std::time_t soon = static_cast<std::time_t>(machineNow(m).unixSeconds()) + 5400;
    std::tm local {};
    ::gmtime_r(&soon, &local);
    return local;
}
std::int64_t minuteSoon(const E2EMachine& m)
{
    const std::tm local = soonLocal(m);
    return local.tm_hour * 60 + local.tm_min;
}

constexpr std::int64_t kEveryDay = 0xFE;

} // namespace

TEST(MaintenanceE2E, WindowThawsInstallsRunsTheScriptAndFreezesAgain)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));

    // The script copies the status-info file into its output while it runs, as root. quiescord writes
    // the record once the script has started, so the script waits for it (its bound only detects a
    // record that never comes).
    const std::string scriptSource = std::string(kDrop) + "/nightly.sh";
    ASSERT_TRUE(writeHostFile(m.layout().host(scriptSource),
        std::string("#!/bin/sh\nid -u > ") + kScriptOutput + "\nfor i in $(seq 600); do [ -f " + kStatusInfo
            + " ] && break; sleep 0.1; done\ncat " + kStatusInfo + " >> " + kScriptOutput + "\n"));
    ASSERT_EQ(admin(m, { "script-add", scriptSource, "nightly.sh" }), "ok");
    EXPECT_EQ(admin(m, { "scripts" }), "script nightly.sh 0755 0 0");

    // One update offered at the first listing, none after it; the install takes kToolDelay seconds and,
    // asked to restart, restarts the machine.
    const std::string listing = std::string("Software Update Tool\n\nFinding available software\n"
                                            "Software Update found the following new or updated software:\n* Label: ")
        + kUpdateLabel + "\n\tTitle: " + kUpdateTitle + ", Version: 1.0, Size: 2048KiB, Recommended: YES, \n";
    Dictionary withUpdate { { "stdout", Value(listing) }, { "stderr", Value(std::string(kListWaits) + "\n") },
        { "delay", Value(std::int64_t(kToolDelay)) } };
    Dictionary withoutUpdate { { "stdout", Value(std::string("Software Update Tool\n\nFinding available software\nNo new software available.\n")) } };
    Dictionary script { { "rules", Value(Array {
        Value(Dictionary { { "arguments", Value(Array { Value(std::string("--list")) }) },
            { "responses", Value(Array { Value(withUpdate), Value(withoutUpdate) }) } }),
        Value(Dictionary { { "arguments", Value(Array { Value(std::string("--install")) }) },
            { "stdout", Value(std::string("Installing ") + kUpdateTitle + "\nDone.\n") },
            { "stderr", Value(std::string(kInstallWaits) + "\n") }, { "delay", Value(std::int64_t(kToolDelay)) } }),
    }) } };
    ASSERT_TRUE(tools::setToolScript(m.layout().run(), "softwareupdate", Value(script)).ok());

    const std::int64_t start = minuteSoon(m);
    Dictionary nightly = scheduleEntry("Nightly", "5C2B6E0A-3F4D-4E1A-9B7C-2D8E6F0A1B3C", start, (start + 60) % 1440, kEveryDay);
    nightly["InstallAppleSoftwareUpdates"] = Value(true);
    nightly["ScriptFile"] = Value(std::string("nightly.sh"));
    nightly["ShutdownAfterMaintenance"] = Value(true);
    nightly["WarnUser"] = Value(true);
    nightly["WarnMinutesBeforeStart"] = Value(std::int64_t(15));
    nightly["WarnMessage"] = Value(std::string("Maintenance tonight"));
    ASSERT_EQ(adminWith(m, "schedule-add", Value(nightly)), "ok");
    EXPECT_EQ(admin(m, { "warning" }), "warning none") << "no window is planned while thawed";

    // The freeze plans the window and publishes its warning with a notification.
    const std::string observed = "/private/tmp/observed-warning";
    auto fromObserver = m.logEnd();
    auto observer = std::async(std::launch::async,
        [&] { return m.exec({ "/usr/libexec/qsx-test-client", "observe", observed, "1", kWarningChanged }, std::string(kAdministrator)); });
    ASSERT_NE(m.waitForLog("testclient observing", fromObserver), "");
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    ASSERT_EQ(observer.wait_for(kDeadline), std::future_status::ready) << "no warning notification";
    EXPECT_EQ(observer.get(), 0);
    EXPECT_EQ(readMacFile(m, observed), std::string(kWarningChanged) + "\n");
    auto planned = warning(m);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->startAt - planned->warnAt, 15 * 60);
    EXPECT_EQ(planned->message, "Maintenance tonight");
    EXPECT_GT(planned->startAt, static_cast<long long>(machineNow(m).unixSeconds()));
    EXPECT_LE(planned->startAt, static_cast<long long>(machineNow(m).unixSeconds()) + 86400);

    // At the warning time nothing happens yet; at the start the computer thaws and restarts.
    auto from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, planned->warnAt));
    EXPECT_EQ(admin(m, { "status" }), "status 1");
    EXPECT_FALSE(m.logContains("Thawing for maintenance schedule", from));
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, planned->startAt));
    ASSERT_NE(m.waitForLog("Restarting for maintenance schedule \"Nightly\"", from), "");
    ASSERT_NE(m.waitForLog("boot complete (generation 2", from), "");
    ASSERT_NE(m.waitForLog("Entered maintenance schedule \"Nightly\"", from), "");
    const std::string inWindow = admin(m, { "in-maintenance" });
    long long endAt = 0;
    ASSERT_EQ(std::sscanf(inWindow.c_str(), "in-maintenance YES %lld", &endAt), 1) << inWindow;
    EXPECT_EQ(endAt - planned->startAt, 60 * 60);

    // The updates: listed, then installed the way this macOS version installs (no download step,
    // "--restart", which restarts the computer inside the window); each phase shows in the status-info
    // file. Back in the window the listing is empty and the script runs.
    ASSERT_TRUE(statusInfoShows(m, 1, ""));
    ASSERT_NE(m.waitForLog(kListWaits, from), "");
    ASSERT_TRUE(advanceClock(m.layout().run() + "/clock", kToolDelay).ok());
    ASSERT_TRUE(statusInfoShows(m, 3, kUpdateTitle));
    ASSERT_NE(m.waitForLog(kInstallWaits, from), "");
    // A user's change during the window lasts.
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("echo window > '") + kDrop + "/during-window'" }, std::string(kAdministrator)), 0);
    from = m.logEnd();
    ASSERT_TRUE(advanceClock(m.layout().run() + "/clock", kToolDelay).ok());
    ASSERT_NE(m.waitForLog("boot complete (generation 3", from), "");
    ASSERT_NE(m.waitForLog("Entered maintenance schedule \"Nightly\"", from), "");
    ASSERT_NE(m.waitForLog("Script \"nightly.sh\" exited with status: (0)", from), "");
    EXPECT_TRUE(qsx::testing::waitUntil([&] { return readMacFile(m, kStatusInfo) == "<missing>"; }, kDeadline)) << "status-info left behind";

    auto calls = tools::readToolRecords(m.layout().run(), "softwareupdate");
    ASSERT_TRUE(calls.ok());
    std::vector<std::vector<std::string>> arguments;
    for (const auto& call : *calls)
        arguments.push_back(call.arguments);
    EXPECT_EQ(arguments, (std::vector<std::vector<std::string>> { { "--list" }, { "--install", kUpdateLabel, "--restart" }, { "--list" } }));

    // The script ran as root while the status-info file named it.
    const std::string output = readMacFile(m, kScriptOutput);
    EXPECT_EQ(output.substr(0, output.find('\n')), "0");
    auto seen = readPropertyList(output.substr(output.find('\n') + 1));
    ASSERT_TRUE(seen.ok() && seen->dictionary()) << output;
    EXPECT_EQ(find(*seen->dictionary(), "status")->int64Value(), 6);
    EXPECT_EQ(*find(*seen->dictionary(), "name")->string(), "nightly.sh");

    // The end: frozen again, then shut down as the schedule asks.
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, static_cast<double>(endAt)));
    ASSERT_NE(m.waitForLog("Exited maintenance schedule \"Nightly\"", from), "");
    ASSERT_NE(m.waitForLog("Shutting down after maintenance schedule \"Nightly\"", from), "");
    ASSERT_NO_FATAL_FAILURE(waitForShutdown(m));

    // Booted again: frozen with what the window left; what changes now is gone after a restart.
    ASSERT_NO_FATAL_FAILURE(boot(m, "Volume \"Macintosh HD - Data\" is frozen"));
    EXPECT_EQ(admin(m, { "status" }), "status 1");
    EXPECT_EQ(readMacFile(m, std::string(kDrop) + "/during-window"), "window\n");
    EXPECT_EQ(readMacFile(m, kScriptOutput), output);
    EXPECT_EQ(admin(m, { "in-maintenance" }), "in-maintenance NO");
    auto replanned = warning(m);
    ASSERT_TRUE(replanned) << "the daily window is planned again";
    EXPECT_EQ(replanned->startAt, planned->startAt + 86400);
    ASSERT_EQ(m.exec({ "/bin/sh", "-c", std::string("echo frozen > '") + kDrop + "/after-window'" }, std::string(kAdministrator)), 0);
    ASSERT_NO_FATAL_FAILURE(restartAndWait(m, 2, "Volume \"Macintosh HD - Data\" is frozen"));
    EXPECT_EQ(readMacFile(m, std::string(kDrop) + "/after-window"), "<missing>");
    EXPECT_EQ(readMacFile(m, std::string(kDrop) + "/during-window"), "window\n");
}

// The machine stops in the middle of a window and comes back after its end: the start-up freezes the
// computer without entering the window, and the once-only schedule that ran stays inactive.
TEST(MaintenanceE2E, WindowCutShortByPowerOffIsFrozenAtTheNextBoot)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));

    // A once-only schedule runs on one day: the day of the window that minuteSoon picks, in this
    // process's zone; the warning tells when the machine places it.
    const std::int64_t start = minuteSoon(m);
    // The mask counts Monday as 0x02 ... Saturday 0x40, Sunday 0x80.
    const int weekday = soonLocal(m).tm_wday;
    Dictionary once = scheduleEntry("Once", "0E9A1C4B-7D2F-4B8E-A6C3-5F1D9E2B7A40", start, (start + 30) % 1440,
        weekday == 0 ? 0x80 : std::int64_t(1) << weekday);
    once["OnceOnly"] = Value(true);
    once["WarnUser"] = Value(true);
    ASSERT_EQ(adminWith(m, "schedule-add", Value(once)), "ok");
    ASSERT_EQ(admin(m, { "freeze" }), "ok");
    auto planned = warning(m);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->message, "");

    auto from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(advanceTo(m, planned->startAt));
    ASSERT_NE(m.waitForLog("boot complete (generation 2", from), "");
    ASSERT_NE(m.waitForLog("Entered maintenance schedule \"Once\"", from), "");
    EXPECT_EQ(admin(m, { "status" }), "status 3");

    // Power off in the window; the clock passes its end while the machine is down.
    ASSERT_TRUE(machine::shutdownMachine(m.layout(), kDeadline).ok());
    ASSERT_TRUE(advanceClock(m.layout().run() + "/clock", 3600).ok());
    from = m.logEnd();
    ASSERT_NO_FATAL_FAILURE(boot(m, "Exited maintenance schedule \"Once\""));
    EXPECT_FALSE(m.logContains("Entered maintenance schedule", from));
    EXPECT_EQ(admin(m, { "status" }), "status 1");
    EXPECT_EQ(admin(m, { "in-maintenance" }), "in-maintenance NO");
    auto stored = schedules(m);
    ASSERT_TRUE(stored && stored->size() == 1);
    const Value* active = (*stored)[0].find("ActivateSchedule");
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->boolValue()) << "a once-only schedule runs once";
    EXPECT_EQ(admin(m, { "warning" }), "warning none");
    auto prefs = quiescordPreferences(m);
    ASSERT_TRUE(prefs);
    EXPECT_FALSE(find(*prefs, "MaintenancePeriod"));
}

// Requests an administrator's client could send wrongly: each is refused with its code, and neither
// the stored schedules nor the stored scripts change.
TEST(MaintenanceE2E, BadSchedulesAndScriptNamesAreRefusedAndNothingChanges)
{
    E2EMachine m;
    ASSERT_TRUE(m.ok());
    ASSERT_NO_FATAL_FAILURE(prepare(m));
    const std::string scriptSource = std::string(kDrop) + "/tool.sh";
    ASSERT_TRUE(writeHostFile(m.layout().host(scriptSource), "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(admin(m, { "script-add", scriptSource, "tool.sh" }), "ok");
    const Dictionary stored = scheduleEntry("Weekly", "8B1F3A2C-6E4D-4C9A-B5E7-1A2B3C4D5E6F", 120, 180, 0x02);
    ASSERT_EQ(adminWith(m, "schedule-add", Value(stored)), "ok");
    const auto schedulesBefore = schedules(m);
    ASSERT_TRUE(schedulesBefore && schedulesBefore->size() == 1);
    const std::string scriptsBefore = adminClient(m, { "scripts" });
    ASSERT_EQ(scriptsBefore, "script tool.sh 0755 0 0\n");

    const std::string invalid = "error com.tessaril.apfs.preference 3105";
    auto with = [](Dictionary d, const std::string& key, Value v) {
        d[key] = std::move(v);
        return d;
    };
    auto without = [](Dictionary d, const std::string& key) {
        d.erase(key);
        return d;
    };
    const Dictionary fresh = scheduleEntry("Other", "2F4E6A8C-1B3D-4F5A-9C7E-0D2B4A6C8E1F", 600, 660, 0x04);
    struct Case {
        const char* what;
        const char* mode;
        Value request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "start time as a string", "schedule-add", Value(with(fresh, "StartTime", Value(std::string("600")))), invalid },
        { "UUID missing", "schedule-add", Value(without(fresh, "UUID")), invalid },
        { "all-zero UUID", "schedule-add", Value(with(fresh, "UUID", Value(std::string("00000000-0000-0000-0000-000000000000")))), invalid },
        { "end time past the day", "schedule-add", Value(with(fresh, "EndTime", Value(std::int64_t(1440)))), invalid },
        { "warning minutes below 5", "schedule-add", Value(with(fresh, "WarnMinutesBeforeStart", Value(std::int64_t(4)))), invalid },
        { "script name as a number", "schedule-add", Value(with(fresh, "ScriptFile", Value(std::int64_t(7)))), invalid },
        { "not a dictionary", "schedule-add", Value(Array { Value(fresh) }), invalid },
        { "shorter than 10 minutes", "schedule-add", Value(with(fresh, "EndTime", Value(std::int64_t(605)))), invalid },
        { "name not unique", "schedule-add", Value(with(fresh, "ScheduleName", Value(std::string("Weekly")))), invalid },
        { "overlaps the stored window's tail", "schedule-add",
            Value(with(with(fresh, "DayOfWeek", Value(std::int64_t(0x02))), "StartTime", Value(std::int64_t(185)))), invalid },
        { "edit without UUID", "schedule-edit", Value(without(stored, "UUID")), invalid },
        { "edit of an unknown schedule", "schedule-edit", Value(fresh), "error com.tessaril.apfs.preference 3106" },
        { "edit to a window shorter than 10 minutes", "schedule-edit", Value(with(stored, "EndTime", Value(std::int64_t(125)))), invalid },
        { "delete with neither UUID nor name", "schedule-delete", Value(Array { Value(Dictionary {}) }), invalid },
        { "delete of one unknown among known", "schedule-delete",
            Value(Array { Value(Dictionary { { "ScheduleName", Value(std::string("Weekly")) } }),
                Value(Dictionary { { "ScheduleName", Value(std::string("Nope")) } }) }),
            "error com.tessaril.apfs.preference 3106" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(adminWith(m, c.mode, c.request), c.expected) << c.what;
    EXPECT_EQ(adminWith(m, "schedule-activate", Value(Dictionary { { "UUID", Value(std::int64_t(1)) } }), { "0" }), invalid);
    EXPECT_EQ(adminWith(m, "schedule-activate", Value(Dictionary { { "ScheduleName", Value(std::string("Nope")) } }), { "0" }),
        "error com.tessaril.apfs.preference 3106");

    // Script names that would leave the Scripts folder, and a handle that is not a regular file.
    for (const char* name : { "../escape.sh", "sub/tool.sh", "..", ".", "/tool.sh" })
        EXPECT_EQ(admin(m, { "script-add", scriptSource, name }), "error NSPOSIXErrorDomain 22") << name;
    EXPECT_EQ(admin(m, { "script-add", kData, "folder.sh" }), "error NSPOSIXErrorDomain 22");
    EXPECT_EQ(admin(m, { "script-delete", "../tool.sh" }), "error NSPOSIXErrorDomain 22");

    EXPECT_EQ(schedules(m), schedulesBefore);
    EXPECT_EQ(adminClient(m, { "scripts" }), scriptsBefore);
    EXPECT_EQ(readMacFile(m, "/Library/Application Support/Tessaril/Private/Holdbay/Quiescor/escape.sh"), "<missing>");
}
