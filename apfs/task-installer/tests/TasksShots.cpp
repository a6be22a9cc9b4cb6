// qsx-tasks-shots OUTDIR: the task installer's real window walked through its steps, each saved as a
// PNG: tasks-step1-introduction.png, tasks-step2-apfs.png, tasks-step3-hfsplus.png,
// tasks-step4-done.png, tasks-alert-ard-open.png (the quit alert as a sheet) and tasks-about.png.
// Exit 0 when every picture was written.
//
// The wizard runs against a machine of its own: a temporary root whose user has a Remote Desktop
// preference file, and an in-process workspace where Remote Desktop is installed and not running, so
// that the installation really merges (when the template merge is built in).
#include "platform/core/Bundle.h"
#include "platform/core/PathMapper.h"
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/services/workspace/WorkspaceBackend.h"
#include "platform/services/workspace/WorkspaceHost.h"
#include "AboutValues.h"
#include "apfs/task-installer/core/RemoteDesktop.h"
#include "apfs/task-installer/views/AboutWindow.h"
#include "apfs/task-installer/views/Application.h"
#include "apfs/task-installer/views/TasksWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using namespace qsx;
using namespace qsx::tasks;

namespace {

// A path as the program under test sees it. On disk the folder lies under the temporary root, so
// HOME and the preference file written in main must both be built from this one value.
constexpr const char* kHome = "/Users/shots";

// Nothing is restarted or quit while the pictures are taken.
class QuietSystem final : public WizardSystem {
public:
    void requestRestart() override { }
    void terminate() override { }
};

// Turns the event loop until `condition` holds; false after ten seconds.
bool settle(const std::function<bool()>& condition)
{
    // The condition is tested before the deadline, so one that already holds succeeds at once.
    // Each turn handles pending events for at most 20 ms before asking again.
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settleLayout()
{
    // One pass may not be enough: handling an event can post others, such as a layout request
    // followed by a repaint. The count is fixed, so this waits for no particular state; use
    // settle() for that.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Failures are printed and remembered instead of ending the run, so later pictures are still
// attempted and one run reports as much as it can.
class Shots {
public:
    explicit Shots(std::string out) : m_out(std::move(out)) { }

    void save(QWidget& widget, const char* name) { save(widget.grab(), name); }
    void save(const QPixmap& picture, const char* name)
    {
        const std::string path = m_out + "/" + name;
        if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
            std::fprintf(stderr, "qsx-tasks-shots: could not write %s\n", path.c_str());
            m_failed = true;
        } else {
            ++m_written;
        }
    }
    void fail(const char* what)
    {
        std::fprintf(stderr, "qsx-tasks-shots: %s\n", what);
        m_failed = true;
    }
    // Six is the number of save() calls in main, and a picture skipped because its window never
    // came leaves the count short. Change it together with the pictures.
    bool ok() const { return !m_failed && m_written == 6; }

private:
    std::string m_out;
    int m_written = 0;
    bool m_failed = false;
};

// Searches the whole widget tree by object name and type. The result is null when either differs,
// so the names used in main must match those the windows set.
template <typename T>
T* child(QWidget& window, const char* name)
{
    return window.findChild<T*>(name);
}

void setText(QWidget& window, const char* field, const char* text)
{
    if (auto* edit = child<QLineEdit>(window, field))
        edit->setText(text);
}

// The window with its alert drawn over the top of its content, as a sheet hangs from the title bar.
QPixmap withSheet(TasksWindow& window, QMessageBox& alert)
{
    QPixmap picture = window.grab();
    const QPixmap sheet = alert.grab();
    QPainter painter(&picture);
    // Dims the whole window, about 16% black (40 of 255), before the sheet is drawn, so that the
    // sheet itself keeps its full brightness.
    painter.fillRect(picture.rect(), QColor(0, 0, 0, 40));
    const int top = window.centralWidget() ? window.centralWidget()->y() : 0;
    // Centred across: a 600 wide window and a 300 wide sheet give a left edge of 150.
    painter.drawPixmap((picture.width() - sheet.width()) / 2, top, sheet);
    painter.setPen(QColor(0, 0, 0, 90));
    // A one-pixel outline covers one pixel more than its rectangle each way, so the 1 taken off
    // keeps it on the sheet's own edge: 299 for a sheet 300 wide.
    painter.drawRect(QRect((picture.width() - sheet.width()) / 2, top, sheet.width() - 1, sheet.height() - 1));
    return picture;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsx-tasks-shots OUTDIR\n");
        return 2;
    }
    const std::string out = argv[1];
    std::error_code ec;
    // The error is not looked at here: without a usable folder, the first save fails and says so.
    fs::create_directories(out, ec);
    // Must come before QApplication is constructed, which is when Qt picks its platform. A
    // platform already chosen in the environment is kept.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    // A machine of its own: the root, the user's home with Remote Desktop's preferences, the bundle.
    char rootTemplate[] = "/tmp/qsx-tasks-shots-XXXXXX";
    // mkdtemp writes the real name over the X's, hence a writable array, copied to a string only
    // afterwards.
    if (!::mkdtemp(rootTemplate)) {
        std::perror("qsx-tasks-shots: mkdtemp");
        return 1;
    }
    const std::string root = rootTemplate;
    // Declared before the application and the windows, so it is destroyed after them, and early
    // returns are covered too. remove_all deletes the Contents link without following it, so the
    // source resources stay.
    struct Cleanup {
        std::string root;
        ~Cleanup()
        {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } cleanup { root };
    if (!PathMapper::setRoot(root)) {
        std::fprintf(stderr, "qsx-tasks-shots: no machine root\n");
        return 1;
    }
    ::setenv("HOME", kHome, 1);
    // Joined as strings on purpose: kHome is absolute, and the path operator / would drop the root
    // and yield the real /Users/shots.
    const fs::path preferences = fs::path(root + kHome) / "Library/Preferences/com.apple.RemoteDesktop.plist";
    fs::create_directories(preferences.parent_path(), ec);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before any window exists.
    std::ofstream(preferences) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                  "<plist version=\"1.0\">\n<dict>\n\t<key>ObjectList</key>\n\t<array/>\n\t<key>SavedTasks</key>\n\t<array/>\n</dict>\n</plist>\n";
    const fs::path bundle = fs::path(root) / "QuiescorTasks.app";
    fs::create_directories(bundle, ec);
    fs::create_directory_symlink(QSX_TASKS_RESOURCES, bundle / "Contents", ec);
    Bundle::setMainForTesting(bundle.string());

    auto workspaceHost = std::make_shared<workspace::WorkspaceHost>();
    workspace::setBackend(workspaceHost);
    const workspace::Application remoteDesktop { "/Applications/Remote Desktop.app", kARDBundleIdentifier, "Remote Desktop" };
    (void)workspaceHost->registerApplication(remoteDesktop);

    QApplication application(argc, argv);
    dispatch::QtMainQueueDriver driver;
    if (!driver.install()) {
        std::fprintf(stderr, "qsx-tasks-shots: the main queue has a driver already\n");
        return 1;
    }
    Shots shots(out);
    QuietSystem system;

    {
        TasksWindow window(system, &bundleInstaller);
        window.resize(600, 420);
        window.show();
        // Both boxes are ticked so that the walk passes through the APFS step and the HFS+ step.
        child<QCheckBox>(window, "installQSTasksForAPFSChkBox")->click();
        child<QCheckBox>(window, "installQSTasksForHFSPChkBox")->click();
        settleLayout();
        shots.save(window, "tasks-step1-introduction.png");

        child<QPushButton>(window, "continueButton")->click();
        child<QCheckBox>(window, "useQSPasswordCheckBox")->click();
        setText(window, "passwordForAPFS", "quiescor");
        setText(window, "verifyForAPFS", "quiescor");
        settleLayout();
        // A wrong step fails the run, but the picture is still saved and shows where the wizard
        // stood.
        if (window.controller().step() != 2)
            shots.fail("the APFS step did not come");
        shots.save(window, "tasks-step2-apfs.png");

        child<QPushButton>(window, "continueButton")->click();
        setText(window, "userNameForHFSP", "qsxadmin");
        setText(window, "passwordForHFSP", "legacy-pw");
        setText(window, "verifyForHFSP", "legacy-pw");
        settleLayout();
        if (window.controller().step() != 3)
            shots.fail("the HFS+ step did not come");
        shots.save(window, "tasks-step3-hfsplus.png");

        child<QPushButton>(window, "continueButton")->click();
        settleLayout();
        // Only the click and the five passes above have run, so the wizard must reach its last
        // step within them.
        if (window.controller().step() != 4)
            shots.fail("the Done step did not come");
        shots.save(window, "tasks-step4-done.png");
    }

    {
        // Remote Desktop open: Continue asks to quit it.
        (void)workspaceHost->launchApplication(remoteDesktop.path);
        // A fresh window, since the first was destroyed with its block, before Remote Desktop was
        // launched.
        TasksWindow window(system, &bundleInstaller);
        window.resize(600, 420);
        window.show();
        child<QCheckBox>(window, "installQSTasksForAPFSChkBox")->click();
        child<QPushButton>(window, "continueButton")->click();
        // The alert pointer can be null until the alert exists, so it is tested first.
        if (!settle([&] { return window.currentAlert() && window.currentAlert()->isVisible(); })) {
            shots.fail("the quit alert did not come");
        } else {
            settleLayout();
            shots.save(withSheet(window, *window.currentAlert()), "tasks-alert-ard-open.png");
            // Answered only after the picture is taken, so that no alert is left open when the
            // window goes.
            window.currentAlert()->buttons().last()->click();
        }
    }

    {
        tasks::AboutWindow about(aboutValues());
        about.showWindow();
        settleLayout();
        shots.save(about, "tasks-about.png");
    }

    return shots.ok() ? 0 : 1;
}
