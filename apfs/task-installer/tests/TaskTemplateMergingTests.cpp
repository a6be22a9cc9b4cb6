// The template merge on a temporary machine: Remote Desktop's preferences as files under the root, the
// templates in a bundle of their own, Remote Desktop in an in-process workspace.
#include "apfs/task-installer/core/TaskTemplateMerging.h"

#include "platform/core/LogCapture.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/preferences/Preferences.h"
#include "platform/services/workspace/WorkspaceBackend.h"
#include "platform/services/workspace/WorkspaceHost.h"
#include "platform/testing/TestSupport.h"
#include "apfs/task-installer/core/TaskTemplateScript.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace qsx;
using namespace qsx::tasks;
namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(QSX_TASKS_RESOURCES) + "/../tests/fixtures/";
const std::string kResources = std::string(QSX_TASKS_RESOURCES) + "/Resources/";
// These are paths on the modelled machine and go through host() before a file is touched. The
// scenarios compare them as pointers, so a test has to pass these constants themselves and not an
// equal string.
const char* kPrefs = "/Users/ada/Library/Preferences/com.apple.RemoteDesktop.plist";
const char* kSandboxed = "/Users/ada/Library/Containers/com.apple.RemoteDesktop/Data/Library/Preferences/com.apple.RemoteDesktop.plist";
const char* kARDPath = "/Applications/Remote Desktop.app";

// An unreadable fixture is recorded as a failure and gives an empty Value, so the caller carries
// on and its own comparison still has something to work with.
Value readFixture(const std::string& name)
{
    auto v = readPropertyListFile(kFixtures + name);
    EXPECT_TRUE(v.ok()) << name;
    return v ? *v : Value();
}

std::string bytesOf(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells whether a file was written, not only whether it changed: the modification time is there to
// catch a rewrite with the same bytes. Two stamps of a missing file are equal, since both keep the
// default values.
struct FileStamp {
    std::string bytes;
    std::int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// Sets up one machine per test: a root folder, a current user, a workspace with Remote Desktop in
// it, a bundle for the templates and a captured log. The user, the workspace backend and the write
// fault are process-wide hooks, so TearDown resets them or the next test would inherit them.
class TaskTemplateMergingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.ok());
        // Set before the account is made, so that the password of the new user is hashed with a
        // single round and each SetUp stays quick.
        directory::Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(directory::Directory::addUser("ada", "Ada", "pw", true));
        prefs::setCurrentUserForTesting("ada");
        // The same host is kept in the member and given to the service, so a test can register or
        // launch applications after the code under test has been pointed at it.
        m_workspace = std::make_shared<workspace::WorkspaceHost>();
        workspace::setBackend(m_workspace);
        // Registered but not launched. The installers go ahead only in this state: they give up
        // when the application is missing and also when it is running.
        ASSERT_TRUE(m_workspace->registerApplication({ kARDPath, "com.apple.RemoteDesktop", "Remote Desktop" }));
        fs::create_directories(m_bundleDir.path() + "/Contents/Resources");
        useTemplates("apfs-templates.plist", "hfsplus-templates.plist");
        m_log.install();
    }
    void TearDown() override
    {
        prefs::setWriteFaultForTesting(nullptr);
        // A write that was made to fail can leave changes pending. They are dropped here so that
        // they do not turn up in a later test's preferences.
        prefs::discardUnwrittenForTesting();
        prefs::setCurrentUserForTesting(std::nullopt);
        workspace::setBackend(nullptr);
    }

    // Fixture names under tests/fixtures, or a host path; nullptr: no template file.
    void useTemplates(const char* apfs, const char* hfsPlus)
    {
        const std::string resources = m_bundleDir.path() + "/Contents/Resources/";
        for (auto [from, to] : { std::pair { apfs, "QuiescorAPFSTasks.plist" }, std::pair { hfsPlus, "QuiescorHFSPlusTasks.plist" } }) {
            // copy_file refuses an existing target, so the old file goes first. Removing a file
            // that is not there is no error, and for nullptr the removal is all that happens.
            fs::remove(resources + to);
            if (from)
                fs::copy_file(from[0] == '/' ? std::string(from) : kFixtures + from, resources + to);
        }
    }
    // The temporary stream closes the file at the end of the statement, so the text is on disk on
    // return. The folder must already exist.
    void writeTemplateText(const char* resource, const std::string& text) { std::ofstream(m_bundleDir.path() + "/Contents/Resources/" + resource) << text; }

    std::string host(const std::string& macPath) const { return m_root.host(macPath); }
    // Writes the file directly, past the preferences service, as if Remote Desktop had left it
    // there. The parent folders are made on the way. An ASSERT in here leaves only this helper, so
    // the test itself continues.
    void putPreferences(const std::string& macPath, const Value& plist, PropertyListFormat format = PropertyListFormat::Xml)
    {
        fs::create_directories(fs::path(host(macPath)).parent_path());
        auto bytes = writePropertyList(plist, format);
        ASSERT_TRUE(bytes.ok());
        std::ofstream(host(macPath), std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // `format`, when given, receives the encoding found in the file. A missing or unreadable file
    // gives an empty Value.
    Value preferencesOnDisk(const std::string& macPath, PropertyListFormat* format = nullptr) const
    {
        auto v = readPropertyListFile(host(macPath), format);
        return v ? *v : Value();
    }
    FileStamp stamp(const std::string& macPath) const
    {
        struct stat st {};
        if (::stat(host(macPath).c_str(), &st) != 0)
            return {};
        return { bytesOf(host(macPath)), st.st_mtim.tv_sec, st.st_mtim.tv_nsec };
    }

    // Each call makes a new installer, so a second run learns about the first only from what is
    // stored. Errors meant for the person are collected in m_presented.
    InstallerOutcome install(const InstallerInputs& inputs)
    {
        TaskInstaller installer(m_bundle, [this](const ErrorObject& e) { m_presented.push_back(e); });
        return installer.installTasks(inputs);
    }
    // Calls one installer directly, which gives its own success flag and message before
    // installTasks would sum them up. The inputs still tell it whether the other box is on.
    bool installOne(bool apfs, const InstallerInputs& inputs, InstallerOutcome& outcome)
    {
        TaskInstaller installer(m_bundle, [this](const ErrorObject& e) { m_presented.push_back(e); });
        return apfs ? installer.installQSXTasksForAPFS(inputs, outcome) : installer.installQSXTasksForHFSPlus(inputs, outcome);
    }

    // The starting point for most tests, with both boxes and the product password on. The three
    // credentials differ, so a mix-up between them would show in a script.
    static InstallerInputs both()
    {
        InstallerInputs in;
        in.installAPFS = in.installHFSPlus = true;
        in.useQSPassword = true;
        in.passwordForApfs = "s3cret";
        in.username = "ada";
        in.password = "pw1";
        return in;
    }

    // The order matters for the bundle: m_bundle is built from the path of m_bundleDir, so the
    // folder has to be declared before it.
    qsx::testing::MachineRoot m_root;
    qsx::testing::ScopedEnv m_home { "HOME", "/Users/ada" };
    qsx::testing::TempDir m_bundleDir;
    Bundle m_bundle { m_bundleDir.path() };
    std::shared_ptr<workspace::WorkspaceHost> m_workspace;
    std::vector<ErrorObject> m_presented;
    CaptureSink m_log;
};

// ---- golden files ----------------------------------------------------------------------------------

TEST_F(TaskTemplateMergingTest, MergesIntoThePreferencesAndASecondRunWritesNothing)
{
    // One run of the merge from an input fixture to an expected one. `format` is how the input is
    // stored, and `file` decides both where it lies and whether a restart is expected.
    struct Scenario {
        const char* name;
        const char* input;
        const char* expected;
        const char* file; // where Remote Desktop keeps them
        PropertyListFormat format;
        bool apfs, hfsPlus, useQSPassword;
        const char* message;
        const char* secondMessage;
        bool restart;
    };
    const char* bothOK = "Quiescor tasks for APFS and HFS+ were successfully installed.";
    // A restart is expected in exactly the rows that use the sandboxed file. The first three share
    // input and expected result, so place and encoding must not influence what is merged.
    const Scenario scenarios[] = {
        { "fresh, preferences domain", "prefs-fresh.plist", "expected-fresh.plist", kPrefs, PropertyListFormat::Xml, true, true, true, bothOK, nullptr, false },
        { "fresh, sandboxed XML", "prefs-fresh.plist", "expected-fresh.plist", kSandboxed, PropertyListFormat::Xml, true, true, true, bothOK, nullptr, true },
        { "fresh, sandboxed binary", "prefs-fresh.plist", "expected-fresh.plist", kSandboxed, PropertyListFormat::Binary, true, true, true, bothOK, nullptr, true },
        { "sandboxed without a list", "prefs-no-object-list.plist", "expected-no-object-list.plist", kSandboxed, PropertyListFormat::Binary, true, true, true, bothOK,
            nullptr, true },
        { "APFS group already there, no password", "prefs-apfs-group.plist", "expected-apfs-group.plist", kPrefs, PropertyListFormat::Binary, true, false, false,
            "Quiescor tasks for APFS were successfully installed.", nullptr, false },
        { "older HFS+ installation", "prefs-old-installation.plist", "expected-old-installation.plist", kPrefs, PropertyListFormat::Xml, false, true, false,
            "Quiescor tasks for HFS+ were successfully installed.", nullptr, false },
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // Without this the file of the previous scenario, perhaps in the other place, would still
        // be found.
        fs::remove_all(host("/Users/ada/Library"));
        putPreferences(s.file, readFixture(s.input), s.format);
        InstallerInputs inputs = both();
        inputs.installAPFS = s.apfs;
        inputs.installHFSPlus = s.hfsPlus;
        inputs.useQSPassword = s.useQSPassword;

        const InstallerOutcome first = install(inputs);
        EXPECT_EQ(first.installMessage, std::optional<std::string>(s.message));
        EXPECT_EQ(first.secondInstallMessage, s.secondMessage ? std::optional<std::string>(s.secondMessage) : std::nullopt);
        EXPECT_EQ(first.restartRequired, s.restart);
        PropertyListFormat format = PropertyListFormat::Xml;
        const Value written = preferencesOnDisk(s.file, &format);
        const Value expected = readFixture(s.expected);
        // The whole tree is compared, so keys and tasks that the merge has no business with are
        // covered as well.
        EXPECT_TRUE(written.identical(expected)) << written.description() << "\nexpected\n" << expected.description();
        // The encoding is checked for the sandboxed file only, where a binary file has to stay
        // binary. For the preferences domain the row's format describes just the input.
        if (s.file == kSandboxed) {
            EXPECT_EQ(format, s.format);
        }
        // The merge writes to the place where it found the preferences and must not create the
        // other file.
        EXPECT_FALSE(fs::exists(host(s.file == kPrefs ? kSandboxed : kPrefs)));

        // Taken after the first run, so the second has everything in place already. It must report
        // the same success without touching the file.
        const FileStamp before = stamp(s.file);
        const InstallerOutcome second = install(inputs);
        EXPECT_EQ(second.installMessage, first.installMessage);
        EXPECT_TRUE(stamp(s.file) == before) << "the second run wrote the preferences";
    }
    EXPECT_TRUE(m_presented.empty());
}

TEST_F(TaskTemplateMergingTest, OlderScheduleTaskKeepsItsScriptWhenItsCredentialsCannotBeRead)
{
    const std::string add = "0AA15017-80BF-415C-9DE4-CBC10EF27CBB";
    // A saved schedule task gets the template's new script but keeps the user and password found
    // in its old one. When those cannot be read, the old script stays, since a new one would have
    // no credentials to carry.
    struct Case {
        const char* name;
        std::string savedScript;
        std::optional<std::string> refreshed; // nullopt: kept as it was
    };
    // The two tails differ only in the last argument, "Old" against "S". That shows whether the
    // script came from the template, while "olduser" shows that the user came from the saved task.
    const std::string tail = " sudo -E /usr/local/bin/quiescor -u \"olduser\" -p addSchedule \"Old\"";
    const std::string newTail = " sudo -E /usr/local/bin/quiescor -u \"olduser\" -p addSchedule \"S\"";
    // 32 characters is the longest password the scan reads, so 33 keeps the old script. In the
    // escaped row a\"b\$c is read as a"b$c and escaped again on the way back, which gives the same
    // text. The fourth row has just the tool's path before -u, where the scan wants three words.
    const Case cases[] = {
        { "32 characters", "QSXPSWD=\"" + std::string(32, 'p') + "\"" + tail, "QSXPSWD=\"" + std::string(32, 'p') + "\"" + newTail },
        { "33 characters", "QSXPSWD=\"" + std::string(33, 'p') + "\"" + tail, std::nullopt },
        { "escaped quote and dollar", "QSXPSWD=\"a\\\"b\\$c\"" + tail, "QSXPSWD=\"a\\\"b\\$c\"" + newTail },
        { "two words in between", "QSXPSWD=\"pw\" /usr/local/bin/quiescor -u \"olduser\" -p addSchedule", std::nullopt },
        { "no script", "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(host("/Users/ada/Library"));
        Value prefs = readFixture("prefs-old-installation.plist");
        // The schedule task is the third in the fixture. The merge updates it in place, so the
        // same index is read again afterwards.
        Value& task = (*prefs.dictionary())["SavedTasks"].array()->at(2);
        (*(*task.dictionary())["descriptor"].dictionary())["script"] = Value(c.savedScript);
        putPreferences(kPrefs, prefs);
        // The count of errors below is exact, so messages from the previous case must not be in
        // it.
        m_log.clear();

        InstallerInputs inputs = both();
        inputs.installAPFS = false;
        // Unreadable credentials are no failure of the installation: the message is the same in
        // each case, and only the log tells the difference.
        EXPECT_EQ(install(inputs).installMessage, "Quiescor tasks for HFS+ were successfully installed.");
        const Value saved = preferencesOnDisk(kPrefs).find("SavedTasks")->array()->at(2);
        // The name is renewed even where the script is kept.
        EXPECT_EQ(*saved.find("name"), Value("Quiescor (HFS+): Add schedule"));
        EXPECT_EQ(*saved.find("descriptor")->find("script"), Value(c.refreshed.value_or(c.savedScript)));
        const auto failed = m_log.messages({ .subsystem = "com.tessaril.QuiescorTasks", .category = "QuiescorTasks", .level = LogLevel::Error, .text = "addSchedule failed when obtaining user and password" });
        EXPECT_EQ(failed.size(), c.refreshed ? 0u : 1u);
    }
}

// ---- the APFS edits without a product password -----------------------------------------------------

TEST_F(TaskTemplateMergingTest, APFSTemplatesWithoutPasswordAreEditedByTheirUuid)
{
    // What a template's descriptor holds before and after the edit. Each uuid appears with
    // userSelect 0 and 1, because the edit of the user depends on that value.
    struct Case {
        const char* uuid;
        std::int64_t userSelect;
        const char* script;
        std::int64_t newUserSelect;
        const char* newUser;
    };
    // Contains both parts an edit may take away: the password assignment with the space after it,
    // and the closing " --env".
    const char* script = "QSXPSWD=\"_password_\" /usr/local/bin/quiescor x --env";
    // The first uuid is left as it is. The next two lose the assignment but keep --env, and the
    // fourth loses both yet keeps its user. The last stands for a template without special
    // treatment: both parts go, and userSelect 0 with "nobody" becomes 1 with "root". Where
    // userSelect was already 1, the user stays "nobody".
    const Case cases[] = {
        { "CF694141-8FB7-4036-A47D-E74E7BE87702", 0, script, 0, "nobody" },
        { "CF694141-8FB7-4036-A47D-E74E7BE87702", 1, script, 1, "nobody" },
        { "A4CB7F5E-6E97-4C4E-9FA9-22152E1E0754", 0, "/usr/local/bin/quiescor x --env", 1, "root" },
        { "A4CB7F5E-6E97-4C4E-9FA9-22152E1E0754", 1, "/usr/local/bin/quiescor x --env", 1, "nobody" },
        { "E81A61AE-2812-4260-80DE-A19785828951", 0, "/usr/local/bin/quiescor x --env", 1, "root" },
        { "E81A61AE-2812-4260-80DE-A19785828951", 1, "/usr/local/bin/quiescor x --env", 1, "nobody" },
        { "21EED008-E05A-4C97-BFC1-C438A2BD8CFA", 0, "/usr/local/bin/quiescor x", 0, "nobody" },
        { "21EED008-E05A-4C97-BFC1-C438A2BD8CFA", 1, "/usr/local/bin/quiescor x", 1, "nobody" },
        { "99999999-0000-4000-8000-000000000009", 0, "/usr/local/bin/quiescor x", 1, "root" },
        { "99999999-0000-4000-8000-000000000009", 1, "/usr/local/bin/quiescor x", 1, "nobody" },
    };
    Array templates;
    for (const Case& c : cases) {
        // The name joins uuid and userSelect, since two templates share each uuid and the trace
        // below has to tell them apart.
        templates.push_back(Value(Dictionary { { "name", Value(std::string(c.uuid) + std::to_string(c.userSelect)) }, { "uuid", Value(c.uuid) },
            { "descriptor", Value(Dictionary { { "script", Value(script) }, { "userSelect", Value(c.userSelect) }, { "user", Value("nobody") } }) } }));
    }
    auto bytes = writePropertyList(Value(templates), PropertyListFormat::Xml);
    ASSERT_TRUE(bytes.ok());
    writeTemplateText("QuiescorAPFSTasks.plist", std::string(bytes->begin(), bytes->end()));
    putPreferences(kPrefs, Value(Dictionary { { "SavedTasks", Value(Array {}) } }));

    // Starts from empty inputs and not from both(), so the product password is off. A password is
    // given all the same, to show that the check box decides and not the text.
    InstallerInputs inputs;
    inputs.installAPFS = true;
    inputs.passwordForApfs = "unused because the box is off";
    EXPECT_EQ(install(inputs).installMessage, "Quiescor tasks for APFS were successfully installed.");
    // Copied and not bound to a reference: the Value returned by preferencesOnDisk() is gone at
    // the end of this statement.
    const Array saved = *preferencesOnDisk(kPrefs).find("SavedTasks")->array();
    // Results and cases are matched by position. This keeps the index in range and relies on new
    // tasks being added in the order of the templates.
    ASSERT_EQ(saved.size(), std::size(cases));
    for (std::size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(*saved[i].find("name")->string());
        const Value* d = saved[i].find("descriptor");
        EXPECT_EQ(*d->find("script"), Value(cases[i].script));
        EXPECT_TRUE(d->find("userSelect")->identical(Value(cases[i].newUserSelect)));
        EXPECT_EQ(*d->find("user"), Value(cases[i].newUser));
    }
}

// ---- failures leave the preferences as they were ---------------------------------------------------

TEST_F(TaskTemplateMergingTest, FailuresReportTheirMessageAndLeaveThePreferencesAlone)
{
    enum class Setup { Running, NotInstalled, NoPreferences, CorruptPreferences, CorruptSandboxed, NoTemplate, CorruptTemplate, TemplateNotArray,
        DomainWriteFails, SandboxedWriteFails };
    // `apfs` picks the installer that is called. `otherBoxOn` changes only the wording: with both
    // boxes on, a message names APFS and HFS+ even though one installer ran.
    struct Case {
        const char* name;
        Setup setup;
        bool apfs;
        bool otherBoxOn;
        const char* message; // nullptr: none
        const char* logged;  // nullptr: nothing to look for
        bool presented = false;
    };
    // There is a message when Remote Desktop is missing or its preferences cannot be read. A
    // running Remote Desktop, a bad template and a failed write just return false. Of these, only
    // the failed write of the sandboxed file is also presented to the person.
    const Case cases[] = {
        { "running", Setup::Running, true, true, nullptr, nullptr },
        { "not installed, APFS", Setup::NotInstalled, true, false, "Quiescor tasks for APFS were not installed since Apple Remote Desktop is not installed.", nullptr },
        { "not installed, HFS+", Setup::NotInstalled, false, false, "Quiescor tasks for HFS+ were not installed since Apple Remote Desktop is not installed.", nullptr },
        { "not installed, both", Setup::NotInstalled, false, true, "Quiescor tasks for APFS and HFS+ were not installed since Apple Remote Desktop is not installed.", nullptr },
        { "no preferences, APFS", Setup::NoPreferences, true, false, "Quiescor tasks for APFS were not installed. Run ARD and try installing Quiescor tasks again.",
            "Could not read the ARD pref" },
        { "no preferences, HFS+", Setup::NoPreferences, false, false, "Quiescor tasks for HFS+ were not installed. Run ARD and try installing Quiescor tasks again.",
            "Could not read the ARD pref" },
        { "corrupt preferences, both", Setup::CorruptPreferences, true, true,
            "Quiescor tasks for APFS and HFS+ were not installed. Run ARD and try installing Quiescor tasks again.",
            "Error while converting Preferences data to dictionary : (3840) " },
        { "corrupt sandboxed file", Setup::CorruptSandboxed, false, false, "Quiescor tasks for HFS+ were not installed. Run ARD and try installing Quiescor tasks again.",
            "Error while converting Preferences data to dictionary : (3840) " },
        { "no template", Setup::NoTemplate, true, false, nullptr, nullptr },
        { "corrupt APFS template", Setup::CorruptTemplate, true, false, nullptr, "Error while reading APFS tasks : (3840) " },
        { "corrupt HFS+ template", Setup::CorruptTemplate, false, false, nullptr, "Error while reading HFS+ tasks : (3840) " },
        { "template not an array", Setup::TemplateNotArray, false, false, nullptr, "Error while reading HFS+ tasks : (3840) " },
        { "domain write fails", Setup::DomainWriteFails, true, false, nullptr, nullptr },
        { "sandboxed write fails", Setup::SandboxedWriteFails, false, false, nullptr, nullptr, true },
    };
    // Breaks off with its elements still open, so it cannot be parsed. It serves for preferences
    // and templates alike.
    const std::string corrupt = "<?xml version=\"1.0\"?><plist><dict><key>SavedTasks</key>";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(host("/Users/ada/Library"));
        useTemplates("apfs-templates.plist", "hfsplus-templates.plist");
        // A new host for each case, because an application registered or launched in an earlier
        // one would still be there.
        m_workspace = std::make_shared<workspace::WorkspaceHost>();
        workspace::setBackend(m_workspace);
        if (c.setup != Setup::NotInstalled) {
            ASSERT_TRUE(m_workspace->registerApplication({ kARDPath, "com.apple.RemoteDesktop", "Remote Desktop" }));
        }
        if (c.setup == Setup::Running) {
            ASSERT_TRUE(m_workspace->launchApplication(kARDPath).ok());
        }
        const std::string file = c.setup == Setup::CorruptSandboxed || c.setup == Setup::SandboxedWriteFails ? kSandboxed : kPrefs;
        // The corrupt cases start from a good file too: this call makes the folder, and the stream
        // below then replaces the content.
        if (c.setup != Setup::NoPreferences)
            putPreferences(file, readFixture("prefs-fresh.plist"));
        if (c.setup == Setup::CorruptPreferences || c.setup == Setup::CorruptSandboxed)
            std::ofstream(host(file)) << corrupt;
        if (c.setup == Setup::NoTemplate)
            useTemplates(nullptr, nullptr);
        if (c.setup == Setup::CorruptTemplate)
            writeTemplateText(c.apfs ? "QuiescorAPFSTasks.plist" : "QuiescorHFSPlusTasks.plist", corrupt);
        // Well-formed, but a dictionary at the top. It gets past the parser and must still be
        // turned down, with the same log text as a corrupt template.
        if (c.setup == Setup::TemplateNotArray)
            writeTemplateText("QuiescorHFSPlusTasks.plist", "<?xml version=\"1.0\"?><plist><dict/></plist>");
        // Makes writes through the preferences service fail. The sandboxed file needs another way,
        // the file size limit further down.
        if (c.setup == Setup::DomainWriteFails)
            prefs::setWriteFaultForTesting([](const std::string&) { return ErrorObject { kPOSIXErrorDomain, 28, {} }; });
        // Taken once the case is fully set up, so a corrupt file has to stay corrupt in exactly
        // the same way. Without preferences it is the empty stamp.
        const FileStamp before = stamp(file);
        m_log.clear();
        m_presented.clear();

        // The box of the installer under test stays on, as both() set it. The conditional picks
        // the other one: for an APFS case that is installHFSPlus.
        InstallerInputs inputs = both();
        (c.apfs ? inputs.installHFSPlus : inputs.installAPFS) = c.otherBoxOn;
        InstallerOutcome outcome;
        bool ok = true;
        // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
        // ignored, the write returns an error instead, and that is what the installer has to
        // handle.
        if (c.setup == Setup::SandboxedWriteFails) {
            // Any file this process writes beyond one byte now fails, as on a full disk.
            const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit previous {};
            ::getrlimit(RLIMIT_FSIZE, &previous);
            rlimit tiny = previous;
            // Only the soft limit is lowered. The hard limit stays, so the process may raise the
            // soft one again without privileges.
            tiny.rlim_cur = 1;
            ::setrlimit(RLIMIT_FSIZE, &tiny);
            // The limit applies to the whole process, so just this call runs under it. Test output
            // or a log going to a file would fail as well.
            ok = installOne(c.apfs, inputs, outcome);
            ::setrlimit(RLIMIT_FSIZE, &previous);
            // Put back after the limit, so that at no time a small limit meets the default action
            // of the signal.
            std::signal(SIGXFSZ, previousHandler);
        } else {
            ok = installOne(c.apfs, inputs, outcome);
        }
        // The fault is lifted and the pending changes dropped before anything is read, so the
        // checks see what is really on disk and the next case starts without leftovers.
        prefs::setWriteFaultForTesting(nullptr);
        prefs::discardUnwrittenForTesting();

        EXPECT_FALSE(ok);
        EXPECT_EQ(outcome.installMessage, c.message ? std::optional<std::string>(c.message) : std::nullopt);
        if (c.logged) {
            // Waits up to five seconds for the message instead of expecting it to be there on
            // return.
            EXPECT_TRUE(m_log.waitFor({ .subsystem = "com.tessaril.QuiescorTasks", .category = "QuiescorTasks", .level = LogLevel::Error, .text = c.logged }, std::chrono::seconds(5)))
                << c.logged;
        }
        EXPECT_EQ(m_presented.size(), c.presented ? 1u : 0u);
        EXPECT_TRUE(stamp(file) == before) << "the preferences were written";
        // With no preferences to begin with, a failed run must not create the file.
        if (c.setup == Setup::NoPreferences) {
            EXPECT_FALSE(fs::exists(host(file)));
        } else {
            // Exactly one entry, the preferences themselves: a temporary file from a write that
            // broke off would be counted here.
            EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(host(file)).parent_path()), fs::directory_iterator()), 1)
                << "something was left beside the preferences";
        }
    }
}

// ---- the Done step's lines --------------------------------------------------------------------------

TEST_F(TaskTemplateMergingTest, InstallTasksSummarisesBothInstallers)
{
    // A box says whether an installer is asked to run, a template whether it can succeed. Together
    // they give each mix of success and failure without any other fault.
    struct Case {
        bool apfs, hfsPlus;
        bool apfsTemplate, hfsPlusTemplate; // a missing template fails its installer without a message
        const char* message;
        const char* secondMessage;
    };
    // When one of two fails, APFS always has the first line and HFS+ the second, whichever
    // succeeded. When none succeeds there is a single line naming both, also if only one box was
    // on.
    const Case cases[] = {
        { true, true, true, true, "Quiescor tasks for APFS and HFS+ were successfully installed.", nullptr },
        { true, true, false, true, "Quiescor tasks for APFS were not installed.", "Quiescor tasks for HFS+ were successfully installed." },
        { false, true, true, true, "Quiescor tasks for HFS+ were successfully installed.", nullptr },
        { true, true, true, false, "Quiescor tasks for APFS were successfully installed.", "Quiescor tasks for HFS+ were not installed." },
        { true, false, true, true, "Quiescor tasks for APFS were successfully installed.", nullptr },
        { true, true, false, false, "Quiescor tasks for APFS and HFS+ were not installed.", nullptr },
        { true, false, false, true, "Quiescor tasks for APFS and HFS+ were not installed.", nullptr },
        { false, true, true, false, "Quiescor tasks for APFS and HFS+ were not installed.", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("boxes ") + (c.apfs ? "A" : "-") + (c.hfsPlus ? "H" : "-") + " templates " + (c.apfsTemplate ? "A" : "-")
            + (c.hfsPlusTemplate ? "H" : "-"));
        // The messages do not depend on where the preferences lie, but the restart does, so each
        // case runs in both places.
        for (bool sandboxed : { false, true }) {
            fs::remove_all(host("/Users/ada/Library"));
            putPreferences(sandboxed ? kSandboxed : kPrefs, readFixture("prefs-fresh.plist"));
            useTemplates(c.apfsTemplate ? "apfs-templates.plist" : nullptr, c.hfsPlusTemplate ? "hfsplus-templates.plist" : nullptr);
            InstallerInputs inputs = both();
            inputs.installAPFS = c.apfs;
            inputs.installHFSPlus = c.hfsPlus;
            const InstallerOutcome outcome = install(inputs);
            EXPECT_EQ(outcome.installMessage, std::optional<std::string>(c.message));
            EXPECT_EQ(outcome.secondInstallMessage, c.secondMessage ? std::optional<std::string>(c.secondMessage) : std::nullopt);
            // An installer counts as successful when its box is on and its template is there. With
            // only APFS on and its template missing, the HFS+ template changes nothing, and no
            // restart is asked for.
            const bool anyOK = (c.apfs && c.apfsTemplate) || (c.hfsPlus && c.hfsPlusTemplate);
            EXPECT_EQ(outcome.restartRequired, sandboxed && anyOK);
        }
    }
}

TEST_F(TaskTemplateMergingTest, MessagesComeFromTheStringTable)
{
    // The language folder is not part of the set-up, and writeTemplateText does not create
    // folders.
    fs::create_directories(m_bundleDir.path() + "/Contents/Resources/en.lproj");
    // The English text is the key. The value is a word that appears nowhere else, so it can only
    // have come from this table in the installer's own bundle.
    auto table = writePropertyList(Value(Dictionary { { "Quiescor tasks for HFS+ were not installed since Apple Remote Desktop is not installed.", Value("translated") } }),
        PropertyListFormat::Xml);
    ASSERT_TRUE(table.ok());
    writeTemplateText("en.lproj/Localizable.strings", std::string(table->begin(), table->end()));
    // Nothing is registered in this host, so the installer stops at its check for Remote Desktop,
    // a quick way to a message that needs no preferences.
    workspace::setBackend(std::make_shared<workspace::WorkspaceHost>());
    InstallerInputs inputs = both();
    inputs.installAPFS = false;
    EXPECT_EQ(install(inputs).installMessage, "translated");
}

// ---- credentials in shell scripts --------------------------------------------------------------------

// Runs `script` with /bin/sh, "sudo -E" and the command-line tools replaced by a fake that prints the
// password it was given in QSXPSWD and then each argument on a line of its own.
std::string runWithFakeTool(const std::string& script, const std::string& folder)
{
    const std::string fake = folder + "/fake-tool";
    // printf uses its format again for each argument, so the password and every argument end up on
    // lines of their own, with no further reading by the shell.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$QSXPSWD\" \"$@\"\n";
    // The shift drops -E, and exec runs the rest with the same environment, so QSXPSWD reaches the
    // fake tool.
    std::ofstream(folder + "/sudo") << "#!/bin/sh\nshift\nexec \"$@\"\n";
    fs::permissions(fake, fs::perms::owner_all);
    fs::permissions(folder + "/sudo", fs::perms::owner_all);
    // A bare `sudo` is found through PATH, so the folder goes in front. The tool is called by its
    // full path, which PATH does not affect, so the path is replaced in the text. It lands there
    // unquoted, so the folder must have no spaces or shell characters in its name.
    std::string command = "PATH='" + folder + "':$PATH; export PATH\n" + replacingAll(script, "/usr/local/bin/quiescor", fake);
    qsx::testing::PipedChild child("/bin/sh", { "-c", command });
    std::string out;
    char buffer[4096];
    // Reads until the pipe closes and only then waits for the child, which could otherwise block
    // on a full pipe and never end.
    for (ssize_t n; (n = ::read(child.output(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(child.wait(), 0) << command;
    return out;
}

// With -n the shell parses the script without running it, so an unbalanced quote is found and
// nothing is carried out.
bool shellAccepts(const std::string& script)
{
    qsx::testing::PipedChild child("/bin/sh", { "-n", "-c", script });
    return child.wait() == 0;
}

// Each entry but the last has characters that keep a meaning inside double quotes: the quote
// itself, the backslash, the dollar sign and the backquote. The last equals a placeholder, which a
// second round of replacing would hit.
const char* const kHostilePasswords[] = { "pw\"; echo injected; \"", "$(id)", "`id`", "back\\slash\\", "a\\\"b", "$HOME", "password" };

TEST(TaskTemplateScript, HFSPlusTemplatesPassHostileCredentialsUnchanged)
{
    qsx::testing::TempDir dir;
    auto templates = readPropertyListFile(kResources + "QuiescorHFSPlusTasks.plist");
    ASSERT_TRUE(templates.ok());
    ASSERT_TRUE(templates->isArray());
    for (const char* password : kHostilePasswords) {
        for (const Value& task : *templates->array()) {
            const std::string name = *task.find("name")->string();
            SCOPED_TRACE(name + " with " + password);
            // The user name contains the placeholder for the password. If the two were replaced
            // one after the other, the password would end up inside the name.
            const std::string script = fillHFSPlusPlaceholders(*task.find("descriptor")->find("script")->string(), "password1", password);
            // Has to hold before the script is run: one that does not parse stops the test here.
            ASSERT_TRUE(shellAccepts(script)) << script;
            const std::string out = runWithFakeTool(script, dir.path());
            // For the password $(id) the output must begin with the lines $(id), -u, password1 and
            // -p. Had the shell expanded it, the first line would be the output of a command.
            EXPECT_TRUE(out.starts_with(std::string(password) + "\n-u\npassword1\n-p\n")) << out;
            const std::string id = *task.find("uuid")->string();
            // The two templates whose credentials are read back when an older installation is
            // brought up to date. Filling in and scanning must undo each other, or such an update
            // would change the password.
            if (id == "0AA15017-80BF-415C-9DE4-CBC10EF27CBB" || id == "9F946093-3F8F-4C68-9585-6EA4BC2C3258") {
                // The refresh of a schedule task reads back exactly what was put in.
                auto credentials = scanScheduleCredentials(script);
                ASSERT_TRUE(credentials.has_value()) << script;
                EXPECT_EQ(credentials->user, "password1");
                EXPECT_EQ(credentials->password, password);
            }
        }
    }
}

TEST_F(TaskTemplateMergingTest, APFSPasswordReachesTheCommandUnchanged)
{
    // The template path begins with a slash, so useTemplates takes the shipped file and not a
    // fixture. With no HFS+ template, only this one can be merged.
    useTemplates((kResources + "QuiescorAPFSTasks.plist").c_str(), nullptr);
    for (const char* password : kHostilePasswords) {
        SCOPED_TRACE(password);
        fs::remove_all(host("/Users/ada/Library"));
        putPreferences(kPrefs, Value(Dictionary { { "SavedTasks", Value(Array {}) } }));
        InstallerInputs inputs = both();
        inputs.installHFSPlus = false;
        inputs.passwordForApfs = password;
        // Goes through the whole installation and reads the scripts back from disk, so saving them
        // as a property list is covered along with the escaping.
        ASSERT_EQ(install(inputs).installMessage, "Quiescor tasks for APFS were successfully installed.");
        // Counts the scripts that were really run. Templates without the assignment are skipped,
        // so if it vanished from all of them the loop would check nothing and still pass.
        int withPassword = 0;
        const Value written = preferencesOnDisk(kPrefs);
        for (const Value& task : *written.find("SavedTasks")->array()) {
            const std::string script = *task.find("descriptor")->find("script")->string();
            ASSERT_TRUE(shellAccepts(script)) << script;
            if (script.find("QSXPSWD=") == std::string::npos)
                continue;
            ++withPassword;
            const std::string out = runWithFakeTool(script, m_bundleDir.path());
            EXPECT_TRUE(out.starts_with(std::string(password) + "\n")) << out;
            // With the product password on, --env stays and is the last argument, in contrast to
            // the templates edited without one.
            EXPECT_TRUE(out.ends_with("\n--env\n")) << out;
        }
        EXPECT_GE(withPassword, 4);
    }
}

TEST(TaskTemplateScript, PlaceholdersAreFilledInOnePass)
{
    struct Case {
        const char* script;
        const char* user;
        const char* password;
        const char* filled;
    };
    // In the first row each value contains the other's placeholder, and both must come out
    // untouched. Placeholders standing together are each found, so "adminpasswordadmin" with a and
    // b gives "aba". Other capitals or a missing last letter do not match. The last row puts a
    // backslash before each $, backquote, backslash and quote.
    const Case cases[] = {
        { "-u \"admin\" QSXPSWD=\"password\"", "password1", "admin", "-u \"password1\" QSXPSWD=\"admin\"" },
        { "adminpasswordadmin", "a", "b", "aba" },
        { "Admin PASSWORD admi passwor", "x", "y", "Admin PASSWORD admi passwor" },
        { "\"password\"", "u", "$(id)`x`\\\"", "\"\\$(id)\\`x\\`\\\\\\\"\"" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(fillHFSPlusPlaceholders(c.script, c.user, c.password), c.filled) << c.script;
}

TEST(TaskTemplateScript, ScheduleCredentialsFollowTheScanPattern)
{
    struct Case {
        const char* script;
        std::optional<ScheduleCredentials> expected;
    };
    const std::string max(32, 'x');
    const std::string over(33, 'x');
    // These strings have names because the cases keep only pointers into them, so they must live
    // as long as the table.
    const std::string maxScript = "QSXPSWD=\"" + max + "\" a b c -u \"" + max + "\"";
    const std::string overUser = "QSXPSWD=\"p\" a b c -u \"" + over + "\"";
    const std::string overPassword = "QSXPSWD=\"" + over + "\" a b c -u \"u\"";
    // A match starts at the first character, takes 1 to 32 characters in quotes, then exactly
    // three words and -u with a quoted user; what follows is ignored. Words may be parted by
    // spaces, tabs or line breaks, and -u"ada" needs no space. A backslash is dropped before \, $,
    // backquote and quote, but \n stays two characters.
    const Case cases[] = {
        { "QSXPSWD=\"pw\" sudo -E /usr/local/bin/quiescor -u \"ada\" -p status", ScheduleCredentials { "ada", "pw" } },
        { "QSXPSWD=\"pw\"\tw1  w2\nw3 -u\"ada\"", ScheduleCredentials { "ada", "pw" } },
        { maxScript.c_str(), ScheduleCredentials { max, max } },
        { overUser.c_str(), std::nullopt },
        { overPassword.c_str(), std::nullopt },
        { "QSXPSWD=\"\\\\\\$\\`\\\"\\n\" a b c -u \"u\"", ScheduleCredentials { "u", "\\$`\"\\n" } },
        { " QSXPSWD=\"pw\" a b c -u \"u\"", std::nullopt },
        { "QSXPSWD=\"\" a b c -u \"u\"", std::nullopt },
        { "QSXPSWD=\"pw\" a b -u \"u\"", std::nullopt },
        { "QSXPSWD=\"pw\" a b c d -u \"u\"", std::nullopt },
        { "QSXPSWD=\"pw\" a b c -u \"u", std::nullopt },
        { "QSXPSWD=\"pw\" a b c -u u", std::nullopt },
        { "QSXPSWD=\"pw", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto got = scanScheduleCredentials(c.script);
        // Ends the test on a mismatch, so below a result means that there is an expected value to
        // compare it with.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->user, c.expected->user);
            EXPECT_EQ(got->password, c.expected->password);
        }
    }
}

// ---- the shipped templates --------------------------------------------------------------------------

TEST(TaskTemplateResources, TemplatesKeepTheRulesTheMergeReliesOn)
{
    auto apfs = readPropertyListFile(kResources + "QuiescorAPFSTasks.plist");
    auto hfsPlus = readPropertyListFile(kResources + "QuiescorHFSPlusTasks.plist");
    ASSERT_TRUE(apfs.ok() && apfs->isArray());
    ASSERT_TRUE(hfsPlus.ok() && hfsPlus->isArray());
    // Filled from both lists, so a uuid or name may not appear in one list and again in the other,
    // where the merge could take one task for the other.
    std::set<std::string> uuids, names;
    for (const auto* list : { &*apfs, &*hfsPlus }) {
        for (const Value& task : *list->array()) {
            const std::string name = *task.find("name")->string();
            SCOPED_TRACE(name);
            EXPECT_TRUE(uuids.insert(*task.find("uuid")->string()).second) << "uuid used twice";
            EXPECT_TRUE(names.insert(name).second) << "name used twice";
            // The search runs on a lower-case copy, so the spelling of the name does not matter.
            // The cast is needed because tolower is undefined for negative characters.
            std::string lower = name;
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // An older task name would make every run rename and write again.
            EXPECT_EQ(lower.find("quiescor:"), std::string::npos);
            EXPECT_TRUE(task.find("descriptor")->find("script")->string());
            EXPECT_TRUE(task.find("descriptor")->find("userSelect")->isNumber());
        }
    }
    // The merge picks its special edits by these uuids. If a template got a new one, it would
    // still be installed but silently treated like an ordinary task.
    for (const char* special : { "CF694141-8FB7-4036-A47D-E74E7BE87702", "A4CB7F5E-6E97-4C4E-9FA9-22152E1E0754", "E81A61AE-2812-4260-80DE-A19785828951",
             "21EED008-E05A-4C97-BFC1-C438A2BD8CFA", "0AA15017-80BF-415C-9DE4-CBC10EF27CBB", "9F946093-3F8F-4C68-9585-6EA4BC2C3258" })
        EXPECT_TRUE(uuids.count(special)) << special;
    for (const Value& task : *hfsPlus->array()) {
        SCOPED_TRACE(*task.find("name")->string());
        EXPECT_TRUE(task.find("name")->string()->starts_with("Quiescor (HFS+): "));
        const std::string script = *task.find("descriptor")->find("script")->string();
        // The placeholders stand only inside double quotes, where their escaping holds.
        EXPECT_EQ(replacingAll(replacingAll(script, "\"admin\"", ""), "\"password\"", "").find("admin"), std::string::npos);
        // The quoted forms are taken out first, so whatever is left stands outside quotes or is
        // part of a longer word. fillHFSPlusPlaceholders would replace it there as well.
        EXPECT_EQ(replacingAll(replacingAll(script, "\"admin\"", ""), "\"password\"", "").find("password"), std::string::npos);
    }
    for (const Value& task : *apfs->array()) {
        SCOPED_TRACE(*task.find("name")->string());
        EXPECT_TRUE(task.find("name")->string()->starts_with("Quiescor (APFS): "));
        const std::string script = *task.find("descriptor")->find("script")->string();
        // The placeholder may occur only in this exact form, including the space at the end. That
        // is the piece taken away when no product password is used, and another spelling would
        // stay in the script.
        EXPECT_EQ(replacingAll(script, "QSXPSWD=\"_password_\" ", "").find("_password_"), std::string::npos);
    }
}

} // namespace
