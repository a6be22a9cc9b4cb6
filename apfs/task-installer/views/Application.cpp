/*
 * Starts the Qt application and runs its event loop between the delegate's launch and termination
 * calls. runApplication() builds its objects in order of dependence: the main-queue driver comes
 * first, and the system object and the delegate exist before the window that refers to them.
 * bundleInstaller() goes to the window as a maker, because the window supplies the error
 * presenter.
 */
#include "apfs/task-installer/views/Application.h"

#include "platform/dispatch-qt/QtDriver.h"
#include "platform/dispatch/Queue.h"
#include "platform/services/launchd/Launchd.h"
#include "apfs/task-installer/core/AppDelegate.h"
#include "apfs/task-installer/views/AboutWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>

#include <cstdio>

namespace qsx::tasks {

void WidgetWizardSystem::requestRestart()
{
    // The caller returns at once, without waiting for the request to finish.
    dispatch::Queue::global().async([] { (void)launchd::requestRestartFromConsoleUser(); });
}

void WidgetWizardSystem::terminate()
{
    if (auto* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
}

ViewController::Installer bundleInstaller(TaskInstaller::ErrorPresenter presentError)
{
#if QSX_TASKS_HAVE_INSTALLER
    // Each run makes its own TaskInstaller with a copy of the presenter.
    return [presentError = std::move(presentError)](const InstallerInputs& inputs) {
        TaskInstaller installer(Bundle::main(), presentError);
        return installer.installTasks(inputs);
    };
#else
    // Built without the template merge: nothing is installed, and the Done step says so.
    (void)presentError;
    return [](const InstallerInputs&) {
        InstallerOutcome outcome;
        outcome.installMessage = Bundle::main().localizedString("Quiescor tasks for APFS and HFS+ were not installed.");
        return outcome;
    };
#endif
}

int runApplication(int argc, char** argv)
{
    QApplication application(argc, argv);
    dispatch::QtMainQueueDriver driver;
    if (!driver.install()) {
        std::fprintf(stderr, "QuiescorTasks: the main queue has a driver already\n");
        return 1;
    }
    AppDelegate delegate([] { return std::make_unique<AboutWindow>(aboutValues()); });
    application.setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    WidgetWizardSystem system;
    TasksWindow window(system, &bundleInstaller);
    window.setAboutAction([&delegate] { delegate.showAbout(); });
    // move() places the top-left corner: for a 600 by 420 window and a screen centre of (960,
    // 540), that is (661, 331).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    delegate.applicationDidFinishLaunching();
    const int status = application.exec();
    delegate.applicationWillTerminate();
    return status;
}

} // namespace qsx::tasks
