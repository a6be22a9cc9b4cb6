// "status" of the built tool against a served driver: the text report line by line, the user-mapping
// section by who runs it, and the XML form (it parses, holds the report's keys, and a failed write is
// the exit status).
#include "QuiescorToolFixture.h"

#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/services/directory/Directory.h"
#include "platform/services/preferences/SystemConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace quiescor::testing {
namespace {

using qsx::directory::Directory;

// Fills one slot of the record in place. Slots no call names keep what freshData() left in them,
// which is how slot 0 stays without a keepvault.
void setKeepvault(QSXData& data, int slot, const char* name, std::uint32_t size)
{
    // The copy stops one byte short of the field, so a longer name is cut and the last byte keeps
    // the value the record already had.
    std::strncpy(data.userKeepvault[slot].name, name, sizeof data.userKeepvault[slot].name - 1);
    data.userKeepvault[slot].sizeInMB = size;
}

// Feeds both forms of the report: a value changed here has to follow in kReportUpToMapping and,
// for bootHow, ardInfoField and the keepvault names, in the XML test.
QSXData reportData()
{
    QSXData data = QSXDriverKernel::freshData();
    data.bootHow = 2;
    // Stored as 2, this is expected as "Info 2" in the text but as 1 in the XML form, next to a
    // separate true for ardInfoFieldStatus.
    data.ardInfoField = 2;
    data.hideFrozenIcon = 1;
    data.restartInsteadOfLogoff = 1;
    // Slot 0 was removed while the later ones stayed.
    setKeepvault(data, 1, "alice", 1500);
    // The sizes lie on both sides of the change of unit: 999 prints as "999 MB", 1000 as "1.00 GB"
    // and 1500 as "1.50 GB", while carol's 0 gives no line at all.
    setKeepvault(data, 2, "bob", 999);
    setKeepvault(data, 3, "carol", 0);
    setKeepvault(data, 4, "dave", 1000);
    data.hasGlbKeepvault = 1;
    data.globalKVSize = 1000;
    return data;
}

QSXSchedule reportSchedules()
{
    // The day mask 0x82 has bits 1 and 7 set and is expected as "Mon, Sun"; 0x08 below is bit 3,
    // "Wed". Times are minutes of the day: 8 * 60 + 5 = 485 splits into hour 8 and minute 5 and
    // prints as "8:05".
    QSXScheduleItem weekly = scheduleItem("Weekly", 0x21, true, 0x82, 8 * 60 + 5, 9 * 60, 0, "missing.sh");
    QSXScheduleItem once = scheduleItem("Once", 0x22, false, 0x08, 22 * 60, 23 * 60 + 30, 15, "loose.sh");
    once.onceOnly = 1;
    once.installUpdates = 1;
    once.takeOverMachine = 1;
    once.shutdownAfter = 1;
    // Together with the warning of 15 minutes this gives the two extra message lines that the
    // weekly item, which has neither, does not print.
    std::strcpy(once.message, "Save your work");
    return schedulesOf({ weekly, once });
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream stream(text);
    // getline drops the line end, so "a\n\nb\n" gives "a", "" and "b": blank lines count in the
    // comparison, but a newline missing at the very end goes unnoticed.
    for (std::string line; std::getline(stream, line);)
        out.push_back(line);
    return out;
}

std::string hostName()
{
    // The buffer starts as zeros and the call is told one byte less, so a cut name still ends in a
    // zero.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// The report names the computer by the name the computer keeps, not by the network host's name.
const std::string kComputerName = "Front Desk";

// The record and the schedules go through the constructor because the base builds the machine from
// them; files and accounts need the machine's root and wait for SetUp.
class StatusReport : public QuiescorTool {
protected:
    StatusReport()
        : QuiescorTool(reportData(), reportSchedules())
    {
    }
    void SetUp() override
    {
        // Has to come first: it points the PathMapper at the machine's root, so that addUser below
        // reaches the child's directory.
        QuiescorTool::SetUp();
        // Each of the next three differs from good.sh in one point: loose.sh in its mode, owned.sh
        // in its owner, .hidden.sh in its leading dot. The first two are expected with a remark;
        // the hidden file and the folder are expected to be left out of the list.
        script("good.sh", 0755);
        script("loose.sh", 0750);
        script("owned.sh", 0755, 501, 0);
        script(".hidden.sh", 0755);
        std::filesystem::create_directories(scriptPath("folder"));

        const std::string named = host(qsx::prefs::kSystemConfigurationPreferencesPath);
        std::filesystem::create_directories(std::filesystem::path(named).parent_path());
        auto naming = qsx::writePropertyList(qsx::Value(qsx::prefs::systemConfigurationNaming(kComputerName)), qsx::PropertyListFormat::Xml);
        ASSERT_TRUE(naming);
        ASSERT_TRUE(qsx::writeFileAtomically(named, std::span<const std::uint8_t>(*naming), 0644));

        Directory::setHashIterationsForTesting(1);
        ASSERT_TRUE(Directory::addUser("alice", "Alice", "pw", false));
        const std::string home = host("/Users/alice");
        std::filesystem::create_directories(home + "/Desktop");
        std::filesystem::create_directories(home + "/Library/Safari");
        std::filesystem::create_directories(host("/Volumes/Other/Users/alice/Documents"));
        // The targets are Mac paths without host(), as the child would see them. Documents leads
        // to a folder that exists under the machine's root and Music to none, yet both are
        // expected as mapped.
        std::filesystem::create_symlink("/Volumes/Other/Users/alice/Documents", home + "/Documents");
        // A link one level further down: the report is expected to have no line for it, nor for
        // Desktop, which is a real folder.
        std::filesystem::create_symlink("/Volumes/Other/Users/alice/Safari", home + "/Library/Safari/Bookmarks");
        std::filesystem::create_symlink("/Volumes/Other/Users/alice/Music", home + "/Music");
    }
};

// Everything between the headline and the part that depends on the caller; the two text tests put
// the headline before it and their own ending after it. The script list is in name order, with
// missing.sh, known only from a schedule, sorted in among the files that exist.
const std::vector<std::string> kReportUpToMapping = {
    "     BOOT THAWED",
    "     HIDE FROZEN ICON IN MENU BAR: TRUE",
    "     HIDE THAWED ICON IN MENU BAR: FALSE",
    "     RESTART INSTEAD OF LOG OUT: TRUE",
    "     DON'T BADGE FROZEN PARTITIONS: FALSE",
    "     SHOW STATUS IN APPLE REMOTE DESKTOP: TRUE",
    "        Use Information Field: Info 2",
    "",
    "     DRIVE STATUS",
    "",
    "     USER KEEPVAULT INFORMATION",
    "        No User Keepvault",
    "        Keepvault:<alice> Size:1.50 GB",
    "        Keepvault:<bob> Size:999 MB",
    "        Keepvault:<dave> Size:1.00 GB",
    "",
    "     GLOBAL KEEPVAULT INFORMATION",
    "        Size = 1.00 GB",
    "",
    "     MAINTENANCE INFORMATION",
    "        SCHEDULE 0: ENABLED (Weekly)",
    "        SCHEDULE IS SET FOR Mon, Sun FROM 8:05 TO 9:00",
    "        IN MAINTENANCE: FALSE",
    "        FREQUENCY: REPEATING",
    "        INSTALL UPDATES: FALSE",
    "        RUN SCRIPT: TRUE",
    "        SCRIPT NAME: missing.sh",
    "        TAKE OVER MACHINE: FALSE",
    "        SHUTDOWN AFTER: FALSE",
    "        SHOW MESSAGE: FALSE",
    "",
    "        SCHEDULE 1: DISABLED (Once)",
    "        SCHEDULE IS SET FOR Wed FROM 22:00 TO 23:30",
    "        IN MAINTENANCE: FALSE",
    "        FREQUENCY: ONCE ONLY",
    "        INSTALL UPDATES: TRUE",
    "        RUN SCRIPT: TRUE",
    "        SCRIPT NAME: loose.sh",
    "        TAKE OVER MACHINE: TRUE",
    "        SHUTDOWN AFTER: TRUE",
    "        SHOW MESSAGE: TRUE",
    "        SHOW MESSAGE 15 MINUTES BEFORE",
    "        MESSAGE: Save your work",
    "",
    "     SCRIPT LIST",
    "        good.sh",
    "        loose.sh (incorrect permission)",
    "        missing.sh (file not found)",
    "        owned.sh (incorrect permission)",
    "",
    "     USER MAPPING",
    "",
};

TEST_F(StatusReport, TextReportAsRootShowsEverySectionAndTheMappedFolders)
{
    // The volume table's drive is left out: no disk arbitration answers for it here.
    std::vector<std::string> expected { "****STATUS FOR: " + kComputerName + "****" };
    expected.insert(expected.end(), kReportUpToMapping.begin(), kReportUpToMapping.end());
    expected.push_back("        User \"alice\" Home Directory: /Users/alice");
    expected.push_back("             Documents  mapped");
    expected.push_back("             Music  mapped");

    Outcome r = command({ "status" });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.output), expected) << r.output;
}

// This run gives the same product login as root's, so only the system user differs: the sections
// before the mapping still print in full, and the exit status stays 0.
TEST_F(StatusReport, TextReportOfAnotherUserEndsWithThePrivilegesMessage)
{
    std::vector<std::string> expected { "****STATUS FOR: " + kComputerName + "****" };
    expected.insert(expected.end(), kReportUpToMapping.begin(), kReportUpToMapping.end());
    expected.push_back("");
    expected.push_back("Insufficient privileges to run this command - run as root user");

    Outcome r = command({ "status" }, kNobody);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.output), expected) << r.output;
}

TEST_F(StatusReport, XmlFormParsesAndHoldsTheReportsKeys)
{
    Outcome r = command({ "status", "-x" });
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_FALSE(r.output.empty());
    EXPECT_EQ(r.output.back(), '\n');
    auto parsed = qsx::readPropertyList(r.output);
    ASSERT_TRUE(parsed) << r.output;
    const qsx::Dictionary* status = parsed->dictionary();
    ASSERT_NE(status, nullptr);

    std::set<std::string> keys;
    for (const auto& [key, value] : *status)
        keys.insert(key);
    // The whole set is compared, so an added key fails the test just as a lost one does.
    EXPECT_EQ(keys, (std::set<std::string> { "Drives", "GlobalThawdata", "Keepvault", "QS_Users", "Schedules", "Thawdata", "host" }));

    EXPECT_EQ(status->at("host"), qsx::Value(kComputerName));
    const qsx::Dictionary* settings = status->at("Thawdata").dictionary();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->at("bootHow"), qsx::Value(2u));
    EXPECT_EQ(settings->at("ardInfoFieldStatus"), qsx::Value(true));
    EXPECT_EQ(settings->at("ardInfoField"), qsx::Value(1u)) << "the information field counts from 0";

    const qsx::Array* schedules = status->at("Schedules").array();
    ASSERT_NE(schedules, nullptr);
    // Fixes the count before the indexing below. The items keep the order of the stored block, and
    // the disabled one is listed too.
    ASSERT_EQ(schedules->size(), 2u);
    EXPECT_EQ((*schedules)[0].dictionary()->at(kScheduleItemNameKey), qsx::Value("Weekly"));
    EXPECT_EQ((*schedules)[1].dictionary()->at(kScheduleItemScriptNameKey), qsx::Value("loose.sh"));

    const qsx::Array* users = status->at("QS_Users").array();
    ASSERT_NE(users, nullptr);
    // Only the user that withAdministrator() put in the record; alice is an account of the machine
    // and does not belong here.
    ASSERT_EQ(users->size(), 1u);
    EXPECT_EQ((*users)[0].dictionary()->at("name"), qsx::Value(kAdmin));

    const qsx::Array* keepvaults = status->at("Keepvault").array();
    ASSERT_NE(keepvaults, nullptr);
    std::set<std::string> names;
    for (const qsx::Value& keepvault : *keepvaults)
        names.insert(*keepvault.dictionary()->at("_keepvaultName").string());
    // These three have to be present; what else the array holds is left open.
    EXPECT_TRUE(names.count("alice") && names.count("bob") && names.count("dave")) << r.output;
}

// A computer that keeps no name of its own is named by its network host's name, in both forms.
TEST_F(StatusReport, WithoutAComputerNameTheHostsNameIsShown)
{
    // Takes away the file SetUp wrote. Each test has its own fixture and so its own machine, and
    // nothing needs to be put back.
    std::filesystem::remove(host(qsx::prefs::kSystemConfigurationPreferencesPath));
    Outcome r = command({ "status" });
    EXPECT_EQ(r.status, 0);
    ASSERT_FALSE(lines(r.output).empty()) << r.output;
    EXPECT_EQ(lines(r.output).front(), "****STATUS FOR: " + hostName() + "****");
    r = command({ "status", "-x" });
    auto parsed = qsx::readPropertyList(r.output);
    ASSERT_TRUE(parsed && parsed->dictionary()) << r.output;
    EXPECT_EQ(parsed->dictionary()->at("host"), qsx::Value(hostName()));
}

TEST_F(StatusReport, XmlWriteFailureIsTheExitStatus)
{
    // /dev/full opens normally and fails writes with ENOSPC, so the tool meets the error only when
    // its output is written out. The shell execs the tool, which makes the status seen here the
    // tool's own.
    Outcome r = commandWritingTo("/dev/full", { "status", "-x" });
    EXPECT_EQ(r.status, ENOSPC);
}

} // namespace
} // namespace quiescor::testing
