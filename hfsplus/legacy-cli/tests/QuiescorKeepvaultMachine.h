/*
 * Gives the Keepvault tests a machine to run the built tool on. A case builds a QSXData record,
 * hands it to a KeepvaultMachine, calls prepare() and scripts the hdiutil answers. run() then
 * starts the tool, and calls() and stored() show which hdiutil commands it gave and what record
 * the driver holds. The rule builders make the script's entries, and the call builders make
 * argument lists to compare with calls(). prepare() points the process-wide PathMapper at the
 * machine's root, so only one machine can be in use at a time and the mapping must be reset before
 * the next.
 */
#pragma once
// The Keepvault commands' machine: the built tool against a served driver, with the hdiutil stand-in in
// the child's machine root answering by script, and the records, texts and calls the cases expect.
#include "QuiescorToolFixture.h"

#include "QSXKeepvaultTasks.h"

#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"
#include "platform/tools/common/ToolStandIn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace quiescor::testing {
namespace keepvault_commands {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using qsx::directory::Directory;

// These are Mac paths as the tool sees them; a test that touches the files itself goes through
// KeepvaultMachine::host().
inline const std::string kFolder = "/Library/Application Support/Tessaril/Quiescor/Keepvaults";
inline const std::string kGlobalImage = kFolder + "/keepvault.dmg";
inline const std::string kFrozenRefusal = "COMMAND FAILED (target is frozen)\n";
inline const std::string kNotRoot = "Insufficient privileges to run this command - run as root user\n";
inline const std::string kResized = kSucceeded + "Restart the computer before using the resized Keepvault.\n";
inline const std::string kInvalidSize = "Invalid Keepvault Size\n";
// Built from kInvalidSize at program start, so it has to stay below that definition.
inline const std::string kTooLarge
    = kInvalidSize + "The unit for the new size is MB and Keepvault size must be 120000 MB (120 GB) or less.\n";
inline const std::string kNoRoomToGrow
    = "There isn't enough free space on the boot volume to create the desired Keepvault image.\n"
      "Delete some files or make the desired Keepvault smaller.\n";
inline const std::string kResizeExample = kMissing
    + "[Example] The following is how to resize Global Keepvault to 500 MB:\n"
      "QSXPSWD=password quiescor -u username -p resizeKeepvault global 500\n";
inline const std::string kRemoveExample = kMissing
    + "[Example] The following is how to remove a single Keepvault named \"jsmith\":\n"
      "QSXPSWD=password quiescor -u username -p removeKeepvault jsmith\n";

// The bound is in whole megabytes; with no image and no volume in place the cases expect 1.
inline std::string globalBelow(std::uint64_t bound)
{
    return kInvalidSize + "The unit for the new size is MB and Keepvault size must be " + std::to_string(bound)
        + " MB or greater to contain the contents of the Global Keepvault.\n";
}
inline std::string userBelow(std::uint64_t bound, const std::string& name)
{
    return kInvalidSize + "The unit for the new size is MB and Keepvault size must be " + std::to_string(bound)
        + " MB or greater to contain the contents of the Keepvault \"" + name + "\".\n";
}

// The whole name is zeroed first, so no bytes of a longer earlier name remain and the last byte
// stays a terminator. A name that does not fit is cut without notice. An empty name with size 0
// makes the slot free.
inline void setSlot(QSXData& data, int slot, const char* name, std::uint32_t size)
{
    std::memset(data.userKeepvault[slot].name, 0, sizeof data.userKeepvault[slot].name);
    std::strncpy(data.userKeepvault[slot].name, name, sizeof data.userKeepvault[slot].name - 1);
    data.userKeepvault[slot].sizeInMB = size;
}

// Thawed, with a global Keepvault of 1000 MB and the user Keepvaults "alice" (500 MB, slot 1) and
// "bob" (800 MB, slot 3); the marker any whole-record write clears.
inline QSXData keepvaultData()
{
    QSXData data = standardData();
    data.bootHow = 2;
    data.tagUserKeepvaultWithIcon = 1;
    data.hasGlbKeepvault = 1;
    data.globalKVSize = 1000;
    data.hasLogSpace = 1;
    data.logSpaceSize = 50;
    data.sizeOfUserKV = 500;
    setSlot(data, 1, "alice", 500);
    setSlot(data, 3, "bob", 800);
    return data;
}
// Takes the record by value, so the caller's copy stays thawed.
inline QSXData frozen(QSXData data)
{
    data.bootHow = 0;
    return data;
}

// hdiutil's "resize -limits -plist" answer with the minimum in 512-byte sectors.
inline std::string limitsPlist(std::uint64_t minimumSectors)
{
    // The tool rounds the minimum up to megabytes of 1,000,000 bytes: 2048 sectors are 1,048,576
    // bytes, which makes 2 MB. If the list cannot be written the result is empty text.
    auto bytes
        = qsx::writePropertyList(qsx::Value(qsx::Dictionary { { "content-min-length", qsx::Value(minimumSectors) },
                                     { "content-max-length", qsx::Value(std::uint64_t { 1ull << 40 }) } }),
            qsx::PropertyListFormat::Xml);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

inline qsx::Value rule(std::vector<std::string> prefix, qsx::Dictionary response)
{
    qsx::Array arguments;
    for (auto& a : prefix)
        arguments.emplace_back(std::move(a));
    response["arguments"] = qsx::Value(std::move(arguments));
    return qsx::Value(std::move(response));
}
inline qsx::Value exitsWith(std::vector<std::string> prefix, int status)
{
    return rule(std::move(prefix), { { "exit", status } });
}

// Serves both as an expected call and, in full, as the prefix of a rule that concerns one volume
// only.
inline std::vector<std::string> unmountCall(const std::string& path) { return { "unmount", "-force", "-quiet", path }; }

// The tool's machine with the hdiutil stand-in at /usr/bin/hdiutil and a state folder of its own for
// the stand-in's script and records; the test's Mac paths map to the child's machine root.
class KeepvaultMachine {
public:
    // An empty root keeps the machine's own; a case passes one to put "/" on a file system it
    // controls. The administrator is added to the record because run() logs in as admin.
    explicit KeepvaultMachine(const QSXData& data, const std::string& root = {}) : m_machine(withAdministrator(data))
    {
        if (!root.empty())
            m_machine.setRoot(root);
        m_machine.setEnvironment("QSX_MACHINE_STATE", m_state.path());
    }
    // Places the stand-in and the folders a Mac has; call before anything else of the case.
    void prepare()
    {
        // A failed assertion here leaves only prepare(), not the test that called it.
        ASSERT_TRUE(m_machine.ok());
        ASSERT_TRUE(qsx::PathMapper::setRoot(m_machine.root()));
        fs::create_directories(host("/usr/bin"));
        fs::copy_file(QSX_HDIUTIL_STANDIN, host("/usr/bin/hdiutil"), fs::copy_options::overwrite_existing);
        fs::permissions(host("/usr/bin/hdiutil"), fs::perms(0755));
        fs::create_directories(host("/Library/Application Support/Tessaril/Quiescor"));
        fs::create_directories(host("/Volumes"));
        script({});
    }

    // Plain joining, so the path must begin with a slash.
    std::string host(const std::string& macPath) const { return m_machine.root() + macPath; }
    void place(const std::string& macPath, const std::string& text = "image")
    {
        fs::create_directories(fs::path(host(macPath)).parent_path());
        std::ofstream(host(macPath), std::ios::binary | std::ios::trunc) << text;
    }
    void folder(const std::string& macPath) { fs::create_directories(host(macPath)); }
    // Looks at the entry itself and not through it, so a link whose target is gone still counts as
    // existing.
    bool exists(const std::string& macPath) const { return fs::exists(fs::symlink_status(host(macPath))); }

    // Rules tried in order; whatever no rule answers exits 0. The calls are counted afresh.
    void script(std::vector<qsx::Value> rules)
    {
        qsx::Array list(rules.begin(), rules.end());
        ASSERT_TRUE(qsx::tools::setToolScript(m_state.path(), "hdiutil",
            qsx::Value(qsx::Dictionary { { "rules", qsx::Value(std::move(list)) }, { "exit", 0 } })));
        // Drops the records of earlier runs, so calls() must be read before the next script().
        // Removing a file that is not there is no error.
        fs::remove(qsx::tools::toolRecordsPath(m_state.path(), "hdiutil"));
    }
    Calls calls() const
    {
        Calls out;
        // No record file means hdiutil has not run since the last script(), which is a valid empty
        // answer. A file that cannot be read fails the test instead.
        if (!fs::exists(qsx::tools::toolRecordsPath(m_state.path(), "hdiutil")))
            return out;
        auto records = qsx::tools::readToolRecords(m_state.path(), "hdiutil");
        EXPECT_TRUE(records);
        for (const auto& r : records ? *records : std::vector<qsx::tools::ToolRecord> {})
            out.push_back(r.arguments);
        return out;
    }

    // `words` after "-u admin -p" as root, or as nobody.
    Outcome run(const std::vector<std::string>& words, bool asRoot = true)
    {
        if (asRoot)
            return m_machine.run(kAsAdmin + words);
        // The copy of the program for other users is made at the first such run and kept for the
        // machine's later ones.
        if (!m_forOthers)
            m_forOthers.emplace(QSX_QUIESCOR_PROGRAM);
        EXPECT_TRUE(m_forOthers->ok());
        return m_machine.run(kAsAdmin + words, kAdminPassword, std::nullopt, kNobody, m_forOthers->path(),
            { { "LD_LIBRARY_PATH", m_forOthers->libraries() } });
    }
    QSXData stored() const { return m_machine.stored(); }

private:
    // Declared before m_machine so that the folder outlives the machine whose environment names
    // it.
    qsx::testing::TempDir m_state;
    QuiescorMachine m_machine;
    std::optional<qsx::testing::ProgramForOthers> m_forOthers;
};

class QuiescorKeepvault : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the Keepvault commands run as root and the tests run the tool as another user";
    }
    // Also runs when an assertion ends a test early, so the mapping does not leak into the next
    // test.
    void TearDown() override { qsx::PathMapper::reset(); }
};

// The cases expect owners "off" for the global image and "on" for a user's.
inline std::vector<std::string> mountCall(const std::string& owners, const std::string& image)
{
    return { "mount", "-quiet", "-owners", owners, "-kernel", "-notremovable", image };
}

} // namespace keepvault_commands
} // namespace quiescor::testing
