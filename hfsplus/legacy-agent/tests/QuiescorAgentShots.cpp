// qsx-quiescoragent-shots OUTDIR: the agent's windows rendered (offscreen unless QT_QPA_PLATFORM names
// a platform), each saved as a PNG: quiescoragent-menu-frozen.png, quiescoragent-menu-thawed.png and
// quiescoragent-menu-error.png (the menu bar's row, drawn by an in-process menu bar, with the status
// item and its menu open),
// quiescoragent-countdown.png, quiescoragent-notice.png and quiescoragent-about.png. Exit 0 when every
// picture was written.
#include "hfsplus/legacy-agent/views/AgentViews.h"

#include "platform/testing/ShotsProgram.h"
#include "platform/services/statusbar/StatusBarServer.h"
#include "platform/tools/menubar/MenuBarWindow.h"
#include "platform/tools/usernotice/NoticeWindow.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace qsx;
using namespace qsx::agent;

namespace {

bool save(const QPixmap& picture, const fs::path& dir, const char* name)
{
    const std::string path = (dir / name).string();
    if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The top right of a screen: the menu bar's row (an in-process menu bar) with the status item, and
// its menu open below it.
QPixmap menuBarWithMenu(menubar::MenuBarWindow& bar)
{
    // The item's contents reach the bar through its service; wait for them.
    for (int i = 0; i < 500 && bar.items().empty(); ++i) {
        QApplication::processEvents();
        bar.refresh();
        if (bar.items().empty())
            usleep(10000);
    }
    if (bar.items().empty() || !bar.openMenu(0))
        return {};
    QMenu* open = bar.openedMenu();
    open->adjustSize();
    const QPixmap row = bar.grab();
    const QPixmap menu = open->grab();
    const int width = std::min(560, row.width());
    QPixmap out(width, menubar::kBarHeight + menu.height() + 24);
    out.fill(QColor(96, 128, 168));
    QPainter p(&out);
    p.drawPixmap(0, 0, row, row.width() - width, 0, width, menubar::kBarHeight);
    const QPoint at = open->pos() - bar.pos();
    p.drawPixmap(std::min(at.x() - (row.width() - width), width - menu.width() - 4), menubar::kBarHeight, menu);
    open->close();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsx-quiescoragent-shots OUTDIR\n");
        return 2;
    }
    testing::ShotsProgram program(argc, argv, "qsx-quiescoragent-shots", QSX_AGENT_RESOURCES);
    if (!program.ok())
        return 2;
    const fs::path& bundle = program.bundle();
    const fs::path out = argv[1];
    fs::create_directories(out);
    // The menu bar's service lives in a run directory of this program's own.
    fs::create_directories(bundle / "run");
    ::setenv("QSX_RUN_DIR", (bundle / "run").c_str(), 1);
    auto host = std::make_shared<statusbar::StatusBarHost>();
    statusbar::StatusBarServer server(host);
    if (!server.resume())
        return 1;
    menubar::MenuBarWindow bar(host);
    bar.show();

    bool ok = true;
    const struct {
        StatusImage image;
        std::optional<std::string> line;
        const char* name;
    } states[] = {
        { StatusImage::Frozen, "Frozen", "quiescoragent-menu-frozen.png" },
        { StatusImage::Thawed, "Thawed", "quiescoragent-menu-thawed.png" },
        { StatusImage::Error, "Frozen", "quiescoragent-menu-error.png" },
    };
    for (const auto& state : states) {
        QtAgentScreen screen(MenuActions {});
        screen.showStatusItem(state.image, state.line);
        ok = save(menuBarWithMenu(bar), out, state.name) && ok;
        screen.removeStatusItem();
        for (int i = 0; i < 500 && !host->shownItems().empty(); ++i)
            usleep(10000);
        bar.refresh();
    }

    QtAgentScreen screen(MenuActions {});
    screen.showCountdown(countdownText("", 4));
    ok = save(screen.countdown()->grab(), out, "quiescoragent-countdown.png") && ok;
    // The notice as the session's notice center draws it.
    usernotice::NoticeCenter notices;
    notices.show(usernotice::Notice { kNoticeTimeout, usernotice::kNoteAlertLevel, kNoticeTitle, kNoticeText, "OK" });
    ok = save(notices.current()->grab(), out, "quiescoragent-notice.png") && ok;
    screen.showAbout();
    ok = save(screen.about()->grab(), out, "quiescoragent-about.png") && ok;

    return ok ? 0 : 1;
}
