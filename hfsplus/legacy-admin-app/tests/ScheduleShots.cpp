// The Schedules tab's pictures for qsx-qsxcontrol-shots: the tab with schedules, the editor adding and
// editing, the script menu open, the delete-scripts sheet with a script in use, the conflict sheet and
// an import refused. qsxcontrol-schedules.png, qsxcontrol-schedule-add.png,
// qsxcontrol-schedule-edit.png, qsxcontrol-schedule-script-menu.png,
// qsxcontrol-schedule-delete-scripts.png, qsxcontrol-schedule-conflict.png,
// qsxcontrol-import-error.png.
//
// The window runs against this file's own driver (thawed, three schedules) and Scripts folder.
#include "hfsplus/legacy-admin-app/core/ScheduleNeighbours.h"
#include "hfsplus/legacy-admin-app/views/ScheduleTab.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include "platform/core/Errors.h"
#include "platform/core/Uuid.h"

#include "hfsplus/legacy-admin-app/tests/ShotsSupport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QAbstractItemView>
#include <QComboBox>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace qsx::control {

namespace {

using namespace qsx::control::shots;

// Opens a settings window on fixed data, brings it into one state after another and saves a
// picture of each. The local services answer with the same content at each call and accept writes
// without keeping them. scheduleShots works the widgets by object name and waits with settle until
// a dialog is up before it grabs it. A dialog is closed before the next step, because later
// lookups go by name and would find the old one. Pictures counts what could not be written, and
// that count is the result.
class ScheduleShotDriver final : public DriverAccess {
public:
    ScheduleShotDriver()
    {
        m_data.version = 12;
        m_data.howManyTimes = 1;
        // The same name as in the login that scheduleShots sets. The rest of the field is zero, as
        // strncpy pads it.
        std::strncpy(m_data.users[0].name, "ada", sizeof(m_data.users[0].name));
        m_data.users[0].isAdmin = 1;
        std::memset(m_data.users[0].uuid, 1, 16);
        m_data.numberOfUsers = 1;
    }
    // An optional that holds a value means a driver was found, even when its properties are all
    // defaults.
    std::optional<MasterServiceProperties> masterService() override { return MasterServiceProperties {}; }
    std::optional<bool> masterIsFrozen() override { return false; }
    // Assignment binds tighter than the comma, so the out parameter is set first and 0 is what
    // gets returned. The methods below use the same form.
    int authenticate(const std::string&, const std::string&, bool* isAdmin) override { return *isAdmin = true, 0; }
    int readData(QSXData* data) override { return *data = m_data, 0; }
    int writeData(const std::string&, const std::string&, const QSXDataObject&) override { return 0; }
    int isPolicyInUse(bool* flag) override { return *flag = false, 0; }
    int isPolicyEnforced(bool* flag) override { return *flag = false, 0; }

private:
    QSXData m_data {};
};

// Builds a complete entry that is active with its options off; the caller then switches on what
// its picture needs. Times are minutes from midnight: 1320 to 1410 is 22:00 to 23:30.
Dictionary shotSchedule(const char* name, unsigned start, unsigned end, unsigned days, std::uint8_t seed)
{
    Uuid::Bytes bytes {};
    // The seed fills the whole uuid, so entries need different seeds to stay distinct.
    bytes.fill(seed);
    return Dictionary { { "_scheduleName", name }, { "_startTime", start }, { "_endTime", end }, { "_dayOfWeek", days },
        { "_activateSchedule", true }, { "_onceOnly", false }, { "_installUpdates", false },
        { "_shutdownAfter", false }, { "_takeoverMachine", false }, { "_warnUser", false }, { "_warningMinutes", 5 },
        { "_message", "The computer will go into maintenance mode in %d minute(s)." }, { "_scriptName", "" },
        { "_runScript", false }, { "uuid", Uuid(bytes).string() } };
}

// Answers each read with the same three entries, whatever was added, edited or deleted in between.
class ShotScheduleDriver final : public ScheduleDriver {
public:
    int readSchedules(Array* schedules) override
    {
        Dictionary updates = shotSchedule("Weekly updates", 1320, 1410, 0x40, 1);
        updates["_installUpdates"] = true;
        updates["_runScript"] = true;
        updates["_scriptName"] = "cleanup.sh";
        updates["_warnUser"] = true;
        updates["_warningMinutes"] = 15;
        updates["_takeoverMachine"] = true;
        Dictionary night = shotSchedule("Nightly tidy", 120, 180, 0x3E, 2);
        night["_runScript"] = true;
        night["_scriptName"] = "rotate-logs.sh";
        night["_shutdownAfter"] = true;
        // Starts at 185, five minutes after Nightly tidy ends at 180, and shares day bit 0x02 with
        // that entry's 0x3E. It must be off at first, so that switching it on brings up the
        // conflict.
        Dictionary lunch = shotSchedule("Early check", 185, 240, 0x02, 3);
        lunch["_activateSchedule"] = false;
        *schedules = { updates, night, lunch };
        return 0;
    }
    int readBlock(QSXSchedule*) override { return 0; }
    int addSchedule(const Credentials&, const QSXScheduleItem&) override { return 0; }
    int editSchedule(const Credentials&, const QSXScheduleItem&) override { return 0; }
    int deleteSchedule(const Credentials&, const QSXScheduleItem&) override { return 0; }
};

// Offers a fixed folder and calls done with 0 before addScript or deleteScript returns.
class ShotScripts final : public ScriptServices {
public:
    std::vector<ScriptFile> scripts() override
    {
        // cleanup.sh and rotate-logs.sh are named by schedules above, which gives the delete sheet
        // scripts in use; loose-permissions.sh shows one that may not run.
        return { { "cleanup.sh", true }, { "loose-permissions.sh", false }, { "rotate-logs.sh", true },
            { "update-printers.sh", true } };
    }
    bool frozen() override { return false; }
    bool isFile(const std::string&) override { return false; }
    void addScript(const std::string&, std::function<void(int)> done) override { done(0); }
    void deleteScript(const std::string&, std::function<void(int)> done) override { done(0); }
    bool reveal(const std::string&, std::string*) override { return true; }
};

// Counts failures and carries on, so one missing picture does not cost the others.
struct Pictures {
    std::string dir;
    int failures = 0;
    void save(const QPixmap& picture, const char* name)
    {
        const std::string path = dir + "/" + name;
        if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            ++failures;
        }
    }
    // `over` drawn on `window` at `at` (the top middle when none), the window dimmed as under a sheet.
    void saveOver(QWidget& window, QWidget* over, const char* name, std::optional<QPoint> at = std::nullopt)
    {
        // A dialog that never appeared arrives here as null and counts as a failure.
        if (!over) {
            std::fprintf(stderr, "nothing to show for %s\n", name);
            ++failures;
            return;
        }
        QPixmap picture = window.grab();
        const QPixmap top = over->grab();
        QPainter painter(&picture);
        // Dimmed before the sheet is drawn, so the sheet itself keeps its full brightness.
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
        // Centred by default: a sheet 400 wide on a picture 900 wide starts at x 250.
        painter.drawPixmap(at.value_or(QPoint((picture.width() - top.width()) / 2, 0)), top);
        // The painter must let go of the pixmap before it is saved.
        painter.end();
        save(picture, name);
    }
};

} // namespace

// Returns 0 when each picture was written, otherwise the number that failed, or 1 at once if the
// Schedules tab is not found.
int scheduleShots(const std::string& dir)
{
    Pictures pictures { dir };
    QuietSystem system;
    // The factory ignores the driver it is given and hands out the fixed scripts.
    auto neighbours = std::make_shared<ScheduleNeighbours>(nullptr, std::make_shared<ShotScheduleDriver>(),
        [](std::shared_ptr<DriverAccess>) { return std::make_unique<ShotScripts>(); });
    SettingsWindow settings(std::make_shared<ScheduleShotDriver>(), system, neighbours);
    settings.session().windowDidLoad();
    settings.session().setLogin(std::make_shared<Credentials>("ada", "secret"), true);
    settings.resize(900, 520);
    settings.show();
    settle([&] { return settings.isVisible(); });
    settings.selectTab("9");
    auto* tab = settings.findChild<ScheduleTab*>(QStringLiteral("schedulesTab"));
    if (!tab)
        return 1;
    pictures.save(settings.grab(), "qsxcontrol-schedules.png");

    // Adding.
    settings.findChild<QPushButton*>(QStringLiteral("addSchedule"))->click();
    QDialog* editor = nullptr;
    // The condition also stores the dialog. If none shows up, editor stays null, which saveOver
    // and the check below allow for.
    settle([&] { return (editor = visible<QDialog>("scheduleEditor")) != nullptr; });
    pictures.saveOver(settings, editor, "qsxcontrol-schedule-add.png");
    // Rejecting drops the new entry, so the table keeps its three rows for the next steps.
    if (editor)
        editor->reject();

    // Editing the schedule that runs a script, its menu open, then the delete sheet.
    auto* table = settings.findChild<QTableWidget*>(QStringLiteral("schTableView"));
    // Looked up by name, as the table's order need not be the driver's; row 0 is used if the name
    // is missing.
    int row = 0;
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 1)->text() == QLatin1String("Weekly updates"))
            row = r;
    table->selectRow(row);
    settings.findChild<QPushButton*>(QStringLiteral("editSchedule"))->click();
    settle([&] { return (editor = visible<QDialog>("scheduleEditor")) != nullptr; });
    pictures.saveOver(settings, editor, "qsxcontrol-schedule-edit.png");
    if (editor) {
        // The open list is a window of its own and is missing from a grab of the editor, so the
        // two are grabbed apart and joined below.
        QComboBox* popUp = tab->editorWindow().scriptPopUp();
        popUp->showPopup();
        QWidget* list = popUp->view()->window();
        settle([&] { return list->isVisible(); });
        const QPixmap under = editor->grab();
        const QPixmap over = list->grab();
        // The list's place relative to the editor, from the global position of both. For an editor
        // 400 high and a list 120 high at y 350, the joined picture is 350 + 120 + 4 = 474 high.
        const QPoint at = list->mapToGlobal(QPoint(0, 0)) - editor->mapToGlobal(QPoint(0, 0));
        // The list hangs below the window's edge: the picture is tall enough for both.
        QPixmap picture(under.width(), std::max(under.height(), at.y() + over.height() + 4));
        // A new pixmap has undefined content, and the strip beside the list would show it.
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, under);
        painter.drawPixmap(at, over);
        painter.end();
        pictures.save(picture, "qsxcontrol-schedule-script-menu.png");
        popUp->hidePopup();

        ScheduleEditor& logic = tab->editorWindow().editor();
        // Searched by tag because the entry's index is what choose takes, and that index depends
        // on the rest of the menu.
        for (std::size_t i = 0; i < logic.menu().size(); ++i)
            if (logic.menu()[i].tag == kScriptDelete) {
                logic.choose(i);
                break;
            }
        QDialog* sheet = nullptr;
        settle([&] { return (sheet = visible<QDialog>("deleteScriptSheet")) != nullptr; });
        pictures.saveOver(*editor, sheet, "qsxcontrol-schedule-delete-scripts.png");
        // The sheet is closed before the editor it lies on.
        if (sheet)
            sheet->reject();
        editor->reject();
    }

    // Switching on the schedule that starts five minutes after another ends.
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 1)->text() == QLatin1String("Early check"))
            row = r;
    // setActive takes an index into the list, not a table row, so the row is translated first.
    tab->list().setActive(tab->indexOfRow(row), true);
    QMessageBox* alert = nullptr;
    settle([&] { return (alert = visible<QMessageBox>("alert")) != nullptr; });
    pictures.saveOver(settings, alert, "qsxcontrol-schedule-conflict.png");
    if (alert)
        alert->buttons().front()->click();
    // The import error below uses the object name "alert" too; without this wait the next lookup
    // could find the conflict once more.
    settle([&] { return visible<QMessageBox>("alert") == nullptr; });

    // A file that is not a settings export, dropped on the window.
    const std::string bad = std::filesystem::temp_directory_path().string() + "/qsx-qsxcontrol-shots-bad-"
        + std::to_string(::getpid()) + ".plist";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the drop reads it.
    std::ofstream(bad) << "not a property list";
    tab->exportImport().performDrop({ bad });
    settle([&] { return (alert = visible<QMessageBox>("alert")) != nullptr; });
    pictures.saveOver(settings, alert, "qsxcontrol-import-error.png");
    if (alert)
        alert->buttons().front()->click();
    std::error_code ec;
    // This overload reports a failure in ec instead of throwing, so cleaning up cannot end the
    // run.
    std::filesystem::remove(bad, ec);
    settings.session().forgetEdits();
    settings.hide();
    return pictures.failures;
}

} // namespace qsx::control
