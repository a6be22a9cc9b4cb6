// QSXControl's Schedules tab on booted, thawed HFS+ machines, driven by qsx-qsxcontrol-driver as an
// administrator uses it. Through the schedule editor she adds a schedule that installs updates, runs a
// script she picks in the open panel and warns 15 minutes ahead, then edits, switches off and removes
// schedules: after each Apply `quiescor status -x` shows the list she made, and the freeze driver got
// exactly the calls for what changed (a socket between the application and the machine's kernel notes
// them). A conflicting schedule is refused with its sheet, the tenth schedule is the last, a script in
// use cannot be deleted and a missing one is shown as missing. The settings exported on one machine
// and imported on a second one give the second the same settings and schedules; an older file is
// converted, and a bad one changes nothing and says so.
#include "hfsplus/Deliverables/Common/Headers/QSXData.h"
#include "hfsplus/Deliverables/Common/Headers/QSXUserClientProtocol.h"
#include "platform/core/Errors.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/dispatch/Queue.h"
#include "platform/ipc/Connection.h"
#include "platform/kernel/userclient/BridgeProtocol.h"
#include "platform/machine/Machine.h"
#include "platform/xpc/XpcServiceName.h"
#include "tests/hfsplus/E2EInstalledMachine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qsx::test {
namespace {

constexpr const char* kApplication = "/Applications/Tessaril/QSXControl.app";
constexpr const char* kDriver = "/usr/libexec/qsx-qsxcontrol-driver";
constexpr const char* kQuiescor = "/Library/Application Support/Tessaril/Quiescor/quiescor";
constexpr const char* kScriptsFolder = "/Library/Application Support/Tessaril/Quiescor/Scripts";
// The recorder's socket in the machine's run folder, which programs in the machine see at /.qsx.
constexpr const char* kRecorderSocket = "driver-calls.sock";

// Stands between the application and the machine's kernel: every message passes on unchanged, and the
// freeze driver's schedule calls and data block writes are noted as the kernel answers them, as
// "add <name>", "edit <name>", "delete <name>", "delete all", "write schedules" and "write data" (with
// " -> 0x<code>" when refused). The kernel takes the recorder, which runs as root, for the caller: the
// calls are the application's, the privilege the connection holds is the recorder's.
class DriverCallRecorder {
public:
    ~DriverCallRecorder()
    {
        if (m_listener)
            m_listener->close();
    }

    // Listens at `socketPath` (a host path) for every user, passing on to the kernel at `kernelPath`.
    Result<void> start(const std::string& socketPath, const std::string& kernelPath)
    {
        QSX_TRY_ASSIGN(m_listener, ipc::Listener::listen(socketPath));
        QSX_TRY(files::setMode(files::HostPath { socketPath }, 0666));
        auto calls = m_calls;
        return m_listener->start(dispatch::Queue::serial("driver-call-recorder"),
            [calls, kernelPath](std::shared_ptr<ipc::Connection> application) {
                auto kernel = ipc::Connection::connect(kernelPath);
                if (!kernel) {
                    application->close();
                    return;
                }
                auto pending = std::make_shared<Pending>();
                std::shared_ptr<ipc::Connection> up = *kernel;
                auto started = up->start(
                    dispatch::Queue::serial("driver-call-recorder kernel"),
                    [calls, pending, application](Value reply) {
                        calls->answered(*pending, reply);
                        (void)application->send(reply);
                    },
                    [application](const ipc::CloseEvent&) { application->close(); });
                if (!started) {
                    application->close();
                    return;
                }
                (void)application->start(
                    dispatch::Queue::serial("driver-call-recorder application"),
                    [pending, up](Value request) {
                        Pending::asked(*pending, request);
                        (void)up->send(request);
                    },
                    [up](const ipc::CloseEvent&) { up->close(); });
            });
    }

    // The calls answered since the last look, in order.
    std::vector<std::string> take() { return m_calls->take(); }

private:
    // The noted requests of one connection that wait for their answer, by request id.
    struct Pending {
        std::mutex mutex;
        std::map<std::uint64_t, std::string> byId;

        static void asked(Pending& pending, const Value& request)
        {
            const Value* op = request.find("op");
            const Value* id = request.find("id");
            const Value* selector = request.find("selector");
            if (!op || !op->string() || *op->string() != "call" || !id || !selector)
                return;
            std::string call;
            switch (selector->uint64Value()) {
            case kQSXScheduleAdd:
                call = "add ";
                break;
            case kQSXScheduleEdit:
                call = "edit ";
                break;
            case kQSXScheduleDelete:
                call = "delete ";
                break;
            case kQSXScheduleDeleteAll:
                call = "delete all";
                break;
            case kQSXScheduleWrite:
                call = "write schedules";
                break;
            case kQSXClientPDBWrite:
                call = "write data";
                break;
            default:
                return;
            }
            if (call.back() == ' ') {
                const Value* in = request.find("structIn");
                QSXScheduleItem item {};
                if (in && in->data() && in->data()->size() == sizeof item)
                    std::memcpy(&item, in->data()->data(), sizeof item);
                call += std::string(item.name, strnlen(item.name, sizeof item.name));
            }
            std::lock_guard lock(pending.mutex);
            pending.byId[id->uint64Value()] = call;
        }
    };

    struct Calls {
        std::mutex mutex;
        std::vector<std::string> answered_;

        void answered(Pending& pending, const Value& reply)
        {
            const Value* id = reply.find("id");
            if (!id)
                return;
            std::string call;
            {
                std::lock_guard lock(pending.mutex);
                auto it = pending.byId.find(id->uint64Value());
                if (it == pending.byId.end())
                    return;
                call = std::move(it->second);
                pending.byId.erase(it);
            }
            const Value* status = reply.find("status");
            if (!status || status->int64Value() != 0) {
                char code[32];
                std::snprintf(
                    code, sizeof code, " -> 0x%08x", status ? static_cast<unsigned>(status->int64Value()) : 0u);
                call += code;
            }
            std::lock_guard lock(mutex);
            answered_.push_back(std::move(call));
        }
        std::vector<std::string> take()
        {
            std::lock_guard lock(mutex);
            return std::exchange(answered_, {});
        }
    };

    std::shared_ptr<ipc::Listener> m_listener;
    std::shared_ptr<Calls> m_calls = std::make_shared<Calls>();
};

using Calls = std::vector<std::string>;

// A row of the schedule table as the driver's `rows` step writes it: its cells.
std::vector<std::string> tableRow(const std::string& output, const std::string& name)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("schTableView: ", 0) != 0)
            continue;
        std::vector<std::string> cells;
        std::string rest = line.substr(std::strlen("schTableView: "));
        for (std::size_t at; (at = rest.find(" | ")) != std::string::npos; rest.erase(0, at + 3))
            cells.push_back(rest.substr(0, at));
        cells.push_back(rest);
        if (cells.size() > 1 && cells[1] == name)
            return cells;
    }
    return {};
}

// The value printed by the driver's `print NAME` step.
std::string printed(const std::string& output, const std::string& name)
{
    const std::string head = name + ": ";
    const auto at = output.find(head);
    if (at == std::string::npos)
        return {};
    const auto end = output.find('\n', at);
    return output.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

const Dictionary* scheduleNamed(const Value& schedules, const std::string& name)
{
    if (!schedules.array())
        return nullptr;
    for (const Value& entry : *schedules.array())
        if (const Dictionary* d = entry.dictionary(); d && find(*d, "_scheduleName")
            && find(*d, "_scheduleName")->string() && *find(*d, "_scheduleName")->string() == name)
            return d;
    return nullptr;
}

std::vector<std::string> scheduleNames(const Value& schedules)
{
    std::vector<std::string> names;
    if (schedules.array())
        for (const Value& entry : *schedules.array())
            if (const Value* name = entry.find("_scheduleName"); name && name->string())
                names.push_back(*name->string());
    return names;
}

class QSXControlSchedulesE2E : public InstalledHfsMachineTest {
protected:
    QSXControlSchedulesE2E() : InstalledHfsMachineTest("QSXControlSchedulesE2E") { }

    // The driver beside the installed application, `files` (host file, Mac path) readable by everyone,
    // and the computer set to start thawed, while the machine is down.
    void prepare(const std::vector<std::pair<std::string, std::string>>& files = {})
    {
        auto installed = machine::onMachineVolume(layout, [&]() -> Result<void> {
            if (!std::filesystem::is_regular_file(layout.host(std::string(kApplication) + "/Contents/Info.plist")))
                return posixError(DarwinErrno::kENOENT, std::string(kApplication) + " is not installed");
            for (const auto& [host, mac] : files)
                QSX_TRY(machine::installFile(layout, host, mac, 0755));
            return machine::installFile(layout, QSX_QSXCONTROL_DRIVER, kDriver, 0755);
        });
        ASSERT_TRUE(installed.ok()) << errorObjectDescription(installed.error());
        ASSERT_NO_FATAL_FAILURE(writeBootState(2, 1));
    }

    // Boots with the administrator ada, the product user "admin", the root tasks' rights granted by
    // their rules (nobody is at the console to be asked), and the recorder of the driver calls.
    void bootWithAdministrator()
    {
        ASSERT_NO_FATAL_FAILURE(boot());
        ASSERT_EQ(machineCommand({ "user", "add", "ada", "--admin", "--password", "pw" }).status, 0);
        ASSERT_EQ(
            shell("root", "QSXPSWD=x QSXNEWPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u x -p addUser admin").out,
            "COMMAND SUCCEEDED\n");
        ASSERT_EQ(exec({ QSX_HELPER_CLIENT, "rights", "allow" }, "root").out, "rights allow\n");
        ASSERT_NO_FATAL_FAILURE(startRecorder());
    }
    // The status shows the settings the driver started with: they are read after a restart.
    void restartAndRecord()
    {
        recorder.reset();
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(startRecorder());
    }
    void startRecorder()
    {
        recorder = std::make_unique<DriverCallRecorder>();
        auto kernel = xpcServiceSocketPath(bridge::kKernelServiceName, kXpcConnectionPrivileged);
        ASSERT_TRUE(kernel.ok());
        auto started = recorder->start(layout.run() + "/" + kRecorderSocket, *kernel);
        ASSERT_TRUE(started.ok()) << errorObjectDescription(started.error());
    }

    // ada runs QSXControl, logged in as "admin" with the Schedules tab in front, then `steps`, then
    // quits; its calls to the freeze driver go through the recorder.
    HostRun drive(const std::vector<std::string>& steps) const
    {
        std::vector<std::string> args = { "exec", "--user", "ada", "--env", "QT_QPA_PLATFORM=offscreen", "--env",
            std::string("QSX_KERNEL_SOCKET=/.qsx/") + kRecorderSocket, "--", kDriver, "--bundle", kApplication,
            "--timeout", "120", "wait", "loginWindow", "type", "loginWindow/usernameField", "admin", "type",
            "loginWindow/passwordField", "Adm1n pw", "click", "loginWindow/okButton", "wait", "settingsWindow",
            "choose", "settingsWindow/tabs", "Schedules" };
        args.insert(args.end(), steps.begin(), steps.end());
        args.push_back("quit");
        return machineCommand(std::move(args));
    }

    HostRun quiescor(const std::string& arguments) const
    {
        return shell("root", "QSXPSWD='Adm1n pw' '" + std::string(kQuiescor) + "' -u admin -p " + arguments);
    }

    // `quiescor status -x`.
    Dictionary status() const
    {
        const HostRun run = quiescor("status -x");
        EXPECT_EQ(run.status, 0) << run.out;
        auto parsed = readPropertyList(std::string_view(run.out));
        EXPECT_TRUE(parsed.ok() && parsed->dictionary()) << run.out;
        return parsed.ok() && parsed->dictionary() ? *parsed->dictionary() : Dictionary();
    }
    Value schedules() const
    {
        const Dictionary s = status();
        const Value* list = find(s, "Schedules");
        return list ? *list : Value();
    }
    // The settings an export carries, as the status shows them.
    Dictionary exportedSettings() const
    {
        const Dictionary s = status();
        const Value* thaw = find(s, "Thawdata");
        Dictionary out;
        if (thaw && thaw->dictionary())
            for (const char* key : { "bootHow", "howManyTimes", "hideFrozenIcon", "hideThawedIcon",
                     "restartInsteadOfLogoff", "dontBadgeFrozenPartitions", "ardInfoFieldStatus", "ardInfoField" })
                if (const Value* v = find(*thaw->dictionary(), key))
                    out[key] = *v;
        return out;
    }

    // The calls answered since the last look: each is noted before its answer goes on to the
    // application, so a run that has ended leaves none to come.
    Calls calls() { return recorder->take(); }

    // Steps one after the other.
    static std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts)
    {
        std::vector<std::string> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }
    static std::vector<std::string> apply()
    {
        return { "click", "applyButton", "text", "alert/qt_msgbox_label", "Data Saved.", "alert", "OK" };
    }
    // The schedule `name` opened in the editor.
    static std::vector<std::string> edit(const std::string& name)
    {
        return { "select", "schTableView", name, "click", "editSchedule", "wait", "scheduleEditor" };
    }

    // A file of the scratch folder holding `text`.
    std::string scratchFile(const std::string& name, const std::string& text)
    {
        const std::string path = scratch.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    qsx::testing::TempDir scratch;
    std::unique_ptr<DriverCallRecorder> recorder;
};

// clang-format off
TEST_F(QSXControlSchedulesE2E, SchedulesAreMadeEditedAndRemovedThroughTheEditor)
{
    const std::string script = scratchFile("cleanup.sh", "#!/bin/sh\nexit 0\n");
    ASSERT_NO_FATAL_FAILURE(prepare({ { script, "/Users/Shared/cleanup.sh" } }));
    ASSERT_NO_FATAL_FAILURE(bootWithAdministrator());

    // A schedule that installs updates, runs a script added through the open panel and warns 15
    // minutes ahead: one add.
    HostRun run = drive(steps({ {
        "click", "addSchedule",
        "wait", "scheduleEditor",
        "type", "scheduleEditor/scheduleName", "Weekly updates",
        "check", "scheduleEditor/installUpdates",
        "check", "scheduleEditor/warnUser",
        "type", "scheduleEditor/warningMinutes", "15",
        "check", "scheduleEditor/runScript",
        "choose", "scheduleEditor/scriptPopUp", "Add script…",
        "wait", "addScriptPanel",
        "file", "addScriptPanel", "/Users/Shared/cleanup.sh",
        "gone", "addScriptPanel",
        "text", "scheduleEditor/scriptPopUp", "cleanup.sh",
        "click", "scheduleEditor/okButton",
        "gone", "scheduleEditor",
        "row", "schTableView", "Weekly updates",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "add Weekly updates", "write data" }));
    Value list = schedules();
    ASSERT_EQ(scheduleNames(list), (std::vector<std::string> { "Weekly updates" })) << list.description();
    const Dictionary weekly = *scheduleNamed(list, "Weekly updates");
    EXPECT_TRUE(find(weekly, "_installUpdates")->boolValue());
    EXPECT_TRUE(find(weekly, "_warnUser")->boolValue());
    EXPECT_EQ(find(weekly, "_warningMinutes")->uint64Value(), 15u);
    EXPECT_EQ(*find(weekly, "_scriptName")->string(), "cleanup.sh");
    EXPECT_EQ(shell("root", std::string("stat -c '%a %u:%g' '") + kScriptsFolder + "/cleanup.sh'").out, "755 0:0\n");

    // A second schedule at the same time is refused with the conflict sheet, which names the first
    // as the table shows it; a script in use cannot be deleted; another schedule is added, and the
    // first opened and confirmed unchanged: the driver gets the one add.
    run = drive(steps({ {
        "rows", "schTableView",
        "click", "addSchedule",
        "wait", "scheduleEditor",
        "type", "scheduleEditor/scheduleName", "Clash",
        "click", "scheduleEditor/okButton",
        "text", "alert/qt_msgbox_label", "Schedule conflicts.",
        "print", "alert/qt_msgbox_informativelabel",
        "alert", "OK",
        "check", "scheduleEditor/runScript",
        "choose", "scheduleEditor/scriptPopUp", "Delete script…",
        "text", "alert/qt_msgbox_label", "All scripts are in use by schedules. Scripts cannot be deleted.",
        "alert", "OK",
        "uncheck", "scheduleEditor/runScript",
        "type", "scheduleEditor/scheduleName", "Nightly",
        "set", "scheduleEditor/startTime", "22:00",
        "set", "scheduleEditor/endTime", "23:00",
        "click", "scheduleEditor/okButton",
        "gone", "scheduleEditor",
        "row", "schTableView", "Nightly",
    }, edit("Weekly updates"), {
        "click", "scheduleEditor/okButton",
        "gone", "scheduleEditor",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> shown = tableRow(run.out, "Weekly updates");
    ASSERT_EQ(shown.size(), 7u) << run.out;
    EXPECT_EQ(printed(run.out, "alert/qt_msgbox_informativelabel"),
        "This schedule conflicts with \"Weekly updates\" that runs from " + shown[4] + " to " + shown[5] + " on "
            + shown[3] + ". Two schedules have to be at least 10 minutes apart.");
    EXPECT_EQ(calls(), (Calls { "add Nightly", "write data" }));
    list = schedules();
    EXPECT_EQ(scheduleNames(list), (std::vector<std::string> { "Weekly updates", "Nightly" })) << list.description();
    EXPECT_TRUE(scheduleNamed(list, "Weekly updates") && Value(*scheduleNamed(list, "Weekly updates")).identical(Value(weekly)));

    // Edited: one edit, of that schedule.
    run = drive(steps({ edit("Weekly updates"), {
        "set", "scheduleEditor/endTime", "14:00",
        "click", "scheduleEditor/okButton",
        "gone", "scheduleEditor",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "edit Weekly updates", "write data" }));
    list = schedules();
    ASSERT_TRUE(scheduleNamed(list, "Weekly updates")) << list.description();
    EXPECT_EQ(find(*scheduleNamed(list, "Weekly updates"), "_endTime")->uint64Value(), 14u * 60);
    EXPECT_EQ(*find(*scheduleNamed(list, "Weekly updates"), "uuid")->string(), *find(weekly, "uuid")->string());

    // Switched off with its box (the first row's, the table being in name order): one edit.
    run = drive(steps({ {
        "row", "schTableView", "Nightly",
        "select", "schTableView", "",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "edit Nightly", "write data" }));
    list = schedules();
    ASSERT_TRUE(scheduleNamed(list, "Nightly")) << list.description();
    EXPECT_FALSE(find(*scheduleNamed(list, "Nightly"), "_activateSchedule")->boolValue());
    EXPECT_TRUE(find(*scheduleNamed(list, "Weekly updates"), "_activateSchedule")->boolValue());

    // Removed: one delete.
    run = drive(steps({ {
        "select", "schTableView", "Nightly",
        "click", "removeSchedule",
        "text", "alert/qt_msgbox_label", "Do you want to delete the selected schedule?",
        "alert", "Delete",
        "norow", "schTableView", "Nightly",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "delete Nightly", "write data" }));
    EXPECT_EQ(scheduleNames(schedules()), (std::vector<std::string> { "Weekly updates" }));

    // Seven more on Tuesdays, and one switched off that overlaps the first of them (first in the
    // table by its name): switching it on is refused with the conflict sheet and leaves it off. The
    // tenth, added in the editor, is the last.
    for (int i = 1; i <= 7; ++i)
        ASSERT_EQ(quiescor("addSchedule 'Tuesday " + std::to_string(i) + "' -a on -d tuesday -b 0" + std::to_string(i)
                      + ":00 -e 0" + std::to_string(i) + ":30").out,
            "COMMAND SUCCEEDED\n");
    ASSERT_EQ(quiescor("addSchedule 'Early clash' -a off -d tuesday -b 01:10 -e 01:40").out, "COMMAND SUCCEEDED\n");
    run = drive(steps({ {
        "row", "schTableView", "Early clash",
        "select", "schTableView", "",
        "text", "alert/qt_msgbox_label", "Schedule conflicts.",
        "print", "alert/qt_msgbox_informativelabel",
        "alert", "OK",
        "rows", "schTableView",
        "click", "addSchedule",
        "wait", "scheduleEditor",
        "type", "scheduleEditor/scheduleName", "Tenth",
        "set", "scheduleEditor/startTime", "15:00",
        "set", "scheduleEditor/endTime", "16:00",
        "click", "scheduleEditor/okButton",
        "gone", "scheduleEditor",
    }, apply(), {
        "click", "addSchedule",
        "text", "alert/qt_msgbox_label", "Maximum number of schedules reached.",
        "text", "alert/qt_msgbox_informativelabel", "You can only add up to 10 schedules.",
        "alert", "OK",
        "gone", "scheduleEditor",
    } }));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::vector<std::string> first = tableRow(run.out, "Tuesday 1");
    ASSERT_EQ(first.size(), 7u) << run.out;
    EXPECT_EQ(printed(run.out, "alert/qt_msgbox_informativelabel"),
        "This schedule conflicts with \"Tuesday 1\" that runs from " + first[4] + " to " + first[5] + " on " + first[3]
            + ". Two schedules have to be at least 10 minutes apart.");
    EXPECT_EQ(calls(), (Calls { "add Tenth", "write data" }));
    list = schedules();
    EXPECT_EQ(scheduleNames(list).size(), 10u);
    ASSERT_TRUE(scheduleNamed(list, "Early clash")) << list.description();
    EXPECT_FALSE(find(*scheduleNamed(list, "Early clash"), "_activateSchedule")->boolValue());

    // The script gone from the Scripts folder: the schedule shows it missing.
    ASSERT_EQ(shell("root", std::string("rm '") + kScriptsFolder + "/cleanup.sh'").status, 0);
    run = drive(steps({ edit("Weekly updates"), {
        "text", "scheduleEditor/scriptPopUp", "cleanup.sh (file not found)",
        "click", "scheduleEditor/cancelButton",
        "gone", "scheduleEditor",
    } }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), Calls {});
}
// clang-format on

// The settings exported on one machine and imported on a second: a bad file first, which changes
// nothing; then the export, after which both machines agree; then a file of the older format.
TEST_F(QSXControlSchedulesE2E, SettingsExportedOnOneMachineAreImportedOnAnother)
{
    const std::string script = scratchFile("cleanup.sh", "#!/bin/sh\nexit 0\n");
    ASSERT_NO_FATAL_FAILURE(prepare({ { script, std::string(kScriptsFolder) + "/cleanup.sh" } }));
    ASSERT_NO_FATAL_FAILURE(bootWithAdministrator());
    ASSERT_EQ(quiescor("addSchedule 'Weekly updates' -a on -d monday -b 12:00 -e 13:00 -i on -r cleanup.sh -w 15 -m "
                       "'Updates soon'")
                  .out,
        "COMMAND SUCCEEDED\n");
    ASSERT_EQ(quiescor("addSchedule Nightly -a off -d friday -b 22:00 -e 23:00").out, "COMMAND SUCCEEDED\n");
    for (const char* setting : { "showFrozenIcon off", "badgeFrozenPartitions off", "setARDInfoField 2" })
        ASSERT_EQ(quiescor(setting).out, "COMMAND SUCCEEDED\n") << setting;
    ASSERT_NO_FATAL_FAILURE(restartAndRecord());
    const Value exportedSchedules = schedules();
    const Dictionary settings = exportedSettings();
    ASSERT_EQ(scheduleNames(exportedSchedules), (std::vector<std::string> { "Weekly updates", "Nightly" }));
    const Dictionary& weekly = *scheduleNamed(exportedSchedules, "Weekly updates");
    EXPECT_TRUE(find(weekly, "_installUpdates")->boolValue());
    EXPECT_EQ(*find(weekly, "_scriptName")->string(), "cleanup.sh");
    EXPECT_EQ(find(weekly, "_warningMinutes")->uint64Value(), 15u);

    // Exporting writes a file and nothing to the driver.
    // clang-format off
    HostRun run = drive({
        "click", "exportButton",
        "wait", "exportPanel",
        "file", "exportPanel", "/Users/ada/Export.plist",
        "gone", "exportPanel",
    });
    // clang-format on
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), Calls {});

    // The file taken off the first machine; a bad one made from it: its first schedule twice.
    const std::string exported = scratch.path() + "/Export.plist";
    ASSERT_NO_FATAL_FAILURE(shutdown());
    auto copied = machine::onMachineVolume(layout, [&]() -> Result<void> {
        std::error_code ec;
        if (!std::filesystem::copy_file(layout.host("/Users/ada/Export.plist"), exported, ec))
            return posixError(DarwinErrno::kENOENT, "the export wrote no file: " + ec.message());
        return {};
    });
    ASSERT_TRUE(copied.ok()) << errorObjectDescription(copied.error()) << "\n" << run.out;
    auto file = readPropertyListFile(exported);
    ASSERT_TRUE(file.ok() && file->dictionary());
    Dictionary doubled = *file->dictionary();
    Value* list = &doubled["schedule"];
    ASSERT_TRUE(list->array() && list->array()->size() == 2u);
    Dictionary twin = *list->array()->front().dictionary();
    twin["uuid"] = "0B6A1D8E-2F43-4C55-9E1A-7D2B3C4D5E6F";
    list->array()->push_back(Value(twin));
    auto bad = writePropertyList(Value(doubled), PropertyListFormat::Xml);
    ASSERT_TRUE(bad.ok());
    const std::string badFile = scratchFile("Bad.plist", std::string(bad->begin(), bad->end()));
    const std::string olderFile = scratchFile("Older.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>thawData</key>
	<dict>
		<key>bootHow</key><integer>2</integer>
		<key>howManyTimes</key><integer>1</integer>
		<key>hideFrozenIcon</key><integer>0</integer>
		<key>hideThawedIcon</key><integer>1</integer>
		<key>restartInsteadOfLogoff</key><integer>0</integer>
		<key>dontBadgeFrozenPartitions</key><integer>0</integer>
		<key>ardInfoFieldStatus</key><integer>1</integer>
		<key>ardInfoField</key><integer>3</integer>
	</dict>
	<key>schedule</key>
	<array>
		<dict>
			<key>_startTime</key><integer>600</integer>
			<key>_endTime</key><integer>600</integer>
			<key>_dayOfWeek</key><integer>2</integer>
			<key>_scheduleName</key><string>Old</string>
			<key>_activateSchedule</key><integer>1</integer>
			<key>_installUpdates</key><integer>1</integer>
			<key>_warnUser</key><integer>1</integer>
			<key>_warningTime</key><integer>570</integer>
			<key>_message</key><string>Soon</string>
		</dict>
		<dict>
			<key>_startTime</key><integer>605</integer>
			<key>_endTime</key><integer>700</integer>
			<key>_dayOfWeek</key><integer>2</integer>
			<key>_scheduleName</key><string>Old</string>
			<key>_activateSchedule</key><integer>1</integer>
		</dict>
	</array>
</dict>
</plist>
)");

    // The second machine.
    recorder.reset();
    std::filesystem::remove_all(base);
    ASSERT_NO_FATAL_FAILURE(createInstalledHfsMachine(256 * kMiB));
    ASSERT_NO_FATAL_FAILURE(prepare({ { exported, "/Users/Shared/Export.plist" },
        { badFile, "/Users/Shared/Bad.plist" }, { olderFile, "/Users/Shared/Older.plist" } }));
    ASSERT_NO_FATAL_FAILURE(bootWithAdministrator());
    const Dictionary settingsBefore = exportedSettings();
    // clang-format off
    ASSERT_FALSE(Value(settingsBefore).identical(Value(settings)))
        << "the first machine's settings are not the default: " << Value(settings).description();

    run = drive({
        "click", "importButton",
        "wait", "importPanel",
        "file", "importPanel", "/Users/Shared/Bad.plist",
        "text", "alert/qt_msgbox_label", "Bad data in import file, import failed.",
        "alert", "OK",
        "norow", "schTableView", "Weekly updates",
    });
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), Calls {});
    EXPECT_TRUE(schedules().array() && schedules().array()->empty()) << schedules().description();
    EXPECT_TRUE(Value(exportedSettings()).identical(Value(settingsBefore)));

    run = drive(steps({ {
        "click", "importButton",
        "wait", "importPanel",
        "file", "importPanel", "/Users/Shared/Export.plist",
        "gone", "importPanel",
        "row", "schTableView", "Weekly updates",
        "row", "schTableView", "Nightly",
    }, apply() }));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "add Weekly updates", "add Nightly", "write data" }));
    const Value imported = schedules();
    EXPECT_TRUE(imported.identical(exportedSchedules)) << "first: " << exportedSchedules.description() << "\nsecond: "
                                                       << imported.description();
    ASSERT_NO_FATAL_FAILURE(restartAndRecord());
    EXPECT_TRUE(Value(exportedSettings()).identical(Value(settings))) << "first: " << Value(settings).description()
                                                                      << "\nsecond: " << Value(exportedSettings()).description();

    run = drive(steps({ {
        "click", "importButton",
        "wait", "importPanel",
        "file", "importPanel", "/Users/Shared/Older.plist",
        "gone", "importPanel",
        "row", "schTableView", "Old 01",
    }, apply() }));
    // clang-format on
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(calls(), (Calls { "delete Weekly updates", "delete Nightly", "add Old", "add Old 01", "write data" }));
    const Value converted = schedules();
    ASSERT_EQ(scheduleNames(converted), (std::vector<std::string> { "Old", "Old 01" })) << converted.description();
    const Dictionary& old = *scheduleNamed(converted, "Old");
    // Wednesday, an end 10 minutes after a start it equalled, the warning from its time of day.
    EXPECT_EQ(find(old, "_dayOfWeek")->uint64Value(), 8u);
    EXPECT_EQ(find(old, "_startTime")->uint64Value(), 600u);
    EXPECT_EQ(find(old, "_endTime")->uint64Value(), 610u);
    EXPECT_TRUE(find(old, "_activateSchedule")->boolValue());
    EXPECT_TRUE(find(old, "_installUpdates")->boolValue());
    EXPECT_EQ(find(old, "_warningMinutes")->uint64Value(), 30u);
    EXPECT_EQ(*find(old, "_message")->string(), "Soon");
    // The second of the same name, overlapping the first: renamed and switched off.
    EXPECT_FALSE(find(*scheduleNamed(converted, "Old 01"), "_activateSchedule")->boolValue());
    ASSERT_NO_FATAL_FAILURE(restartAndRecord());
    const Dictionary now = exportedSettings();
    EXPECT_TRUE(find(now, "hideThawedIcon")->boolValue());
    EXPECT_FALSE(find(now, "hideFrozenIcon")->boolValue());
    EXPECT_TRUE(find(now, "ardInfoFieldStatus")->boolValue());
    EXPECT_EQ(find(now, "ardInfoField")->uint64Value(), 3u);
}

} // namespace
} // namespace qsx::test
