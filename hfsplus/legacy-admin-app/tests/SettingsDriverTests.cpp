// The settings window's load and write through the client library, against the freeze driver served
// from this process: what Apply stores, and later writes after the logged-in administrator changed
// their own password. (This process is root, which the driver lets write without a password: the
// wrong-password answer is held by the session's tests with a recording driver.)
#include "FakeServices.h"

#include "QSXDriverKernel.h"

#include "hfsplus/legacy-admin-app/core/SettingsSession.h"

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;
using qsx::testing::QSXDriverKernel;
using qsx::testing::ScopedEnv;

namespace {

QSXData recordWithAdministrator()
{
    QSXDataObject object;
    const QSXData fresh = QSXDriverKernel::freshData();
    std::memcpy(object.qsxdata(), &fresh, sizeof(QSXData));
    const std::string password = "secret";
    object.addUser("ada", &password);
    // Managed remotely (policy in use, not enforced): the driver keeps "policyChanged" only then.
    object.qsxdata()->policyInUse = 1;
    return *object.qsxdata();
}

struct DriverFixture : ::testing::Test {
    DriverFixture() { useAppBundle(); }

    SettingsSession& make(const std::string& user, const std::string& password)
    {
        session = std::make_unique<SettingsSession>(makeClientLibraryDriverAccess(), ui, sheet, prompter, system);
        session->windowDidLoad();
        session->setLogin(std::make_shared<Credentials>(user, password), true);
        return *session;
    }

    QSXDriverKernel kernel { recordWithAdministrator(), QSXDriverKernel::freshSchedules() };
    ScopedEnv env { "QSX_KERNEL_SOCKET", kernel.socketPath() };
    FakeSettingsUi ui;
    FakeUserSheet sheet;
    RecordingPrompter prompter;
    RecordingSystem system;
    std::unique_ptr<SettingsSession> session;
};

} // namespace

TEST_F(DriverFixture, ApplyStoresTheSettingsAndMarksThePolicyChanged)
{
    ASSERT_TRUE(kernel.ok());
    SettingsSession& s = make("ada", "secret");
    ASSERT_TRUE(s.loaded());
    ASSERT_EQ(s.users().size(), 1u);
    EXPECT_TRUE(s.managedByCloud());
    EXPECT_TRUE(s.allowLocalChanges());
    s.setSetting("hideFrozenIcon", true);
    s.setSetting("bootHow", 1u);
    s.setSetting("howManyTimes", 3u);
    s.apply();
    EXPECT_EQ(prompter.messages(), (std::vector<std::string> { "Data Saved." }));
    EXPECT_FALSE(s.isEdited());
    const QSXData stored = kernel.storedData();
    EXPECT_EQ(stored.hideFrozenIcon, 1);
    EXPECT_EQ(stored.bootHow, 1u);
    EXPECT_EQ(stored.howManyTimes, 3);
    EXPECT_EQ(stored.policyChanged, 1);
    EXPECT_EQ(stored.numberOfUsers, 1);
    bool isAdmin = false;
    EXPECT_EQ(QSXClientAuthenticate("ada", "secret", &isAdmin), 0) << "the stored password is kept";
}

TEST_F(DriverFixture, LaterWritesUseTheAdministratorsNewPassword)
{
    ASSERT_TRUE(kernel.ok());
    SettingsSession& s = make("ada", "secret");
    s.editUser(stringOf(*s.users().front().dictionary(), "uuid"));
    sheet.ok("ada", "changed", "changed");
    s.apply();
    EXPECT_EQ(prompter.messages(), (std::vector<std::string> { "Data Saved." }));
    bool isAdmin = false;
    EXPECT_EQ(QSXClientAuthenticate("ada", "changed", &isAdmin), 0);
    s.setSetting("hideThawedIcon", true);
    s.apply();
    EXPECT_EQ(prompter.messages().back(), "Data Saved.");
    EXPECT_EQ(kernel.storedData().hideThawedIcon, 1);
    EXPECT_EQ(QSXClientAuthenticate("ada", "changed", &isAdmin), 0) << "the second write kept the stored password";
}
