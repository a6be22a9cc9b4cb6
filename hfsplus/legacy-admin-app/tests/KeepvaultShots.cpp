// The Keepvaults and mapping tabs for qsx-qsxcontrol-shots: qsxcontrol-keepvaults.png,
// qsxcontrol-keepvault-add.png, qsxcontrol-keepvault-resize.png, qsxcontrol-keepvault-results.png,
// qsxcontrol-mapping.png (a partly mapped user), qsxcontrol-mapping-home-menu.png and
// qsxcontrol-mapping-folder-menu.png (the menus open) and qsxcontrol-mapping-results.png. The window
// runs against a driver and a task daemon of this file's own.
#include "KeepvaultFakes.h"

#include "hfsplus/legacy-admin-app/views/KeepvaultSettings.h"
#include "hfsplus/legacy-admin-app/views/KeepvaultTab.h"
#include "hfsplus/legacy-admin-app/views/MappingTab.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include <QAbstractItemView>
#include "hfsplus/legacy-admin-app/tests/ShotsSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <cstdio>
#include <cstring>

namespace qsx::control {

namespace {

using namespace qsx::control::shots;

using test::FakeKeepvaultSystem;
using test::FakeRootTasks;

// Serves one fixed data block for the settings window. Any login is accepted as an administrator,
// and writes report success without being kept, so reading again after Apply gives the starting
// data.
class KeepvaultShotDriver final : public DriverAccess {
public:
    KeepvaultShotDriver()
    {
        m_data.version = 12;
        // The block is zeroed by its member initializer, so fields not set here are zero, and
        // these short names stay terminated after strncpy.
        std::strncpy(m_data.users[0].name, "ada", sizeof m_data.users[0].name);
        m_data.users[0].isAdmin = 1;
        std::memset(m_data.users[0].uuid, 1, 16);
        m_data.numberOfUsers = 1;
        const char* volumes[] = { "Macintosh HD", "Data" };
        for (int i = 0; i < 2; ++i) {
            std::strncpy(m_data.volume[i].apple_name, volumes[i], sizeof m_data.volume[i].apple_name);
            // Gives disk0s2 for the first volume and disk0s3 for Data, which matches the volume
            // handed to the mapping later.
            std::snprintf(m_data.volume[i].bsd_name, sizeof m_data.volume[i].bsd_name, "disk0s%d", i + 2);
            m_data.volume[i].isFrozen = i == 0;
            // The volumes get the fill bytes 7 and 8, distinct from each other and from the user's
            // 1.
            std::memset(m_data.volume[i].uuid, i + 7, 16);
        }
        m_data.hasGlbKeepvault = 1;
        m_data.globalKVSize = 2000;
        const char* keepvaults[] = { "anna", "bob" };
        for (int i = 0; i < 2; ++i) {
            std::strncpy(m_data.userKeepvault[i].name, keepvaults[i], sizeof m_data.userKeepvault[i].name);
            m_data.userKeepvault[i].sizeInMB = i == 0 ? 500 : 1500;
        }
    }
    std::optional<MasterServiceProperties> masterService() override { return MasterServiceProperties {}; }
    std::optional<bool> masterIsFrozen() override { return false; }
    int authenticate(const std::string&, const std::string&, bool* isAdmin) override
    {
        *isAdmin = true;
        return 0;
    }
    int readData(QSXData* data) override
    {
        *data = m_data;
        return 0;
    }
    // Returning 0 lets Apply go through to its results window.
    int writeData(const std::string&, const std::string&, const QSXDataObject&) override { return 0; }
    int isPolicyInUse(bool* flag) override
    {
        *flag = false;
        return 0;
    }
    int isPolicyEnforced(bool* flag) override
    {
        *flag = false;
        return 0;
    }

private:
    QSXData m_data {};
};

// Takes the pictures and counts the ones that fail instead of stopping, so one missing sheet does
// not cost the rest.
class KeepvaultShots {
public:
    explicit KeepvaultShots(std::string dir) : m_dir(std::move(dir)) { }
    int failures = 0;

    void save(const QPixmap& picture, const char* name)
    {
        const std::string path = m_dir + "/" + name;
        if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            ++failures;
        }
    }
    // The sheet is a window of its own, which grabbing the settings window does not include, so
    // the two are grabbed apart and put together here.
    void saveWithSheet(QWidget& window, QWidget* sheet, const char* name)
    {
        // A wait can end without the sheet having appeared, and callers pass the lookup's result
        // straight in, so null is counted as a failure.
        if (!sheet) {
            std::fprintf(stderr, "no sheet for %s\n", name);
            ++failures;
            return;
        }
        QPixmap picture = window.grab();
        const QPixmap over = sheet->grab();
        QPainter painter(&picture);
        // Dims the window first, so the sheet drawn afterwards keeps its full brightness.
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
        // Centred across and flush with the top: a 600 wide sheet on a 1000 wide window starts at
        // x 200.
        painter.drawPixmap((picture.width() - over.width()) / 2, 0, over);
        // Painting has to be finished before the pixmap is handed on to be written.
        painter.end();
        save(picture, name);
    }
    // The window with the menu's list drawn open below the menu, as it appears.
    void saveWithMenu(QWidget& window, QComboBox* menu, const char* name)
    {
        menu->showPopup();
        // The open list lives in a separate popup window, reached through the view, and would be
        // missing from a grab of the settings window.
        QWidget* popup = menu->view()->window();
        settle([popup] { return popup->isVisible(); });
        QPixmap picture = window.grab();
        QPainter painter(&picture);
        // The menu's lower left corner in the window's coordinates, which is where the popup's
        // picture goes.
        const QPoint at = menu->mapTo(&window, QPoint(0, menu->height()));
        painter.drawPixmap(at, popup->grab());
        painter.end();
        // Closed before the next picture, since an open popup would hold on to mouse and keyboard
        // input.
        menu->hidePopup();
        save(picture, name);
    }

private:
    std::string m_dir;
};

// A record without extra entries describes a user with nothing mapped; extra carries the folder
// locations of one who is partly mapped.
Dictionary userRecord(const std::string& name, const std::string& full, const std::string& uid, Dictionary extra = {})
{
    Dictionary record { { "_sShortName", name }, { "_sLongName", full },
        { "dsAttrTypeStandard:NFSHomeDirectory", "/Users/" + name }, { "dsAttrTypeStandard:UniqueID", uid },
        { "dsAttrTypeStandard:PrimaryGroupID", "20" } };
    record.merge(extra);
    return record;
}

} // namespace

// Returns the number of pictures that could not be made, so 0 means success. It runs the window
// through one continuous session: each step starts from the list, the selection and the pending
// edits left by the one before, so the steps cannot be freely reordered.
int saveKeepvaultShots(const std::string& dir)
{
    KeepvaultShots shots(dir);
    QuietSystem actions;
    auto ownTasks = std::make_unique<FakeRootTasks>();
    // Ownership moves into the settings below. This pointer stays valid while they live and is
    // used to change the daemon's answers between the steps.
    FakeRootTasks* tasks = ownTasks.get();
    tasks->records = {
        userRecord("anna", "Anna Lindqvist", "501",
            { { "_iDocumentsLocation", "/Volumes/anna/Documents" },
                { "_iMusicLocation", "/Volumes/Data/anna/Music" } }),
        userRecord("bob", "Bob Okafor", "502"),
        userRecord("cy", "Cy Marsh", "503"),
    };
    tasks->mapResults = { { "bob", 10002 } };
    tasks->codes = { { "bob", 1 } };
    auto system = std::make_unique<FakeKeepvaultSystem>();
    system->users = { test::account("anna", "Anna Lindqvist", "501"), test::account("bob", "Bob Okafor", "502"),
        test::account("cy", "Cy Marsh", "503") };
    // The contents the resize sheet shows and takes its minimum from.
    system->used = { { "anna", 310 }, { "bob", 880 } };
    // The user id passed is 0, which none of the three records has, so none is left out as the
    // running user and rows 0 to 2 are anna, bob and cy.
    auto settings = std::make_shared<KeepvaultSettings>(
        std::move(ownTasks), std::move(system), actions, 0, [] { return std::optional<bool>(false); });
    settings->setPlanPath("/nonexistent/plan.plist");
    SettingsWindow window(std::make_shared<KeepvaultShotDriver>(), actions, settings);
    // The settings are attached before the window's load step, and the login follows the load.
    settings->attach(window);
    window.session().windowDidLoad();
    window.session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
    // Set after loading, so that the menus name this volume and not the disks of the machine
    // taking the pictures.
    settings->mapping().setVolumes({ { "Data", "disk0s3" } });
    window.show();
    auto* tabs = window.findChild<QTabWidget*>("tabs");
    // Tabs are found by the identifier in their tab data, not by their title or position. Events
    // are processed afterwards so that the new page is laid out before it is grabbed.
    const auto showTab = [tabs](const char* id) {
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabBar()->tabData(i).toString() == id)
                tabs->setCurrentIndex(i);
        QCoreApplication::processEvents();
    };

    showTab(kTabKeepvaults);
    auto* table = window.findChild<QTableWidget*>("keepvaultTableView");
    // This selection is also what the resize button works on further down.
    table->selectRow(1);
    shots.save(window.grab(), "qsxcontrol-keepvaults.png");

    window.findChild<QPushButton*>("addKeepvault")->click();
    settle([] { return visible<QDialog>("addKeepvaultSheet") != nullptr; });
    if (QDialog* sheet = visible<QDialog>("addKeepvaultSheet")) {
        // A row is chosen so that the picture shows the sheet in use.
        sheet->findChild<QTableWidget*>("systemUsersTableView")->selectRow(0);
        shots.saveWithSheet(window, sheet, "qsxcontrol-keepvault-add.png");
        // Leaves the sheet without adding anything, so the list is unchanged for the steps that
        // follow.
        sheet->reject();
    }

    window.findChild<QPushButton*>("resizeKeepvault")->click();
    // The restart advice comes before the resize sheet and must be dismissed, or the wait for the
    // sheet would be in vain.
    settle([] { return visible<QMessageBox>(nullptr) != nullptr; });
    if (QMessageBox* advice = visible<QMessageBox>(nullptr))
        advice->buttons().front()->click();
    settle([] { return visible<QDialog>("resizeKeepvaultSheet") != nullptr; });
    if (QDialog* sheet = visible<QDialog>("resizeKeepvaultSheet")) {
        shots.saveWithSheet(window, sheet, "qsxcontrol-keepvault-resize.png");
        // Accepts the size the sheet proposes, which leaves a resize pending for the Apply below.
        sheet->findChild<QPushButton*>("ok")->click();
    }

    // Apply: anna's resize is done, cy's new Keepvault could not be made.
    table->selectRow(2);
    // Goes straight to the list with an entry of the form the add sheet would return, status 1 and
    // a size included.
    settings->list().addNewKeepvaults(Dictionary { { "user",
        Array { Dictionary { { "_keepvaultName", "cy" }, { "_name", "Cy Marsh" }, { "_type", 100 }, { "_status", 1 },
            { "_size", 400 } } } } });
    // Replaces the whole table of codes, so cy is the one name that fails and every other request
    // succeeds.
    tasks->codes = { { "cy", 1 } };
    window.findChild<QPushButton*>("applyButton")->click();
    settle([] { return visible<QDialog>("keepvaultResultsWindow") != nullptr; });
    shots.saveWithSheet(window, visible<QDialog>("keepvaultResultsWindow"), "qsxcontrol-keepvault-results.png");
    // The results window is closed before the mapping tab is pictured.
    if (QDialog* results = visible<QDialog>("keepvaultResultsWindow"))
        results->accept();

    showTab(kTabUserMapping);
    // Row 0 is anna, whose Documents and Music lie on two different volumes while her home is
    // still in /Users.
    settings->mappingTab().refresh();
    settings->mappingTab().selectRow(0);
    QCoreApplication::processEvents();
    shots.save(window.grab(), "qsxcontrol-mapping.png");
    shots.saveWithMenu(window, window.findChild<QComboBox*>("globalLocation"), "qsxcontrol-mapping-home-menu.png");
    shots.saveWithMenu(window, window.findChild<QComboBox*>("_iMusicLocation"), "qsxcontrol-mapping-folder-menu.png");

    // bob's home to the Keepvault he has, cy's to Data: one succeeds, one finds the destination taken.
    settings->mapping().homeChanged(1, "User Keepvault");
    settings->mapping().homeChanged(2, "/Volumes/Data");
    // Replaces the earlier table: bob is no longer in it and so gets 0, a success, while cy gets
    // 10002, which is shown as the destination being taken.
    tasks->mapResults = { { "cy", 10002 } };
    // The homes were changed on the mapping itself and not through the tab's menus, so the session
    // is told of the edit by hand before Apply.
    window.session().markEdited();
    window.findChild<QPushButton*>("applyButton")->click();
    settle([] { return visible<QDialog>("userMappingResults") != nullptr; });
    shots.saveWithSheet(window, visible<QDialog>("userMappingResults"), "qsxcontrol-mapping-results.png");
    // Hides whatever dialogs are still open. They are hidden and not deleted, because their
    // ownership lies elsewhere.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != &window && (qobject_cast<QDialog*>(w) || qobject_cast<QMessageBox*>(w)))
            w->hide();
    return shots.failures;
}

} // namespace qsx::control
