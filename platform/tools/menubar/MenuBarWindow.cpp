/*
 * Paints a row of status items and a clock along the top of the primary screen, and turns a press
 * on an item into a popup menu. refresh() copies the host's shown items, and painting, hit testing
 * and menu opening all work from that copy, so a position means the same item in each of them
 * until the next refresh. A triggered entry goes back to the host by item id and entry index,
 * because positions can shift while a menu is open.
 */
#include "platform/tools/menubar/MenuBarWindow.h"

#include "platform/core/Clock.h"
#include "platform/core/Log.h"

#include <QAction>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimeZone>

namespace qsx::menubar {

namespace {

const Logger& barLog()
{
    static const Logger logger("com.qsx.platform.menubar", "bar");
    return logger;
}

const QColor kBarColour(236, 236, 236);
const QColor kTextColour(30, 30, 30);

} // namespace

QImage barImage(const statusbar::StatusImage& image, const QColor& colour)
{
    QImage out;
    out.loadFromData(image.png.data(), static_cast<int>(image.png.size()), "PNG");
    if (out.isNull() || !image.isTemplate)
        return out;
    // SourceIn replaces the colour but keeps the alpha already there, so the format needs an alpha
    // channel; a fully opaque image becomes a solid rectangle of `colour`.
    out = out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&out);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), colour);
    return out;
}

MenuBarWindow::MenuBarWindow(std::shared_ptr<statusbar::StatusBarHost> host)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_host(std::move(host))
{
    setObjectName("menuBar");
    setAttribute(Qt::WA_ShowWithoutActivating);
    QRect bar(0, 0, 1024, kBarHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        bar = QRect(screen->geometry().topLeft(), QSize(screen->geometry().width(), kBarHeight));
    setGeometry(bar);
}

void MenuBarWindow::refresh()
{
    m_items = m_host->shownItems();
    update();
}

QString MenuBarWindow::clockText() const
{
    const auto seconds = static_cast<qint64>(currentClock().now().unixSeconds());
    return QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::systemTimeZone()).toString("ddd d MMM  HH:mm");
}

QRect MenuBarWindow::itemRect(std::size_t position) const
{
    // The 24 leaves 12 pixels on each side of the clock, and paintEvent uses the same right
    // margin. With a width of 1024, a clock text of 100 and two items, `right` is 900 and the
    // items start at 844 and 872.
    const int clockWidth = fontMetrics().horizontalAdvance(clockText()) + 24;
    const int right = width() - clockWidth;
    const int count = static_cast<int>(m_items.size());
    return QRect(right - (count - static_cast<int>(position)) * kItemWidth, 0, kItemWidth, kBarHeight);
}

void MenuBarWindow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), kBarColour);
    p.setPen(QColor(200, 200, 200));
    p.drawLine(0, height() - 1, width(), height() - 1);
    p.setPen(kTextColour);
    const QString clock = clockText();
    const int clockWidth = fontMetrics().horizontalAdvance(clock);
    p.drawText(QRect(width() - clockWidth - 12, 0, clockWidth, height()), Qt::AlignVCenter, clock);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const QRect r = itemRect(i);
        // m_openItem keeps its id after the menu closes, so visibility is tested too. Comparing
        // ids keeps the highlight on the right item when a refresh moves it.
        if (m_menu && m_menu->isVisible() && m_items[i].id == m_openItem)
            p.fillRect(r.adjusted(1, 2, -1, -2), QColor(0, 0, 0, 40));
        QImage image = barImage(m_items[i].contents.image, kTextColour);
        if (image.height() > kBarHeight - 4)
            image = image.scaledToHeight(kBarHeight - 4, Qt::SmoothTransformation);
        // QRect::center() rounds down for even sizes, hence the + 1: a 16-pixel image in a
        // 28-pixel cell starts at 13 - 8 + 1 = 6, with 6 pixels free on both sides.
        p.drawImage(QPoint(r.center().x() - image.width() / 2 + 1, r.center().y() - image.height() / 2 + 1), image);
    }
}

void MenuBarWindow::mousePressEvent(QMouseEvent* event)
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        if (itemRect(i).contains(event->position().toPoint())) {
            openMenu(i);
            return;
        }
}

bool MenuBarWindow::openMenu(std::size_t position)
{
    if (position >= m_items.size())
        return false;
    const statusbar::StatusBarHost::Item item = m_items[position];
    // The QPointer becomes null when WA_DeleteOnClose destroys the menu, so this deletes either a
    // live menu or nothing.
    delete m_menu;
    m_menu = new QMenu(this);
    m_menu->setObjectName("statusItemMenu");
    m_menu->setAttribute(Qt::WA_DeleteOnClose);
    for (std::size_t index = 0; index < item.contents.menu.size(); ++index) {
        const statusbar::MenuEntry& entry = item.contents.menu[index];
        if (entry.separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction* action = m_menu->addAction(QString::fromStdString(entry.title));
        action->setEnabled(entry.enabled);
        std::weak_ptr<statusbar::StatusBarHost> weak = m_host;
        // `index` counts separators as well, since the host looks entries up in the full list. The
        // weak pointer keeps an open menu from prolonging the host's life.
        QObject::connect(action, &QAction::triggered, [weak, id = item.id, index] {
            if (auto host = weak.lock())
                host->choose(id, index);
        });
    }
    m_openItem = item.id;
    // aboutToHide comes before the menu is hidden, but update() only schedules a paint, which then
    // finds it hidden and drops the highlight.
    QObject::connect(m_menu, &QMenu::aboutToHide, this, [this] { update(); });
    barLog().log("menu of status item %lld opened", static_cast<long long>(item.id));
    m_menu->popup(mapToGlobal(itemRect(position).bottomLeft()));
    update();
    return true;
}

} // namespace qsx::menubar
