// "mapAllUsers" of the built tool against a served driver: its refusals, the users of each kind it
// takes, and the homes and folders it moves to the users' own Keepvaults (a volume the driver knows by
// name needs the disk world of a booted machine: the end-to-end tests map there and back).
#include "QuiescorToolFixture.h"

#include "platform/services/directory/Directory.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quiescor::testing {
namespace mapping_commands {

namespace fs = std::filesystem;
using qsx::directory::Directory;
using qsx::directory::RecordType;

const std::string kExample = kMissing
    + "[Example] The following is how to map all standard users to the partition named \"Tiger\":\n"
      "QSXPSWD=password quiescor -u username -p mapAllUsers standard Tiger\n";
const std::string kInvalidType = "Invalid user type. Use one of admin, standard, or mobile\n";
const std::string kNoPartition = "Partition does not exist\n";
const std::string kNobodyMoved = "No users could be moved.\nUsers to move must be located on boot volume.\n";

QSXData thawed()
{
    QSXData data = standardData();
    data.bootHow = 2;
    data.tagUserKeepvaultWithIcon = 1; // any whole-record write clears it
    return data;
}

class QuiescorMapping : public QuiescorTool {
protected:
    explicit QuiescorMapping(const QSXData& data = thawed()) : QuiescorTool(data, QSXDriverKernel::freshSchedules()) { }

    std::string homeOf(const std::string& name)
    {
        auto record = Directory::record(RecordType::Users, name);
        return record ? record->firstString(qsx::directory::kNFSHomeDirectory).value_or("") : "";
    }
    // A local user with a home below /Users holding a file, and the folder of a mounted Keepvault.
    void user(const std::string& name, bool admin)
    {
        Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(Directory::addUser(name, name, "pw", admin));
        fs::create_directories(host("/Users/" + name + "/Desktop"));
        std::ofstream(host("/Users/" + name + "/Desktop/note.txt")) << name;
        const auto uid = Directory::user(name);
        ASSERT_TRUE(uid);
        fs::permissions(host("/Users/" + name), fs::perms(0755));
    }
};

class QuiescorMappingFrozen : public QuiescorMapping {
protected:
    QuiescorMappingFrozen() : QuiescorMapping(standardData()) { }
};

TEST_F(QuiescorMappingFrozen, TheComputerMustBeThawed)
{
    const QSXData before = kernel().storedData();
    const Outcome run = command({ "mapAllUsers", "admin", "Tiger" });
    EXPECT_EQ(run.output, "Computer is frozen\n" + kFailed);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(sameRecord(kernel().storedData(), before));
}

TEST_F(QuiescorMapping, Refusals)
{
    struct Case {
        const char* label;
        std::vector<std::string> command;
        bool asRoot;
        std::string output;
        int status;
    };
    const Case cases[] = {
        { "no type", { "mapAllUsers" }, true, kExample, 22 },
        // The destination is still required after a wrong type.
        { "wrong type", { "mapAllUsers", "guests", "Tiger" }, true, kInvalidType + kFailed, 22 },
        { "wrong type, no destination", { "mapAllUsers", "guests" }, true, kInvalidType + kExample, 22 },
        { "type is matched exactly", { "mapAllUsers", "Admin", "Tiger" }, true, kInvalidType + kFailed, 22 },
        { "no destination", { "mapAllUsers", "admin" }, true, kExample, 22 },
        { "not root", { "mapAllUsers", "admin", "Tiger" }, false,
            "\nInsufficient privileges to run this command - run as root user\n" + kFailed, 13 },
        { "unknown partition", { "mapAllUsers", "admin", "Tiger" }, true, kNoPartition + kFailed, 2 },
        { "a path is no partition", { "mapAllUsers", "standard", "../Users" }, true, kNoPartition + kFailed, 2 },
        { "nobody of the kind", { "mapAllUsers", "standard", "userkeepvault" }, true, kNobodyMoved + kFailed, 22 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QSXData before = kernel().storedData();
        const Outcome run = c.asRoot ? command(c.command) : command(c.command, kNobody);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(sameRecord(kernel().storedData(), before)) << "mapAllUsers never writes the record";
    }
}

// Users are taken by kind: mobile (a network account's original home or node), else administrator,
// else standard. Each moves to the Keepvault named after him, his folders kept elsewhere brought along.
TEST_F(QuiescorMapping, MovesEachUserOfTheKindToHisKeepvault)
{
    user("alice", false);
    user("bob", true);
    user("carol", false);
    user("dave", false);
    ASSERT_TRUE(Directory::setAttribute(RecordType::Users, "carol", qsx::directory::kOriginalNodeName,
        qsx::Array { qsx::Value(std::string("/LDAPv3/ldap.example.com")) }));
    // alice's Documents live on another volume, linked from her home.
    fs::create_directories(host("/Volumes/Other/alice/Documents"));
    std::ofstream(host("/Volumes/Other/alice/Documents/paper.txt")) << "paper";
    fs::create_symlink("/Volumes/Other/alice/Documents", host("/Users/alice/Documents"));
    fs::create_directories(host("/Volumes/alice"));
    // dave's Keepvault already holds a home of his.
    fs::create_directories(host("/Volumes/dave/Users/dave"));

    const QSXData before = kernel().storedData();
    Outcome run = command({ "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.output,
        "Mapping user alice\n"
        "Mapping user dave\n"
        "Mapping of user dave failed: destination exists.\n"
            + kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(sameRecord(kernel().storedData(), before));

    EXPECT_EQ(homeOf("alice"), "/Volumes/alice/Users/alice");
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("/Users/alice"))));
    EXPECT_TRUE(fs::is_regular_file(host("/Volumes/alice/Users/alice/Desktop/note.txt")));
    // The folder that lived elsewhere came home first and travelled with the home: no link is left.
    EXPECT_FALSE(fs::is_symlink(host("/Volumes/alice/Users/alice/Documents")));
    EXPECT_TRUE(fs::is_regular_file(host("/Volumes/alice/Users/alice/Documents/paper.txt")));
    EXPECT_FALSE(fs::exists(host("/Volumes/Other/alice/Documents")));
    EXPECT_EQ(homeOf("dave"), "/Users/dave");
    EXPECT_TRUE(fs::is_regular_file(host("/Users/dave/Desktop/note.txt")));

    // Once there, she stays.
    run = command({ "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.output,
        "Mapping user alice\n"
        "User alice is already on /Volumes/userkeepvault.\n"
        "Mapping user dave\n"
        "Mapping of user dave failed: destination exists.\n"
            + kSucceeded);
    EXPECT_EQ(run.status, 0);

    // Administrators and mobile users without a Keepvault stay where they are.
    run = command({ "mapAllUsers", "admin", "userkeepvault" });
    EXPECT_EQ(run.output, "Mapping user bob\nUser keepvault does not exist.\n" + kSucceeded);
    EXPECT_EQ(run.status, 0);
    fs::create_directories(host("/Volumes/carol"));
    fs::permissions(host("/Volumes/carol"), fs::perms(0755));
    run = command({ "mapAllUsers", "mobile", "userkeepvault" });
    EXPECT_EQ(run.output, "Mapping user carol\n" + kSucceeded);
    EXPECT_EQ(homeOf("carol"), "/Volumes/carol/Users/carol");
    EXPECT_EQ(homeOf("bob"), "/Users/bob");
}

// A link where a Keepvault's folder should be is no mounted Keepvault: the home stays.
TEST_F(QuiescorMapping, AKeepvaultFolderThatIsALinkIsNotMounted)
{
    user("erin", false);
    fs::create_directories(host("/Users/Shared/fake"));
    fs::create_directories(host("/Volumes"));
    fs::create_symlink("/Users/Shared/fake", host("/Volumes/erin"));
    const Outcome run = command({ "mapAllUsers", "standard", "userkeepvault" });
    EXPECT_EQ(run.output, "Mapping user erin\nUser keepvault does not exist or is unmounted.\n" + kSucceeded);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(homeOf("erin"), "/Users/erin");
    EXPECT_TRUE(fs::is_empty(host("/Users/Shared/fake")));
}

} // namespace mapping_commands
} // namespace quiescor::testing
