// The maintenance script operation and the scripts service: which scripts run (the rights of the folder
// and the file, in the order they are refused, and names that would leave the folder), what a running
// script leaves behind (its error output logged, the status-info record while it runs, "ScriptFile"
// gone afterwards), and the list, add and delete requests as clients send them.
#include "apfs/daemon/tests/HandlerRequestFixture.h"

#include "QSXConstants.h"
#include "apfs/daemon/DaemonConnectionHandler.h"
#include "apfs/daemon/MaintenanceScript.h"
#include "platform/core/LogSinks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qsx::quiescord::testing {
namespace {

using namespace daemonproto;

constexpr const char* kOtherUser = "501";
// The numbers only have to differ from root's 0. chown takes them as they are, so no account or
// group with these ids needs to exist.
constexpr uid_t kOtherUid = 501;
constexpr gid_t kStaffGid = 20;

class ScriptsTest : public HandlerRequestFixture {
protected:
    // Order matters here: the root check comes before the base fixture starts, and the daemon is
    // started before the paths on Holdbay are derived. The Scripts folder itself is only named,
    // not created, so each test decides whether it exists and with which rights.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the script rights are root:wheel; setting them needs root";
        HandlerRequestFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for before going on.
        ASSERT_FALSE(HasFatalFailure());
        std::filesystem::create_directories(hostOf("/Library/Preferences"));
        ASSERT_NO_FATAL_FAILURE(startDaemonOnHoldbay());
        scripts = hostOf(std::string(kHoldbayMountPoint) + "/Quiescor/Scripts");
        markers = work.path() + "/markers";
        std::filesystem::create_directories(markers);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after SetUp has skipped. Without root the base SetUp
        // never ran, so the base TearDown must not run either.
        if (::geteuid() != 0)
            return;
        HandlerRequestFixture::TearDown();
    }

    // The Scripts folder with these rights.
    void makeFolder(mode_t mode, uid_t uid = 0, gid_t gid = 0)
    {
        std::filesystem::create_directories(scripts);
        ASSERT_EQ(::chown(scripts.c_str(), uid, gid), 0);
        // Set explicitly because the mode of a newly created folder is cut by the umask, and a
        // folder that already exists would keep its old mode.
        ASSERT_EQ(::chmod(scripts.c_str(), mode), 0);
    }

    // A shell script in the Scripts folder that records who ran it in a marker of the same name.
    void makeScript(const std::string& name, mode_t mode, uid_t uid = 0, gid_t gid = 0, const std::string& body = "")
    {
        const std::string path = scripts + "/" + name;
        {
            // The inner scope closes the stream before the script can be run. That flushes the
            // text, and Linux refuses to execute a file that is still open for writing.
            std::ofstream out(path, std::ios::trunc);
            // The marker line comes ahead of the body, so a script that exits with an error or
            // kills itself still leaves its marker. The marker holds the effective user id.
            out << "#!/bin/sh\nid -u > '" << marker(name) << "'\n" << body;
        }
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // An empty name would otherwise give the path of the markers folder itself, which exists, and
    // ran("") would be true without any script having run.
    std::string marker(const std::string& name) { return markers + "/" + (name.empty() ? std::string("unnamed") : name); }
    bool ran(const std::string& name) { return std::filesystem::exists(marker(name)); }

    // Runs the operation to its end, as a window does.
    std::shared_ptr<MaintenanceRunScriptOperation> runScript(const std::optional<std::string>& name, bool cancelFirst = false)
    {
        auto operation = std::make_shared<MaintenanceRunScriptOperation>(name, daemon.get());
        // Cancelled before start, so the operation is already cancelled when it begins and the
        // test does not race with a running script.
        if (cancelFirst)
            operation->cancel();
        operation->start();
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The caller gets the operation even if it did not finish in time.
        EXPECT_TRUE(drainUntil([&] { return operation->isFinished(); }));
        return operation;
    }

    // A maintenance period stored as a window stores it, naming `script`.
    void storePeriod(const std::string& script)
    {
        // The assertion inside the block leaves only the lambda. This flag stays false in that
        // case and makes the check after the block fail.
        bool written = false;
        // Reading, changing and writing happen in one block on the daemon's preferences queue, so
        // the change is based on what that same block read.
        QuiescorDaemon::prefsQueue().sync([&] {
            ErrorObject error;
            auto preferences = daemon->readPreferencesWithError(&error);
            ASSERT_TRUE(preferences);
            (*preferences)[kPreferenceMaintenanceKey] = Value(Dictionary {
                { kMaintenanceNameKey, Value("Nightly") }, { kMaintenanceScriptNameKey, Value(script) } });
            written = daemon->writePreferences(*preferences, &error);
        });
        ASSERT_TRUE(written);
    }
    Dictionary storedPeriod()
    {
        auto preferences = readPlist(preferenceFile());
        if (!preferences)
            return {};
        const Value* period = find(*preferences, kPreferenceMaintenanceKey);
        // A missing file, a missing key and a value that is not a dictionary all come back as an
        // empty dictionary. A test that expects one entry to be gone should therefore also check
        // that another one is still there.
        return period && period->dictionary() ? *period->dictionary() : Dictionary {};
    }
    std::string statusInfoFile() { return hostOf(kQSXUpdateStatusInfoPath); }

    // ---- requests ----

    // The one error (or nil) of an add or delete request.
    std::optional<ErrorObject> errorOf(const Result<Array>& reply)
    {
        EXPECT_TRUE(reply) << (reply ? "" : errorDescription(reply.error()) + " " + Value(reply.error()).description());
        // A failed or empty reply is turned into a made-up error with code 0. Returning nullopt
        // would read as success, and EXPECT_FALSE(add(...)) would pass without an answer from the
        // daemon.
        if (!reply || reply->empty())
            return ErrorObject { "no reply", 0, {} };
        const ErrorObject* e = reply->at(0).error();
        return e ? std::optional<ErrorObject>(*e) : std::nullopt;
    }

    std::optional<ErrorObject> add(FileDescriptor file, const std::string& name)
    {
        // The arguments go by position: the open file, the name to store it under, then the
        // authorization form. The file travels as a descriptor, so the daemon gets no path from
        // the client.
        return errorOf(send(AddScriptAuthorizationMethod::selector, { Value(std::move(file)), Value(name), Value(formFor(kSchedulingRight)) }));
    }
    std::optional<ErrorObject> addContent(const std::string& content, const std::string& name)
    {
        // One source path is used for every call and truncated each time. The stored name comes
        // from the second argument alone and has no connection to this file's name.
        const std::string source = work.path() + "/source";
        {
            std::ofstream out(source, std::ios::trunc | std::ios::binary);
            out << content;
        }
        return add(FileDescriptor::adopt(::open(source.c_str(), O_RDONLY | O_CLOEXEC)), name);
    }
    std::optional<ErrorObject> remove(Array names)
    {
        return errorOf(send(DeleteScriptsAuthorizationMethod::selector, { Value(std::move(names)), Value(formFor(kSchedulingRight)) }));
    }
    // The listed scripts by name: {mode, owner, group}.
    std::map<std::string, std::array<std::int64_t, 3>> list()
    {
        auto reply = send(GetScriptsMethod::selector, {});
        EXPECT_TRUE(reply) << (reply ? "" : errorDescription(reply.error()) + " " + Value(reply.error()).description());
        std::map<std::string, std::array<std::int64_t, 3>> listed;
        if (!reply)
            return listed;
        // The reply is a pair, the list at 0 and the error at 1. This helper expects success, so a
        // test of a refused listing has to send the request itself.
        EXPECT_TRUE(reply->at(1).isNil()) << (reply->at(1).error() ? errorDescription(*reply->at(1).error()) : "");
        EXPECT_TRUE(reply->at(0).isArray());
        if (!reply->at(0).array())
            return listed;
        for (const Value& v : *reply->at(0).array()) {
            const Dictionary* d = v.dictionary();
            EXPECT_NE(d, nullptr);
            if (!d)
                continue;
            // The keys are looked up exactly as spelled here, "Permisson" included. The mode is a
            // plain integer holding the permission bits, so 0755 arrives as 493.
            listed[*find(*d, "Name")->string()] = { find(*d, "Permisson")->int64Value(), find(*d, "Owner")->int64Value(),
                find(*d, "Group")->int64Value() };
        }
        return listed;
    }
    std::string content(const std::string& name)
    {
        // A file that cannot be opened reads as an empty string, so comparing with the expected
        // text also shows that the file exists.
        std::ifstream in(scripts + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qsx::testing::TempDir work;
    std::string scripts;
    std::string markers;
};

// ---- the operation --------------------------------------------------------------------------------------

TEST_F(ScriptsTest, OnlyARootOwnedScriptInARootOwnedFolderRunsAndRefusalsComeInTheirOrder)
{
    struct Row {
        const char* what;
        mode_t folderMode;
        uid_t folderUid;
        gid_t folderGid;
        mode_t scriptMode; // 0: a symbolic link to a good script
        uid_t scriptUid;
        gid_t scriptGid;
        // Only the end of the message. The loop below puts the folder or script prefix in front of
        // it.
        const char* refusal; // nullptr: runs
    };
    // Rows that break several rules pin down the order of the checks. A folder that is 0757 and
    // owned by 501, holding a script that is 0644, must be refused for being writable: the folder
    // comes before the script, and its mode before its owner. Likewise a script with 0666 is both
    // writable and not executable, and must be refused for the latter.
    const Row rows[] = {
        { "0755 root:wheel in 0700", 0700, 0, 0, 0755, 0, 0, nullptr },
        { "0700 root:wheel in 0755", 0755, 0, 0, 0700, 0, 0, nullptr },
        { "group writable", 0755, 0, 0, 0775, 0, 0, "must not be group or world writable" },
        { "world writable", 0755, 0, 0, 0757, 0, 0, "must not be group or world writable" },
        { "not executable, before its owner", 0755, 0, 0, 0644, kOtherUid, kStaffGid, "must be an executable file" },
        { "not executable, before writable", 0755, 0, 0, 0666, 0, 0, "must be an executable file" },
        { "a symbolic link", 0755, 0, 0, 0, 0, 0, "must be an executable file" },
        { "another owner", 0755, 0, 0, 0755, kOtherUid, 0, "must be owned by \"root\" and group \"wheel\"" },
        { "another group", 0755, 0, 0, 0755, 0, kStaffGid, "must be owned by \"root\" and group \"wheel\"" },
        { "folder of another user", 0755, kOtherUid, 0, 0755, 0, 0, "must be own by \"root\" and group \"wheel\"" },
        { "folder of staff", 0700, 0, kStaffGid, 0755, 0, 0, "must be own by \"root\" and group \"wheel\"" },
        { "folder group writable", 0775, 0, 0, 0755, 0, 0, "must not be group or world writable" },
        { "folder world writable before its owner", 0757, kOtherUid, kStaffGid, 0644, kOtherUid, 0, "must not be group or world writable" },
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The markers folder is not emptied between rows, so each row needs a new name. With a
        // reused name, the marker of an earlier row would make a refused script look as if it had
        // run.
        const std::string name = "script" + std::to_string(++n) + ".sh";
        // Starts each row without the folder of the previous one, so neither its rights nor its
        // scripts carry over.
        std::filesystem::remove_all(scripts);
        makeFolder(row.folderMode, row.folderUid, row.folderGid);
        if (row.scriptMode == 0) {
            // The target would pass every check on its own, so the refusal can only be due to the
            // link.
            makeScript("target.sh", 0755);
            std::filesystem::create_symlink(scripts + "/target.sh", scripts + "/" + name);
        } else {
            makeScript(name, row.scriptMode, row.scriptUid, row.scriptGid);
        }
        // Cleared after the set-up, so the messages checked below come from this run alone.
        logs.clear();
        auto operation = runScript(name);
        EXPECT_TRUE(operation->isFinished());
        if (!row.refusal) {
            EXPECT_TRUE(logged(LogLevel::Default, "Running script \"" + name + "\""));
            EXPECT_TRUE(logged(LogLevel::Default, "Script \"" + name + "\" exited with status: (0)"));
            ASSERT_TRUE(ran(name));
            std::ifstream in(marker(name));
            std::string uid;
            in >> uid;
            EXPECT_EQ(uid, "0");
            continue;
        }
        // The label decides which message is expected. A new row that is refused because of the
        // folder must have a label starting with "folder", or the loop will look for the script
        // message.
        const bool folderRefusal = std::string_view(row.what).starts_with("folder");
        // The message names the folder by its path on the mounted volume, not by the host path in
        // which the test created it.
        const std::string expected = folderRefusal ? "Error folder \"" + std::string(kHoldbayMountPoint) + "/Quiescor/Scripts\" " + row.refusal
                                                   : "Error script \"" + name + "\" " + row.refusal;
        EXPECT_TRUE(logged(LogLevel::Error, expected)) << expected;
        EXPECT_FALSE(ran(name));
        // For the link row this is the check that counts, since a followed link would write the
        // marker of its target and not one under the link's name.
        EXPECT_FALSE(ran("target.sh"));
        EXPECT_FALSE(logs.contains("Running script"));
    }
}

TEST_F(ScriptsTest, NamesThatLeaveTheScriptsFolderAreRefusedBeforeAnythingRuns)
{
    makeFolder(0755);
    // A root-owned program beside the Scripts folder, which a climbing name would reach.
    const std::string outside = hostOf(std::string(kHoldbayMountPoint) + "/Quiescor/escape.sh");
    {
        std::ofstream out(outside);
        out << "#!/bin/sh\ntouch '" << marker("escape") << "'\n";
    }
    // Made fully runnable, so that only the refusal of the name keeps it from running. Without the
    // execute bit it could stay unrun for the wrong reason.
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    // The explicit length keeps the zero byte in the last name. Without it the string would end at
    // "a", an acceptable name that is merely absent, and a different error would be logged.
    for (const std::string& name : { std::string("../escape.sh"), std::string(".."), std::string("."), std::string(""), std::string("/escape.sh"),
             std::string("a\0b", 3) }) {
        SCOPED_TRACE(name);
        logs.clear();
        auto operation = runScript(name);
        EXPECT_TRUE(operation->isFinished());
        EXPECT_FALSE(logs.contains("Running script"));
        EXPECT_FALSE(std::filesystem::exists(marker("escape")));
        EXPECT_TRUE(logged(LogLevel::Error, "is not a file name in the scripts folder"));
    }
}

TEST_F(ScriptsTest, AMissingFolderOrScriptIsLoggedAndNothingRuns)
{
    logs.clear();
    runScript("absent.sh");
    // The expected text stops at the opening quote, because the system's own wording of the error
    // follows it.
    EXPECT_TRUE(logged(LogLevel::Error, "Error accessing folder \"" + std::string(kHoldbayMountPoint) + "/Quiescor/Scripts\": \""));
    // With the folder in place the same name gets one step further, and the error is now about the
    // script.
    makeFolder(0755);
    logs.clear();
    runScript("absent.sh");
    EXPECT_TRUE(logged(LogLevel::Error, "Error accessing script \"absent.sh\": \""));
    // Without a name the operation simply finishes.
    logs.clear();
    EXPECT_TRUE(runScript(std::nullopt)->isFinished());
    // Limited to the operation's own category, so unrelated lines from the daemon do not count
    // against it.
    CaptureSink::Filter operationLog;
    operationLog.category = "RunScript";
    EXPECT_TRUE(logs.messages(operationLog).empty());
}

TEST_F(ScriptsTest, ARunningScriptHasItsStatusRecordAndItsErrorsLoggedAndScriptFileGoesAfterAnyEnding)
{
    makeFolder(0700);
    const std::string fifo = work.path() + "/go";
    // Opening a named pipe for reading blocks until somebody opens it for writing. The script
    // therefore stops at its read line, after its first words on stderr, and stays running for as
    // long as the test needs to look at it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Waits for the test, then writes more than one pipe buffer of error output and ends with 3.
    makeScript("slow.sh", 0755, 0, 0,
        "echo 'first words on stderr' >&2\nread line < '" + fifo + "'\n"
        "i=0; while [ $i -lt 2000 ]; do echo \"error line $i of the slow script\" >&2; i=$((i+1)); done\n"
        "echo 'last words on stderr' >&2\nexit 3\n");
    storePeriod("slow.sh");
    // Not done through runScript, which waits for the end: the script would be waiting for the
    // test and the test for the script.
    auto operation = std::make_shared<MaintenanceRunScriptOperation>("slow.sh", daemon.get());
    operation->start();
    // Checked directly after start returns, without waiting, so the line and the status record
    // must both be in place by then.
    ASSERT_TRUE(logs.contains("Running script \"slow.sh\""));
    EXPECT_TRUE(operation->isExecuting());
    EXPECT_TRUE(operation->scriptRunning());
    auto status = readPlist(statusInfoFile());
    ASSERT_TRUE(status);
    EXPECT_EQ(find(*status, "status")->int64Value(), 6);
    EXPECT_EQ(*find(*status, "name")->string(), "slow.sh");
    CaptureSink::Filter first;
    first.text = "first words on stderr";
    first.level = LogLevel::Error;
    // The script is still held at the pipe here, so this line can only arrive if error output is
    // logged while the script runs, not collected until it ends.
    EXPECT_TRUE(logs.waitFor(first, std::chrono::seconds(30)));
    EXPECT_FALSE(operation->isFinished());
    // Opened without blocking, so that a script that never reads fails the test instead of hanging it.
    int go = -1;
    // Opening for writing without blocking fails until the script has the pipe open for reading,
    // hence the retries. The descriptor from the successful attempt stays in go.
    ASSERT_TRUE(qsx::testing::waitUntil([&] { return (go = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    // The newline is needed to complete the shell's read.
    ASSERT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);
    ASSERT_TRUE(drainUntil([&] { return operation->isFinished(); }));
    // Every byte of the error output is logged, in order, however the pipe cut it into chunks.
    CaptureSink::Filter errors;
    errors.category = "RunScript";
    // The running and exited lines are logged at the default level, so this level leaves only the
    // script's own output to be joined.
    errors.level = LogLevel::Error;
    // The loop writes 68,890 bytes: 2000 lines of 31 fixed characters, plus 6,890 digits. That is
    // more than the 65,536 bytes a Linux pipe holds by default, so an operation that read only
    // after the exit would leave the script blocked in its write.
    std::string output;
    for (const std::string& m : logs.messages(errors))
        output += m;
    EXPECT_NE(output.find("error line 1998 of the slow script\nerror line 1999 of the slow script\nlast words on stderr\n"), std::string::npos);
    EXPECT_TRUE(logged(LogLevel::Default, "Script \"slow.sh\" exited with status: (3)"));
    EXPECT_FALSE(operation->scriptRunning());
    EXPECT_FALSE(std::filesystem::exists(statusInfoFile()));
    const Dictionary period = storedPeriod();
    EXPECT_EQ(find(period, kMaintenanceScriptNameKey), nullptr);
    // Shows that only the script entry was taken out. Losing the whole period would also have
    // satisfied the check before this one.
    EXPECT_EQ(*find(period, kMaintenanceNameKey)->string(), "Nightly");

    // A script killed by a signal: logged as such, and its entry goes too.
    makeScript("killed.sh", 0755, 0, 0, "kill -9 $$\n");
    storePeriod("killed.sh");
    logs.clear();
    runScript("killed.sh");
    // Death by a signal is reported at error level with the signal number, while the exit status 3
    // above, though not zero, is reported at the default level.
    EXPECT_TRUE(logged(LogLevel::Error, "Script \"killed.sh\" terminated by uncaught signal (9)"));
    EXPECT_EQ(find(storedPeriod(), kMaintenanceScriptNameKey), nullptr);
    EXPECT_FALSE(std::filesystem::exists(statusInfoFile()));
}

// Holds the thread that says a script runs until the script has ended and been reaped, so that its
// ending is reported while that line is still being written; keeps the order in which both arrived.
class ScriptLineOrder final : public LogSink {
public:
    explicit ScriptLineOrder(std::string pidFile) : m_pidFile(std::move(pidFile)) { }
    void write(const LogRecord& record) override
    {
        if (record.message.starts_with("Running script")) {
            // Runs on the thread that logs the line and holds it there. A pid file that is missing
            // or still empty counts as not yet. A process that has ended but has not been reaped
            // still answers kill, so ESRCH means that its status has been collected.
            m_reaped = qsx::testing::waitUntil([this] {
                std::ifstream in(m_pidFile);
                pid_t pid = 0;
                // Raw kill(2) with no signal: the only way to ask whether the pid is still unreaped.
                return (in >> pid) && pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
            });
            // Added only after the wait, and the mutex is not held during it. If the operation let
            // the ending be logged meanwhile, "exited" would get in first and the test would see
            // the wrong order.
            add("running");
        } else if (record.message.find("exited with status") != std::string::npos) {
            add("exited");
        }
    }
    std::vector<std::string> order() const
    {
        // Returns a copy made under the lock, since the test polls this while other threads may
        // still be adding lines.
        std::lock_guard lock(m_mutex);
        return m_order;
    }
    bool reaped() const { return m_reaped; }

private:
    void add(const char* line)
    {
        std::lock_guard lock(m_mutex);
        m_order.push_back(line);
    }
    const std::string m_pidFile;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_order;
    // Atomic because the logging thread sets it and the test's thread reads it, outside the mutex.
    std::atomic<bool> m_reaped { false };
};

TEST_F(ScriptsTest, AScriptThatEndsAtOnceIsReportedRunningBeforeItsEnd)
{
    makeFolder(0700);
    const std::string pidFile = work.path() + "/quick.pid";
    // The shell writes its own pid and ends at once, which gives the sink above the process to
    // watch for.
    makeScript("quick.sh", 0755, 0, 0, "echo $$ > '" + pidFile + "'\n");
    auto order = std::make_shared<ScriptLineOrder>(pidFile);
    addLogSink(order);
    // Takes the sink out again even when an assertion leaves the test early. It is declared after
    // the shared pointer, so it is destroyed first, while the sink still exists.
    struct Remover {
        const LogSink* sink;
        ~Remover() { removeLogSink(sink); }
    } remover { order.get() };
    auto operation = runScript("quick.sh");
    // Waits for the two lines themselves, because the order is worth comparing only once both have
    // been recorded.
    ASSERT_TRUE(drainUntil([&] { return order->order().size() == 2; }));
    // Without this the order would prove little: if the wait had timed out, the script might not
    // have ended before "running" was recorded.
    EXPECT_TRUE(order->reaped());
    EXPECT_EQ(order->order(), (std::vector<std::string> { "running", "exited" }));
}

TEST_F(ScriptsTest, ARefusedOrCancelledScriptKeepsItsScriptFileAndNeverRuns)
{
    makeFolder(0755);
    makeScript("good.sh", 0755);
    storePeriod("good.sh");
    logs.clear();
    // The script has good rights, so the cancellation is the only thing that can keep it from
    // running.
    auto cancelled = runScript("good.sh", true);
    EXPECT_TRUE(cancelled->isFinished());
    EXPECT_FALSE(ran("good.sh"));
    EXPECT_FALSE(logs.contains("Running script"));
    makeScript("bad.sh", 0775);
    storePeriod("bad.sh");
    runScript("bad.sh");
    EXPECT_FALSE(ran("bad.sh"));
    // The stored period is read only after a drain, so that a removal still waiting to be carried
    // out would show.
    ASSERT_TRUE(drain());
    EXPECT_EQ(*find(storedPeriod(), kMaintenanceScriptNameKey)->string(), "bad.sh");
}

// ---- the service ----------------------------------------------------------------------------------------

TEST_F(ScriptsTest, ListingShowsOnlyRegularFilesWithTheirRightsAsNumbers)
{
    // A folder that does not exist yet is an empty list, not an error; the helper also checks that
    // the error is nil.
    EXPECT_TRUE(list().empty()) << "no Scripts folder yet";
    EXPECT_TRUE(logs.contains("Scripts folder has not been created yet"));
    makeFolder(0755);
    EXPECT_TRUE(list().empty());
    makeScript("a.sh", 0755);
    // This file could not run as a maintenance script, yet it is listed. The listing reports
    // rights and does not judge them.
    makeScript("other.sh", 0640, kOtherUid, kStaffGid);
    std::filesystem::create_directories(scripts + "/sub");
    std::filesystem::create_symlink(scripts + "/a.sh", scripts + "/link.sh");
    makeScript(".hidden", 0755);
    const auto listed = list();
    // Five entries were made and two remain: the folder, the link and the name starting with a dot
    // are left out.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed.at("a.sh"), (std::array<std::int64_t, 3> { 0755, 0, 0 }));
    EXPECT_EQ(listed.at("other.sh"), (std::array<std::int64_t, 3> { 0640, kOtherUid, kStaffGid }));
    EXPECT_TRUE(logged(LogLevel::Debug, "Get script ignoring \"sub\" (Not a script file)"));
    EXPECT_TRUE(logged(LogLevel::Debug, "Get script ignoring \"link.sh\" (Not a script file)"));
}

TEST_F(ScriptsTest, AddingStoresARootCopyOfTheOpenedFileAndReplacesAnExistingOne)
{
    const std::string source = work.path() + "/picked.sh";
    {
        std::ofstream out(source, std::ios::binary);
        out << "#!/bin/sh\necho first\n";
    }
    // Owner, group and mode all differ from what the stored script must have, so a copy that took
    // over the source's rights would be noticed.
    ASSERT_EQ(::chown(source.c_str(), kOtherUid, kStaffGid), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    // The client read part of the file already, then renamed it: the copy is the whole opened content.
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char skipped[4];
    // The read position belongs to the open file and goes along with the descriptor. A copy that
    // began at the current position would start at "in/sh" and lose the first four bytes.
    ASSERT_EQ(::read(fd, skipped, sizeof skipped), 4);
    // The old path no longer exists, so the content can only come through the descriptor.
    std::filesystem::rename(source, source + ".moved");
    logs.clear();
    EXPECT_FALSE(add(FileDescriptor::adopt(fd), "picked.sh"));
    EXPECT_TRUE(logged(LogLevel::Default, "Added script \"picked.sh\""));
    EXPECT_EQ(content("picked.sh"), "#!/bin/sh\necho first\n");
    struct stat st {};
    ASSERT_EQ(::stat(scripts.c_str(), &st), 0);
    // No test code made this folder, so these are the rights the add request gave it. The mask
    // drops the file type but keeps the set-id and sticky bits in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(list().at("picked.sh"), (std::array<std::int64_t, 3> { 0755, 0, 0 }));

    // Replacing: new content, still root:wheel 0755, no leftovers in the folder.
    const std::string before = scripts + "/picked.sh";
    logs.clear();
    EXPECT_FALSE(addContent("#!/bin/sh\necho second\n", "picked.sh"));
    EXPECT_TRUE(logged(LogLevel::Default, "Replaced script \"picked.sh\""));
    EXPECT_FALSE(logs.contains("Added script"));
    EXPECT_EQ(content("picked.sh"), "#!/bin/sh\necho second\n");
    EXPECT_EQ(list().at("picked.sh"), (std::array<std::int64_t, 3> { 0755, 0, 0 }));
    // Counts the directory itself and not the listing, which leaves out dot files and folders and
    // so would hide a leftover of that kind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scripts), {}), 1);

    // What was added runs as a maintenance script.
    EXPECT_FALSE(addContent("#!/bin/sh\nid -u > '" + marker("added.sh") + "'\n", "added.sh"));
    // The rights given by an add request must satisfy the checks of the operation, or nothing
    // added by a client could run.
    runScript("added.sh");
    EXPECT_TRUE(ran("added.sh"));
}

TEST_F(ScriptsTest, AddingFromADirectoryOrAPipeOrUnderABadNameIsRefused)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // Kept open until the test ends, so the pipe is not at its end and a daemon that tried to read
    // it would find no data and no end of file.
    FileDescriptor writeEnd = FileDescriptor::adopt(pipeFds[1]);
    std::optional<ErrorObject> error = add(FileDescriptor::adopt(pipeFds[0]), "pipe.sh");
    ASSERT_TRUE(error);
    // 22 is EINVAL, the code expected for every refusal in this test, whether the file or the name
    // is at fault.
    EXPECT_TRUE(isError(*error, kPOSIXErrorDomain, 22));
    EXPECT_TRUE(logs.contains("Error adding script: Script is not a regular file"));
    error = add(FileDescriptor::adopt(::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "dir.sh");
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kPOSIXErrorDomain, 22));

    const std::string quiescor = hostOf(std::string(kHoldbayMountPoint) + "/Quiescor");
    // ".hidden" contains no slash and would stay inside the folder, but it is refused as well, in
    // keeping with a listing that does not show such names.
    for (const std::string& name : { std::string(""), std::string("."), std::string(".."), std::string("../x.sh"), std::string("a/b"),
             std::string(".hidden"), std::string("a\0b", 3) }) {
        SCOPED_TRACE(name);
        error = addContent("#!/bin/sh\n", name);
        ASSERT_TRUE(error);
        EXPECT_TRUE(isError(*error, kPOSIXErrorDomain, 22));
    }
    EXPECT_FALSE(std::filesystem::exists(quiescor + "/x.sh"));
    // It is left open whether the folder is created before a request is refused; if it is, it must
    // be empty.
    EXPECT_TRUE(!std::filesystem::exists(scripts) || std::filesystem::is_empty(scripts));
}

// A handle the daemon cannot read from: a new script leaves nothing behind, a replaced one stays whole.
TEST_F(ScriptsTest, AFailedCopyLeavesNoPartialScript)
{
    const std::string source = work.path() + "/unreadable.sh";
    std::ofstream(source) << "#!/bin/sh\necho new\n";
    // A regular file opened only for writing gets past the check of the file type and fails at the
    // first read with EBADF, which is what brings the copy itself to fail.
    const auto writeOnly = [&] { return FileDescriptor::adopt(::open(source.c_str(), O_WRONLY | O_CLOEXEC)); };
    logs.clear();
    auto error = add(writeOnly(), "new.sh");
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kPOSIXErrorDomain, static_cast<std::int64_t>(DarwinErrno::kEBADF)));
    EXPECT_TRUE(logged(LogLevel::Error, "Error copying script: "));
    EXPECT_FALSE(std::filesystem::exists(scripts + "/new.sh"));

    EXPECT_FALSE(addContent("#!/bin/sh\necho old\n", "old.sh"));
    error = add(writeOnly(), "old.sh");
    ASSERT_TRUE(error);
    // The old content must survive a failed replacement, which rules out truncating the existing
    // script and writing into it.
    EXPECT_EQ(content("old.sh"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(list().at("old.sh"), (std::array<std::int64_t, 3> { 0755, 0, 0 }));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scripts), {}), 1) << "no replacement folder left";
}

TEST_F(ScriptsTest, DeletingGoesOnPastMissingAndBadNamesAndRepliesTheFirstError)
{
    EXPECT_FALSE(addContent("#!/bin/sh\n", "a"));
    EXPECT_FALSE(addContent("#!/bin/sh\n", "b"));
    logs.clear();
    // An empty name and a missing script are not errors: the reply is nil although only "a" could
    // be deleted.
    EXPECT_FALSE(remove({ Value("a"), Value(""), Value("missing") }));
    EXPECT_TRUE(logged(LogLevel::Default, "Script \"a\" deleted"));
    EXPECT_TRUE(logged(LogLevel::Default, "Script \"missing\" does not exist"));
    EXPECT_FALSE(std::filesystem::exists(scripts + "/a"));

    // ".." would be the Quiescor folder with the preferences in it.
    storePeriod("b");
    const std::string preferences = preferenceFile();
    ASSERT_TRUE(std::filesystem::exists(preferences));
    // The valid name comes last on purpose, so its deletion shows that the two refusals before it
    // did not end the loop.
    auto error = remove({ Value(".."), Value("../com.tessaril.quiescord.plist"), Value("b") });
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kPOSIXErrorDomain, 22)) << Value(*error).description();
    EXPECT_TRUE(std::filesystem::exists(preferences));
    EXPECT_FALSE(std::filesystem::exists(scripts + "/b")) << "the names after a failure are still deleted";
}

TEST_F(ScriptsTest, RequestsNeedTheMountedHoldbayAndTheSchedulingRight)
{
    EXPECT_FALSE(addContent("#!/bin/sh\n", "kept.sh"));
    // A well-formed authorization for another right is denied, while the malformed one further
    // down is reported as an invalid reference.
    auto refused = send(DeleteScriptsAuthorizationMethod::selector, { Value(Array { Value("kept.sh") }), Value(formFor(kUninstallRight)) });
    auto error = errorOf(refused);
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kOSStatusErrorDomain, errAuthorizationDenied));
    // An external authorization form is 32 bytes long, so 31 bytes cannot be one, whatever they
    // contain.
    error = errorOf(send(AddScriptAuthorizationMethod::selector,
        { Value(FileDescriptor::adopt(::open(preferenceFile().c_str(), O_RDONLY | O_CLOEXEC))), Value("x.sh"), Value(Data(31, 1)) }));
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kOSStatusErrorDomain, errAuthorizationInvalidRef));
    EXPECT_TRUE(std::filesystem::exists(scripts + "/kept.sh"));

    unmountHoldbay();
    logs.clear();
    // Sent directly, because list() expects success. The request itself still gets a reply, and
    // the refusal is carried in its second element.
    auto listing = send(GetScriptsMethod::selector, {});
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->at(0).isNil());
    ASSERT_NE(listing->at(1).error(), nullptr);
    EXPECT_TRUE(isError(*listing->at(1).error(), kQSXPreferenceErrorDomain, 3111));
    // This carries a form for the right scheduling authorization, so the missing mount is the only
    // reason left to refuse it.
    error = addContent("#!/bin/sh\n", "new.sh");
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, 3111));
    error = remove({ Value("kept.sh") });
    ASSERT_TRUE(error);
    EXPECT_TRUE(isError(*error, kQSXPreferenceErrorDomain, 3111));
    for (const char* line : { "Error getting scripts: Holdbay not mounted", "Error adding script: Holdbay not mounted",
             "Error deleting scripts: Holdbay not mounted" })
        EXPECT_TRUE(logged(LogLevel::Error, line)) << line;
}

} // namespace
} // namespace qsx::quiescord::testing
