// The Keepvaults and mapping tabs in the settings window on the offscreen platform, against a
// recording driver and task daemon: what the sheets accept, what Apply sends and writes, and what the
// mapping tab allows and moves.
#include "FakeServices.h"
#include "ViewTestSupport.h"
#include "KeepvaultFakes.h"

#include "hfsplus/legacy-admin-app/views/KeepvaultSettings.h"
#include "hfsplus/legacy-admin-app/views/KeepvaultTab.h"
#include "hfsplus/legacy-admin-app/views/MappingTab.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <cstring>

using namespace qsx;
using namespace qsx::control;
using namespace qsx::control::test;

namespace {

// Searches every widget of the application, since sheets and alerts need not be children of the
// settings window. Hidden widgets do not count, so a null result also serves as the sign that a
// sheet has closed.
template<typename T = QWidget>
T* visible(const char* name)
{
    for (QWidget* w : QApplication::allWidgets())
        if (w->objectName() == name && w->isVisible())
            if (T* typed = qobject_cast<T*>(w))
                return typed;
    return nullptr;
}

// Presses a button by its title. The assertion on a null box ends this helper and not the calling
// test, and a missing title is recorded as a failure.
void press(QMessageBox* box, const QString& title)
{
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) {
            b->click();
            // The click may close the box, so nothing more is done with its buttons.
            return;
        }
    ADD_FAILURE() << "no button " << title.toStdString();
}

// Has no folder locations, so the user starts with nothing mapped.
Dictionary mappingRecordFor(const std::string& name, const std::string& uid, const std::string& home)
{
    return Dictionary { { "_sShortName", name }, { "_sLongName", name + " Full" },
        { "dsAttrTypeStandard:NFSHomeDirectory", home }, { "dsAttrTypeStandard:UniqueID", uid },
        { "dsAttrTypeStandard:PrimaryGroupID", "20" } };
}

// A complete settings window over a recording driver and daemon, logged in as ada. Members are
// destroyed in reverse order, so the window goes first, then the settings, then the doubles that
// both of them use.
struct KeepvaultWindow : ::testing::Test {
    KeepvaultWindow()
    {
        useAppBundle();
        // The settings ask for this through the callback below, so a test may change it later and
        // have the new value seen.
        driver->frozen = false;
        driver->stored = makeStoredData({ { "ada", true, 1 } }, { { "Macintosh HD", true, 1 }, { "Data", false, 2 } });
        std::strncpy(driver->stored.userKeepvault[0].name, "anna", sizeof driver->stored.userKeepvault[0].name);
        driver->stored.userKeepvault[0].sizeInMB = 500;
        auto ownTasks = std::make_unique<FakeRootTasks>();
        // The settings take ownership, and this pointer is kept to read the calls and set the
        // answers. It must not be used once settings is gone.
        tasks = ownTasks.get();
        auto ownSystem = std::make_unique<FakeKeepvaultSystem>();
        ownSystem->users = { account("anna", "Anna A", "501"), account("bob", "Bob B", "502") };
        ownSystem->used = { { "anna", 120 } };
        tasks->records = { mappingRecordFor("anna", "501", "/Users/anna"), mappingRecordFor("bob", "502", "/Users/bob"),
            mappingRecordFor("ada", "503", "/Users/ada") };
        // 503 is ada's id in the records above. The settings take it as the running user, whom the
        // mapping tab leaves out.
        settings = std::make_shared<KeepvaultSettings>(
            std::move(ownTasks), std::move(ownSystem), system, 503, [this] { return driver->masterIsFrozen(); });
        settings->setPlanPath("/nonexistent/plan.plist");
        window = std::make_unique<SettingsWindow>(driver, system, settings);
        // Attached before the load step, with the login last, so the stored Keepvault is in the
        // table when a test begins.
        settings->attach(*window);
        window->session().windowDidLoad();
        window->session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        window->show();
    }
    ~KeepvaultWindow() override
    {
        // Alerts and sheets may outlive their test, and the next one would then find them by its
        // application-wide search. The window is skipped because its unique_ptr deletes it.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != window.get() && (qobject_cast<QMessageBox*>(w) || qobject_cast<QDialog*>(w)))
                w->deleteLater();
        // deleteLater merely queues the deletion; this short wait lets the event loop carry it
        // out.
        QTest::qWait(1);
    }
    void showTab(const char* id)
    {
        auto* tabs = window->findChild<QTabWidget*>("tabs");
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabBar()->tabData(i).toString() == id)
                tabs->setCurrentIndex(i);
    }
    template<typename T>
    T* child(const char* name)
    {
        T* found = window->findChild<T*>(QString::fromLatin1(name));
        // An expectation, because an assertion cannot be used in a function that returns a value.
        // The null still goes back to the caller.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    RecordingSystem system;
    FakeRootTasks* tasks = nullptr;
    std::shared_ptr<KeepvaultSettings> settings;
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(KeepvaultWindow, AddSheetRefusesABadSizeAndApplyCreatesAndWrites)
{
    showTab(kTabKeepvaults);
    auto* table = child<QTableWidget>("keepvaultTableView");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 1)->text(), "anna");
    child<QPushButton>("addKeepvault")->click();
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visible<QDialog>("addKeepvaultSheet")) != nullptr; }));
    auto* candidates = sheet->findChild<QTableWidget*>("systemUsersTableView");
    ASSERT_EQ(candidates->rowCount(), 2); // bob and the global one
    EXPECT_EQ(candidates->item(0, 2)->text(), "bob");
    candidates->selectRow(0);
    auto* field = sheet->findChild<QLineEdit*>("sizeTextField");
    // A size of 0 is refused with an alert on top of the sheet, which must stay open so that the
    // user can correct it.
    field->setText("0");
    sheet->findChild<QPushButton*>("ok")->click();
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->informativeText().toStdString(), "Keepvault size must be 1 MB or greater.");
    press(openAlert(), "OK");
    EXPECT_TRUE(sheet->isVisible());
    // Index 1 selects GB, so the 1.5 entered next becomes 1500 MB and is shown as "1.50 GB".
    sheet->findChild<QComboBox*>("units")->setCurrentIndex(1);
    field->setText("1.5");
    sheet->findChild<QPushButton*>("ok")->click();
    // Waits until the sheet has gone before the table is read.
    ASSERT_TRUE(waitFor([&] { return visible<QDialog>("addKeepvaultSheet") == nullptr; }));
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, 2)->text(), "1.50 GB");
    EXPECT_TRUE(window->session().isEdited());

    child<QPushButton>("applyButton")->click();
    // anna is already stored and unchanged, so the single request is for bob.
    EXPECT_EQ(tasks->calls, (std::vector<std::string> { "create bob" }));
    ASSERT_FALSE(driver->written.empty());
    // The written block keeps anna in the first slot and puts bob in the next one.
    const QSXData& written = driver->written.back();
    EXPECT_STREQ(written.userKeepvault[0].name, "anna");
    EXPECT_STREQ(written.userKeepvault[1].name, "bob");
    EXPECT_FALSE(settings->list().isEdited());
}

TEST_F(KeepvaultWindow, ResizeAdvisesARestartAndStartsAboveTheContents)
{
    showTab(kTabKeepvaults);
    auto* table = child<QTableWidget>("keepvaultTableView");
    table->selectRow(0);
    child<QPushButton>("resizeKeepvault")->click();
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    EXPECT_EQ(openAlert()->text().toStdString(), "Restart before using the Keepvault");
    press(openAlert(), "OK");
    QDialog* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visible<QDialog>("resizeKeepvaultSheet")) != nullptr; }));
    // anna's use of 120 MB is the lowest size the sheet will take, which makes the 119 entered
    // below one too small.
    EXPECT_EQ(sheet->findChild<QTableWidget*>("resizeTableView")->item(0, 3)->text(), "120 MB");
    auto* field = sheet->findChild<QLineEdit*>("sizeTextField");
    field->setText("119");
    sheet->findChild<QPushButton*>("ok")->click();
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }));
    // After the refusal the same sheet is still open, and it accepts 800.
    press(openAlert(), "OK");
    field->setText("800");
    sheet->findChild<QPushButton*>("ok")->click();
    ASSERT_TRUE(waitFor([&] { return visible<QDialog>("resizeKeepvaultSheet") == nullptr; }));
    // The daemon reports a failure, so the image is still at its old size.
    tasks->codes = { { "anna", 1 } };
    child<QPushButton>("applyButton")->click();
    EXPECT_EQ(tasks->calls, (std::vector<std::string> { "resize anna" }));
    QDialog* results = nullptr;
    ASSERT_TRUE(waitFor([&] { return (results = visible<QDialog>("keepvaultResultsWindow")) != nullptr; }));
    EXPECT_EQ(results->findChild<QTableWidget*>("keepvaultResults")->item(0, 2)->text(), "Failed");
    // The write took place all the same, and it records 500: writing the wanted 800 would describe
    // an image that does not exist.
    EXPECT_EQ(driver->written.back().userKeepvault[0].sizeInMB, 500u);
}

TEST_F(KeepvaultWindow, MappingTabEnablesByRowAndMovesAfterTheWrite)
{
    showTab(kTabUserMapping);
    auto* table = child<QTableWidget>("userMappingTable");
    // The running user (id 503) is not listed.
    ASSERT_EQ(table->rowCount(), 2);
    table->selectRow(0);
    auto* home = child<QComboBox>("globalLocation");
    // Single entries of a combo box can be enabled through its item model, so the test looks
    // there.
    auto* model = qobject_cast<QStandardItemModel*>(home->model());
    ASSERT_NE(model, nullptr);
    const int keepvaultItem = home->findData("User Keepvault");
    EXPECT_TRUE(model->item(keepvaultItem)->isEnabled()); // anna has one
    // The same menu serves every row, so its entries have to be judged anew when the selection
    // changes.
    table->selectRow(1);
    EXPECT_FALSE(model->item(keepvaultItem)->isEnabled()); // bob has none
    auto* documents = child<QCheckBox>("_bDocuments");
    // The folder boxes open up for a partly mapped home, and bob's is not.
    EXPECT_FALSE(documents->isEnabled());

    table->selectRow(0);
    home->setCurrentIndex(home->findData("partiallyMapped"));
    // Setting the index in code does not emit activated, the signal for a choice made by the user,
    // so it is emitted by hand.
    emit home->activated(home->currentIndex());
    EXPECT_TRUE(documents->isEnabled());
    auto* documentsMenu = child<QComboBox>("_iDocumentsLocation");
    // Two steps guard a folder's menu: the home must be partly mapped and the folder's own box
    // must be ticked.
    EXPECT_FALSE(documentsMenu->isEnabled());
    documents->click();
    EXPECT_TRUE(documentsMenu->isEnabled());
    // The volumes are named as the test machine's disk arbitration names them: take the last.
    documentsMenu->setCurrentIndex(documentsMenu->count() - 1);
    const std::string volume = documentsMenu->currentData().toString().toStdString();
    // Searching backwards from position 0 can match nowhere but at the start, so this checks the
    // prefix.
    ASSERT_EQ(volume.rfind("/Volumes/", 0), 0u);
    emit documentsMenu->activated(documentsMenu->currentIndex());
    EXPECT_TRUE(window->session().isEdited());

    tasks->mapResults = { { "anna", 10002 } };
    // Forgets the requests made while the window loaded, so that the log holds just those of
    // Apply.
    tasks->calls.clear();
    child<QPushButton>("applyButton")->click();
    // The mappings are read again after the move, so the tab can show what really happened.
    EXPECT_EQ(tasks->calls, (std::vector<std::string> { "map anna", "get" }));
    // Reading the mappings adds nothing to sent, so its last entry is still anna's request.
    const Value* move = find(tasks->sent.back(), "_iDocumentsLocation");
    ASSERT_TRUE(move && move->dictionary());
    // The menu holds the bare volume; the user and folder names are appended to it, giving for
    // example /Volumes/Data/anna/Documents.
    EXPECT_EQ(stringOf(*move->dictionary(), "destination"), volume + "/anna/Documents");
    QDialog* results = nullptr;
    ASSERT_TRUE(waitFor([&] { return (results = visible<QDialog>("userMappingResults")) != nullptr; }));
    // The 10002 returned for anna is what appears here as "Destination Exists".
    EXPECT_EQ(results->findChild<QTableWidget*>("usersWhoWereMapped")->item(0, 2)->text(), "Destination Exists");
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform when the application object is built, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Tests close windows again and again, and closing the last one must not end the event loop
    // for those that follow.
    application.setQuitOnLastWindowClosed(false);
    // Installed once the application exists and before the tests run; without it the run ends with
    // code 2.
    qsx::dispatch::QtMainQueueDriver driver;
    if (!driver.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// After a login the Keepvaults the stored block asks for at first run are put in the list for Apply
// (with the advice to apply), or, when none is missing, the block is written back without asking.
TEST_F(KeepvaultWindow, ALoginAddsTheFirstRunKeepvaults)
{
    struct Case {
        const char* name;
        bool userFlag;
        bool bobHasOne;
        std::size_t rows;
        bool advised;
        std::size_t writes;
    };
    // anna is stored in every case, so the first gives two rows with bob proposed, the second has
    // two rows already, and the third stays at one.
    const Case cases[] = {
        { "bob's is missing", true, false, 2, true, 0 },
        { "every user has one", true, true, 2, false, 1 },
        { "nothing asked for", false, false, 1, false, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver->stored.createUserKVOnFirstRun = c.userFlag ? 1 : 0;
        driver->stored.sizeOfUserKV = 50;
        // The driver's block is shared by the cases, so bob's slot is emptied before it is filled
        // again where a case asks for it.
        std::memset(&driver->stored.userKeepvault[1], 0, sizeof driver->stored.userKeepvault[1]);
        if (c.bobHasOne) {
            std::strncpy(driver->stored.userKeepvault[1].name, "bob", sizeof driver->stored.userKeepvault[1].name);
            driver->stored.userKeepvault[1].sizeInMB = 50;
        }
        // Starts on another tab, so that a move to the Keepvaults tab can be noticed.
        showTab(kTabBootOptions);
        // Makes the session read the changed block. Writes are cleared after it, so the count
        // below covers just the first-run step.
        window->session().loadData();
        driver->written.clear();
        window->session().createInitialKeepvaults();

        auto* tabs = child<QTabWidget>("tabs");
        // The flag alone decides the move: the tab changes even when each user has a Keepvault and
        // nothing is added.
        EXPECT_EQ(tabs->tabBar()->tabData(tabs->currentIndex()).toString().toStdString(),
            c.userFlag ? kTabKeepvaults : kTabBootOptions);
        EXPECT_EQ(child<QTableWidget>("keepvaultTableView")->rowCount(), static_cast<int>(c.rows));
        QMessageBox* alert = openAlert();
        // Waits just where an alert is due. In the other cases the single look above has to do,
        // since waiting would last until the time limit.
        if (c.advised)
            waitFor([&] { return (alert = openAlert()) != nullptr; });
        EXPECT_EQ(alert && alert->text() == "Adding Initial Keepvault", c.advised);
        if (alert)
            press(alert, "OK");
        // No write happens while a proposal waits for Apply. With nothing missing, the single
        // write stores the block straight away.
        EXPECT_EQ(driver->written.size(), c.writes);
        // Entries added at first run count as edits, which is what lets Apply act on them.
        EXPECT_EQ(settings->list().isEdited(), c.advised);
        if (c.advised) {
            child<QPushButton>("applyButton")->click();
            EXPECT_EQ(tasks->calls, (std::vector<std::string> { "create bob" }));
            ASSERT_FALSE(driver->written.empty());
            EXPECT_STREQ(driver->written.back().userKeepvault[1].name, "bob");
            // The flag is cleared in the same write that records bob, so the next login does not
            // propose him again.
            EXPECT_EQ(driver->written.back().createUserKVOnFirstRun, 0);
            // The log is shared by the cases and starts empty for the next one.
            tasks->calls.clear();
            QMessageBox* saved = nullptr;
            // Closes the alert that may follow Apply, so the next case does not take it for its
            // own.
            if (waitFor([&] { return (saved = openAlert()) != nullptr; }))
                press(saved, "OK");
        }
    }
}
