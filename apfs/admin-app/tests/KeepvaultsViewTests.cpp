// The Keepvaults page, its add sheet and its results sheet on the offscreen platform: what a person
// sees and clicks, with a scripted quiescord, authd with a scripted console agent, and the local users
// of a fixture directory behind the page.
#include "FakeServices.h"

#include "apfs/admin-app/tests/OffscreenMain.h"
#include "apfs/admin-app/views/KeepvaultAddSheet.h"
#include "apfs/admin-app/views/KeepvaultResultsSheet.h"
#include "apfs/admin-app/views/KeepvaultsView.h"
#include "platform/services/directory/Directory.h"

#include <QAbstractItemModel>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

namespace qsx::app {
namespace {

using namespace daemonproto;
using test::waitFor;

// Sets up a whole machine for the page: users in a directory under a test root, an authorization
// host with a scripted agent, and a scripted daemon. showPage() then opens the view, and the test
// works it through its widgets.
class KeepvaultsViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(machineRoot.ok());
        ASSERT_TRUE(runDir.ok());
        // One hash round keeps the creation of the three accounts quick; the passwords play no
        // part in these tests.
        directory::Directory::setHashIterationsForTesting(1);
        for (const char* name : { "alice", "bob", "carol" })
            ASSERT_TRUE(directory::Directory::addUser(name, std::string(name) + " Example", "pw", false).ok());

        authHost = std::make_shared<authorization::AuthorizationHost>(authorization::testing::makeTestAccounts());
        // The page runs as this administrator's process; the agent answers its prompts with ada's
        // credentials.
        authorization::setBackend(authHost->connect({ authorization::testing::kAdminUid, ::getpid(), std::nullopt }));
        agent = std::make_shared<authorization::ScriptedAgent>();
        agent->setFallback(authorization::AgentAnswer::credentials("ada", "ada-pw"));
        authHost->setAgent(agent);
        // A second connection with uid 0 and another process id, used only to define the right.
        // The page itself does not get root's standing.
        auto root = authHost->connect({ 0, ::getpid() + 1000, std::nullopt });
        authorization::Handle handle = 0;
        ASSERT_EQ(root->create({}, {}, kAuthorizationFlagDefaults, &handle), errAuthorizationSuccess);
        // The right asks for a user in the admin group and is not shared, so it has to be obtained
        // through the agent, whose requests the test counts.
        ASSERT_EQ(root->rightSet(handle, kKeepvaultsRightName,
                      Value(Dictionary { { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(false) },
                          { "timeout", Value(300) } })),
            errAuthorizationSuccess);
        root->free(handle, kAuthorizationFlagDefaults);

        quiescord = std::make_unique<FakeXpcService>(kQSXDaemonMachServiceName, QSXDaemonConnectionProtocol::interface(),
            kXpcConnectionPrivileged);
        context.prompter = &prompter;
        context.system = &system;
    }

    // Taken down from the user of the services to the services: the view first, then the daemon,
    // and the authorization backend before the host behind it.
    void TearDown() override
    {
        view.reset();
        quiescord.reset();
        authorization::setBackend(nullptr);
        authHost.reset();
    }

    // Opens the page with the given entries and returns when they have been read. The reply is
    // scripted first because viewWillAppear() starts the load; until then the add button must be
    // off.
    void showPage(const Array& entries)
    {
        quiescord->reply<GetKeepvaultsMethod>(OptArray(entries), Err {});
        view = std::make_unique<KeepvaultsView>(context, nullptr);
        view->resize(560, 440);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        table = child<QTableView>(view.get(), "keepvaultTable");
        ASSERT_TRUE(table);
        EXPECT_FALSE(child<QPushButton>(view.get(), "addKeepvault")->isEnabled()) << "before the list has loaded";
        view->viewWillAppear();
        ASSERT_TRUE(waitFor([&] { return child<QPushButton>(view.get(), "addKeepvault")->isEnabled(); }));
    }

    // Reads the displayed text of one column from top to bottom, in the order the person sees.
    static QStringList column(QTableView* table, int col)
    {
        QStringList out;
        for (int r = 0; r < table->model()->rowCount(); ++r)
            out << table->model()->index(r, col).data().toString();
        return out;
    }

    // Finds a widget by type and object name. A miss is reported as a failure with the name, but
    // null is still returned, so callers that go on to use the pointer depend on the widget being
    // there.
    template <typename T>
    T* child(QWidget* in, const char* name)
    {
        T* found = in->findChild<T*>(QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }

    // Looks among the top-level windows, because a sheet is a window of its own. Hidden ones are
    // passed over, and null is an ordinary result here: callers poll until the sheet appears.
    template <typename T>
    T* sheet(const char* name)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible())
                return dynamic_cast<T*>(w);
        return nullptr;
    }

    // Declared first and so destroyed last, after the members that work inside these directories.
    qsx::testing::MachineRoot machineRoot;
    qsx::testing::RunDirectory runDir;
    testing::ApplicationBundle bundle; // texts and images
    std::shared_ptr<authorization::AuthorizationHost> authHost;
    std::shared_ptr<authorization::ScriptedAgent> agent;
    std::unique_ptr<FakeXpcService> quiescord;
    testing::FakePrompter prompter;
    testing::FakeSystemActions system;
    AppContext context;
    std::unique_ptr<KeepvaultsView> view;
    // Belongs to the view and is valid only as long as the view is.
    QTableView* table = nullptr;
};

// From the + button to the results: the users without a Keepvault are offered, two are chosen, and the
// results sheet follows each request until the batch has ended; only then can it be closed.
TEST_F(KeepvaultsViewTest, AddingShowsEachKeepvaultsProgressAndClosesOnlyAtTheEnd)
{
    showPage({ Dictionary { { "Name", "bob" }, { "UUID", "U-bob" }, { "IsGlobal", false } } });
    EXPECT_EQ(column(table, 1), QStringList({ "bob" }));
    EXPECT_FALSE(child<QLabel>(view.get(), "infoView")->isVisible());
    EXPECT_FALSE(child<QPushButton>(view.get(), "removeKeepvault")->isEnabled());

    QTest::mouseClick(child<QPushButton>(view.get(), "addKeepvault"), Qt::LeftButton);
    KeepvaultAddSheet* add = nullptr;
    ASSERT_TRUE(waitFor([&] { return (add = sheet<KeepvaultAddSheet>("keepvaultAddSheet")) != nullptr; }));
    EXPECT_EQ(add->windowModality(), Qt::WindowModal);
    auto* users = child<QTableView>(add, "userTable");
    // The shared Keepvault first, then the users by full name; bob has his already.
    EXPECT_EQ(column(users, 2), QStringList({ "KEEPVAULT", "alice", "carol" }));
    EXPECT_EQ(column(users, 1), QStringList({ "Global Keepvault", "alice Example", "carol Example" }));
    auto* ok = child<QPushButton>(add, "okButton");
    EXPECT_FALSE(ok->isEnabled()) << "nothing chosen yet";
    // Each call adds a row to the selection instead of replacing it. Rows 1 and 2 are alice and
    // carol, since the shared Keepvault stands in row 0.
    users->selectionModel()->select(users->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    users->selectionModel()->select(users->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    ASSERT_TRUE(ok->isEnabled());

    // alice's Keepvault is made; carol's request stays unanswered until quiescord goes away.
    quiescord->replyOnce<CreateKeepvaultMethod>(OptString("U-alice"), Err {});
    // Takes effect after the single reply above is used up by alice, so carol's row stays at
    // "Creating…" for as long as the test needs.
    quiescord->neverReply<CreateKeepvaultMethod>();
    QTest::mouseClick(ok, Qt::LeftButton);

    KeepvaultResultsSheet* results = nullptr;
    ASSERT_TRUE(waitFor([&] { return (results = sheet<KeepvaultResultsSheet>("keepvaultResultsSheet")) != nullptr; }));
    // Turns null if the sheet is deleted on closing, so the last wait can accept either a hidden
    // or a deleted sheet without touching a dead pointer.
    QPointer<KeepvaultResultsSheet> guard(results);
    EXPECT_EQ(results->windowModality(), Qt::WindowModal);
    auto* rows = child<QTableView>(results, "resultsTable");
    auto* done = child<QPushButton>(results, "doneButton");
    EXPECT_EQ(column(rows, 1), QStringList({ "alice", "carol" }));
    ASSERT_TRUE(waitFor([&] { return column(rows, 3) == QStringList({ "Created", "Creating\u2026" }); }));
    // The spinner is a widget placed in the cell; the finished row has none and shows an image
    // instead.
    EXPECT_TRUE(rows->indexWidget(rows->model()->index(1, 2))) << "a spinner for the running row";
    EXPECT_FALSE(rows->indexWidget(rows->model()->index(0, 2)));
    EXPECT_FALSE(done->isEnabled());
    // Escape normally closes a dialog, so it must be held off just like the button while a request
    // is open.
    QTest::keyClick(results, Qt::Key_Escape);
    EXPECT_TRUE(results->isVisible()) << "the batch is still running";
    // The page already lists what was made.
    EXPECT_EQ(column(table, 1), QStringList({ "alice", "bob" }));

    // Ends the connection with carol's request still open. The request then fails instead of
    // waiting forever, and with that the batch ends.
    quiescord.reset();
    ASSERT_TRUE(waitFor([&] { return done->isEnabled(); }));
    EXPECT_EQ(column(rows, 3), QStringList({ "Created", "Failed" }));
    EXPECT_FALSE(rows->indexWidget(rows->model()->index(1, 2)));
    // Every row shows its kind and its outcome as images from the bundle.
    for (int r = 0; r < 2; ++r)
        for (int c : { 0, 2 })
            EXPECT_FALSE(rows->model()->index(r, c).data(Qt::DecorationRole).value<QIcon>().isNull()) << r << "," << c;
    // One prompt served both requests, and the failed row below led to no alert.
    EXPECT_EQ(agent->requestCount(), 1u);
    QTest::mouseClick(done, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return guard.isNull() || !guard->isVisible(); }));
    EXPECT_EQ(prompter.count(), 0u);
}

} // namespace
} // namespace qsx::app

// The tests need their own main: widgets have to run on the offscreen platform, and the main queue
// has to be served by Qt's event loop for replies to reach the page.
int main(int argc, char** argv) { return qsx::app::test::runOffscreenTests(argc, argv, qsx::app::test::MainQueue::Qt); }
