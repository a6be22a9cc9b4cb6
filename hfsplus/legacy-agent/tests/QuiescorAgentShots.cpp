// qsx-quiescoragent-shots OUTDIR: the agent's windows rendered (offscreen unless QT_QPA_PLATFORM names
// a platform), each saved as a PNG: quiescoragent-menu-frozen.png, quiescoragent-menu-thawed.png and
// quiescoragent-menu-error.png (the menu bar's row with the status item and its menu open),
// quiescoragent-countdown.png, quiescoragent-notice.png and quiescoragent-about.png. Exit 0 when every
// picture was written.
#include "hfsplus/legacy-agent/views/AgentViews.h"

#include "platform/core/Bundle.h"
#include "platform/dispatch-qt/QtDriver.h"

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

// The top of a screen: the menu bar's row with the status item, and its menu open below it.
QPixmap menuBarWithMenu(QtAgentScreen& screen)
{
    QMenu* menu = screen.menu();
    menu->adjustSize();
    const QPixmap item = screen.statusItem()->grab();
    const QPixmap open = menu->grab();
    const int width = 560, bar = 24;
    QPixmap out(width, bar + open.height() + 24);
    out.fill(QColor(96, 128, 168));
    QPainter p(&out);
    p.fillRect(0, 0, width, bar, QColor(236, 236, 236));
    p.setPen(QColor(30, 30, 30));
    QFont bold = p.font();
    bold.setBold(true);
    p.setFont(bold);
    p.drawText(QRect(12, 0, 200, bar), Qt::AlignVCenter, "Finder");
    p.setFont(QFont());
    p.drawText(QRect(width - 96, 0, 88, bar), Qt::AlignVCenter | Qt::AlignRight, "Tue 09:41");
    const int x = width - 96 - 16 - item.width();
    p.fillRect(x, 0, item.width(), bar, QColor(0, 0, 0, 40));
    p.drawPixmap(x, (bar - item.height()) / 2, item);
    // Near the screen's edge the menu opens leftwards, as it does under the pointer.
    p.drawPixmap(std::min(x, width - open.width() - 4), bar, open);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qsx-quiescoragent-shots OUTDIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    dispatch::QtMainQueueDriver mainQueue;
    if (!mainQueue.install())
        return 2;
    const fs::path bundle = fs::temp_directory_path() / ("qsx-quiescoragent-shots-" + std::to_string(getpid()));
    fs::create_directories(bundle);
    std::error_code ec;
    fs::create_directory_symlink(QSX_AGENT_RESOURCES, bundle / "Contents", ec);
    Bundle::setMainForTesting(bundle.string());
    const fs::path out = argv[1];
    fs::create_directories(out);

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
        ok = save(menuBarWithMenu(screen), out, state.name) && ok;
    }

    QtAgentScreen screen(MenuActions {});
    screen.showCountdown(countdownText("", 4));
    ok = save(screen.countdown()->grab(), out, "quiescoragent-countdown.png") && ok;
    screen.showNotice(kNoticeTitle, kNoticeText, kNoticeTimeout);
    ok = save(screen.notice()->grab(), out, "quiescoragent-notice.png") && ok;
    screen.showAbout();
    ok = save(screen.about()->grab(), out, "quiescoragent-about.png") && ok;

    fs::remove_all(bundle, ec);
    return ok ? 0 : 1;
}
