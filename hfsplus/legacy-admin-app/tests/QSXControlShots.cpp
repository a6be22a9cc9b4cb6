// qsx-qsxcontrol-shots OUTDIR: QSXControl's windows rendered (offscreen unless QT_QPA_PLATFORM names
// a platform), each saved as a PNG:
// qsxcontrol-driver-search.png, qsxcontrol-first-run.png, qsxcontrol-login.png,
// qsxcontrol-login-wrong-password.png (the sheet drawn over the window), qsxcontrol-settings-boot.png,
// qsxcontrol-settings-users.png, qsxcontrol-user-sheet.png, qsxcontrol-unsaved-changes.png,
// qsxcontrol-update-result.png and qsxcontrol-about.png. Exit 0 when every picture was written.
//
// The windows run against a driver of this program's own: a stored block with two users and two
// volumes, the computer thawed.
#include "hfsplus/legacy-admin-app/views/Application.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"
#include "hfsplus/legacy-admin-app/views/StartupWindows.h"
#include "hfsplus/legacy-admin-app/views/UpdateResultWindow.h"

#include "AboutValues.h"
#include "widgets/AboutWindow.h"

#include "platform/testing/ShotsProgram.h"

#include "hfsplus/legacy-admin-app/tests/ShotsSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;
namespace qsx::control { int scheduleShots(const std::string& dir); }
using namespace qsx;
using namespace qsx::control;

namespace {

using namespace qsx::control::shots;

// One QSXData block, filled in the constructor and not changed afterwards, answers the reads.
// writeData reports success but stores nothing, so what one window does cannot alter what a later
// picture shows.
class ShotDriver final : public DriverAccess {
public:
    ShotDriver()
    {
        m_data.version = 12;
        m_data.howManyTimes = 3;
        m_data.bootHow = 1;
        const char* names[] = { "ada", "bob" };
        for (int i = 0; i < 2; ++i) {
            std::strncpy(m_data.users[i].name, names[i], sizeof(m_data.users[i].name));
            // Index 0 alone is the administrator: "ada" is one, "bob" a plain user.
            m_data.users[i].isAdmin = i == 0;
            // Fills the whole uuid with one byte, 1 for "ada" and 2 for "bob", so the two differ
            // and neither is all zero. The volumes below use 0x10 and 0x11, which keeps them apart
            // from the users too.
            std::memset(m_data.users[i].uuid, i + 1, 16);
        }
        m_data.numberOfUsers = 2;
        const char* volumes[] = { "Macintosh HD", "Data" };
        for (int i = 0; i < 2; ++i) {
            std::strncpy(m_data.volume[i].apple_name, volumes[i], sizeof(m_data.volume[i].apple_name));
            // The number starts at 2: i = 0 gives "disk0s2" and i = 1 gives "disk0s3".
            std::snprintf(m_data.volume[i].bsd_name, sizeof(m_data.volume[i].bsd_name), "disk0s%d", i + 2);
            m_data.volume[i].isFrozen = i == 0;
            std::memset(m_data.volume[i].uuid, 0x10 + i, 16);
        }
    }
    std::optional<MasterServiceProperties> masterService() override { return MasterServiceProperties {}; }
    std::optional<bool> masterIsFrozen() override { return false; }
    // The user name is ignored and the admin flag is set whatever the outcome, so the return value
    // alone tells success from refusal: 0 for "secret", kIOReturnNotPrivileged for another
    // password.
    int authenticate(const std::string&, const std::string& password, bool* isAdmin) override
    {
        *isAdmin = true;
        return password == "secret" ? 0 : static_cast<int>(kIOReturnNotPrivileged);
    }
    int readData(QSXData* data) override
    {
        *data = m_data;
        return 0;
    }
    int writeData(const std::string&, const std::string&, const QSXDataObject&) override { return 0; }
    // The comma operator stores false through the pointer first and then returns 0, meaning the
    // query succeeded and the answer is no.
    int isPolicyInUse(bool* flag) override { return *flag = false, 0; }
    int isPolicyEnforced(bool* flag) override { return *flag = false, 0; }

private:
    QSXData m_data {};
};

struct Shots {
    std::string dir;
    // Counts pictures that could not be written or whose sheet never appeared. A failure does not
    // stop the run, so the remaining pictures are still attempted; main turns the total into the
    // exit code.
    int failures = 0;
    void save(QWidget& widget, const char* name) { save(widget.grab(), name); }
    void save(const QPixmap& picture, const char* name)
    {
        const std::string path = dir + "/" + name;
        if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            ++failures;
        }
    }
    // The sheet drawn over the top of its window, as it appears.
    void saveWithSheet(QWidget& window, QWidget& sheet, const char* name)
    {
        // The window's picture is the canvas: it is dimmed with black at alpha 40 of 255, then the
        // sheet goes on top undimmed.
        QPixmap picture = window.grab();
        const QPixmap over = sheet.grab();
        QPainter painter(&picture);
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
        // Centres the sheet against the top edge: a 600 pixel window and a 400 pixel sheet give x
        // = 100. A sheet wider than the window gets a negative x and is cut off on both sides.
        painter.drawPixmap((picture.width() - over.width()) / 2, 0, over);
        // The painter must let go of the pixmap before it is saved.
        painter.end();
        save(picture, name);
    }
};

} // namespace

namespace qsx::control {
int saveKeepvaultShots(const std::string& dir); // tests/KeepvaultShots.cpp
}

int main(int argc, char** argv)
{
    // Bad usage and a failed setup exit with 2, which keeps them apart from 1, a picture that
    // failed.
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsx-qsxcontrol-shots OUTDIR\n");
        return 2;
    }
    // The bundle's texts and Info.plist: a folder whose Contents are the resources.
    testing::ShotsProgram program(argc, argv, "qsx-qsxcontrol-shots", QSX_CONTROL_RESOURCES);
    if (!program.ok())
        return 2;
    Shots shots { argv[1] };
    // Creates missing parent folders and accepts a folder that already exists. It has to come
    // before the first save, because saving a pixmap does not create folders.
    fs::create_directories(shots.dir);

    auto driver = std::make_shared<ShotDriver>();
    QuietSystem system;

    {
        // Each window lives in a block of its own, so it is destroyed before the next one is
        // built.
        DriverSearchWindow search;
        search.adjustSize();
        search.show();
        settle([&] { return search.isVisible(); });
        shots.save(search, "qsxcontrol-driver-search.png");
    }
    {
        FirstRunWindow firstRun([] {}, [] {});
        firstRun.adjustSize();
        firstRun.show();
        shots.save(firstRun, "qsxcontrol-first-run.png");
        firstRun.hide();
    }
    {
        // Keeps the alert in a member so that it outlives showAlert and can be grabbed later. The
        // modality and the answer callback are ignored: the presenter gets no reply from this box.
        class Prompter final : public control::Prompter {
        public:
            QWidget* window = nullptr;
            std::unique_ptr<QMessageBox> box;
            void showAlert(const Alert& alert, Modality, std::function<void(int)>) override
            {
                box = std::make_unique<QMessageBox>(
                    QMessageBox::Warning, QString(), QString::fromStdString(alert.message), QMessageBox::Ok, window);
                box->show();
            }
        } prompter;
        LoginPresenter presenter(driver, prompter, system, [](Login) {});
        LoginWindow login(presenter, [] {});
        // Set late because of a circle: the window needs the presenter, the presenter needs the
        // prompter, and the prompter needs the window as the alert's parent. It must be set before
        // the click that raises the alert.
        prompter.window = &login;
        login.adjustSize();
        login.show();
        login.findChild<QLineEdit*>("usernameField")->setText("ada");
        login.findChild<QLineEdit*>("passwordField")->setText("wrong");
        shots.save(login, "qsxcontrol-login.png");
        login.findChild<QPushButton*>("okButton")->click();
        // The box exists only if the click led to showAlert, so it is tested before it is
        // dereferenced. No alert counts as a failed picture.
        if (prompter.box && settle([&] { return prompter.box->isVisible(); }))
            shots.saveWithSheet(login, *prompter.box, "qsxcontrol-login-wrong-password.png");
        else
            ++shots.failures;
        // The box is a child of the login window but owned by the prompter, which outlives that
        // window. Deleting it here takes it off the window's child list; otherwise it would be
        // deleted twice.
        prompter.box.reset();
        login.hide();
    }
    {
        SettingsWindow settings(driver, system);
        settings.session().windowDidLoad();
        settings.session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
        settings.show();
        settle([&] { return settings.isVisible(); });
        shots.save(settings, "qsxcontrol-settings-boot.png");
        settings.selectTab("5");
        shots.save(settings, "qsxcontrol-settings-users.png");
        settings.findChild<QPushButton*>("addUser")->click();
        QDialog* sheet = nullptr;
        // The condition also stores what it finds, so sheet points to the visible dialog once
        // settle succeeds and stays null if none appeared.
        if (settle([&] { return (sheet = visible<QDialog>("userSheet")) != nullptr; }))
            shots.saveWithSheet(settings, *sheet, "qsxcontrol-user-sheet.png");
        else
            ++shots.failures;
        // Dismisses the user sheet without accepting it, before the next picture needs the window.
        if (sheet)
            sheet->reject();
        settings.selectTab("1");
        settings.findChild<QLineEdit*>("bootThawCount")->setText("5");
        // setText does not emit textEdited as typing does, so the session is marked edited by
        // hand. The close below then raises the unsaved changes question.
        settings.session().markEdited();
        settings.close();
        QMessageBox* alert = nullptr;
        if (settle([&] { return (alert = visible<QMessageBox>("alert")) != nullptr; }))
            shots.saveWithSheet(settings, *alert, "qsxcontrol-unsaved-changes.png");
        else
            ++shots.failures;
        if (alert)
            alert->hide();
    }
    {
        UpdateResultWindow result(UpdateMessage::OutOfDate, [](const std::string&) {});
        result.adjustSize();
        result.show();
        shots.save(result, "qsxcontrol-update-result.png");
    }
    {
        // The name and version are replaced with those of the bundle's Info.plist, which must
        // happen before the values are passed to the window.
        AboutValues values = aboutValues();
        values.appName = Bundle::main().stringForInfoDictionaryKey("CFBundleName");
        values.version = Bundle::main().stringForInfoDictionaryKey("CFBundleVersion");
        AboutWindow about(values);
        about.adjustSize();
        about.show();
        shots.save(about, "qsxcontrol-about.png");
    }
    // Both helpers return a number of failures, which is added to this program's own count.
    shots.failures += saveKeepvaultShots(shots.dir);
    shots.failures += scheduleShots(shots.dir); // ScheduleShots.cpp
    return shots.failures == 0 ? 0 : 1;
}
