// qsx-lockout-shots OUTDIR: the lock-out screen as the built plug-in bundle describes it, saved as
// OUTDIR/lockout-screen.png (a script running) and OUTDIR/lockout-screen-update.png (an update being
// installed). Exit status 0 when both pictures were written.
#include "LockOutWindow.h"
#include "SimpleWindow.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include <cstdio>

namespace {

struct Shot {
    const char* file;
    const char* time;
    const char* status;
};

com_tessaril_SimpleWindow* lockOutWidget()
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<com_tessaril_SimpleWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

bool save(const Shot& shot, const QString& outDir)
{
    const qsx::Bundle bundle(QSX_SECURITY_PLUGIN_BUNDLE);
    auto window = qsx::securityplugin::loadInMaintenanceWindow(bundle);
    if (!window) {
        std::fprintf(stderr, "qsx-lockout-shots: no lock-out window in %s\n", QSX_SECURITY_PLUGIN_BUNDLE);
        return false;
    }
    window->setTimeText(shot.time);
    window->setStatusText(shot.status);
    window->show();
    // The picture is the widget's own rendering, so it needs the layout settled, not the screen.
    QApplication::processEvents();
    com_tessaril_SimpleWindow* widget = lockOutWidget();
    if (!widget) {
        std::fprintf(stderr, "qsx-lockout-shots: the window was not shown\n");
        return false;
    }
    const QString path = QDir(outDir).filePath(shot.file);
    if (!widget->grab().save(path, "PNG")) {
        std::fprintf(stderr, "qsx-lockout-shots: cannot write %s\n", qPrintable(path));
        return false;
    }
    window->close();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsx-lockout-shots OUTDIR\n");
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(outDir)) {
        std::fprintf(stderr, "qsx-lockout-shots: cannot make %s\n", argv[1]);
        return 1;
    }
    const Shot shots[] = {
        { "lockout-screen.png", "Please come back in 01:05:09.", "Running script nightly.sh." },
        { "lockout-screen-update.png", "Please come back in 01:05:09.", "Installing macOS Sonoma 14.1." },
    };
    bool ok = true;
    for (const Shot& shot : shots)
        ok = save(shot, outDir) && ok;
    return ok ? 0 : 1;
}
