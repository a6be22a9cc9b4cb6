/*
 * Puts the agent's state before the user: icons painted in code, a status item with its menu, the
 * countdown and About windows, and the system notice. QtAgentScreen holds one QMenu as the source
 * of the menu: the state line is edited into it, its entries are copied to the menu bar, and a
 * click comes back as a position in it. The windows are built on first use and reached again
 * through guarded pointers. DispatchAgentTimers keeps its timers in a map without a lock, so its
 * calls belong on the main queue, where the handlers run too.
 */
#include "AgentViews.h"

#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/services/disk/VolumeResources.h"
#include "platform/services/usernotice/UserNotice.h"
#include "platform/services/workspace/Workspace.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qsx::agent {

namespace {

const qsx::Logger& uiLog()
{
    static const qsx::Logger log("com.tessaril.QuiescorAgent", "ui");
    return log;
}

// Uses the window's current size, so the size must be settled before the call. Without a primary
// screen the window stays where it is.
void centre(QWidget* window)
{
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
}

// For the log: the freshly built menu reads "Open QSXControl… | About QuiescorAgent | - |
// Restart…".
std::string menuText(const QMenu* menu)
{
    std::string out;
    for (const QAction* action : menu->actions()) {
        if (!out.empty())
            out += " | ";
        out += action->isSeparator() ? std::string("-") : action->text().toStdString();
    }
    return out;
}

} // namespace

QImage templateImage(StatusImage image, int size)
{
    QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it has to be cleared before anything is painted.
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QPointF c(s / 2, s / 2);
    QPen pen(Qt::black, s / 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (image) {
    case StatusImage::Frozen:
        // A snow crystal: three strokes with a small fork at each end.
        for (int i = 0; i < 6; ++i) {
            // Six arms 60 degrees apart; opposite arms join in the centre to make one stroke. At
            // size 18 an arm is 18 * 0.44 = 7.92 pixels long.
            const double a = i * M_PI / 3;
            const QPointF tip = c + QPointF(std::cos(a), std::sin(a)) * (s * 0.44);
            p.drawLine(c, tip);
            const QPointF mid = c + QPointF(std::cos(a), std::sin(a)) * (s * 0.3);
            // The two prongs leave the arm at 0.3 of the size, 45 degrees to either side of its
            // direction.
            for (int side : { -1, 1 }) {
                const double b = a + side * M_PI / 4;
                p.drawLine(mid, mid + QPointF(std::cos(b), std::sin(b)) * (s * 0.14));
            }
        }
        break;
    case StatusImage::Thawed: {
        // A drop.
        QPainterPath drop;
        drop.moveTo(s / 2, s * 0.08);
        drop.cubicTo(s * 0.5, s * 0.3, s * 0.18, s * 0.48, s * 0.18, s * 0.64);
        // Qt counts angles counter-clockwise from three o'clock, so 180 plus a sweep of 180 runs
        // from the left side through the bottom to the right side, at 0.18 + 0.64 = 0.82, where
        // the closing curve begins.
        drop.arcTo(QRectF(s * 0.18, s * 0.32, s * 0.64, s * 0.62), 180, 180);
        drop.cubicTo(s * 0.82, s * 0.48, s * 0.5, s * 0.3, s / 2, s * 0.08);
        p.setBrush(Qt::black);
        p.drawPath(drop);
        break;
    }
    case StatusImage::Error: {
        // A triangle with an exclamation mark cut out of it.
        QPainterPath triangle;
        triangle.moveTo(s / 2, s * 0.08);
        triangle.lineTo(s * 0.95, s * 0.9);
        triangle.lineTo(s * 0.05, s * 0.9);
        triangle.closeSubpath();
        p.setBrush(Qt::black);
        p.drawPath(triangle);
        // Clear mode erases to transparent whatever the pen's colour, so the mark is a hole
        // through which the menu bar shows. It must follow the triangle, which would otherwise
        // cover it.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(QPen(Qt::black, s / 9, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.62));
        // The round cap turns a single point into a dot as wide as the pen, 18 / 9 = 2 pixels at
        // size 18.
        p.drawPoint(QPointF(s / 2, s * 0.76));
        break;
    }
    }
    return out;
}

// Finds the first match, or -1. Actions without data are passed over, because an empty QVariant
// converts to 0 and would pass for tag 0.
int QtStatusMenu::indexOfItemWithTag(int tag) const
{
    const auto actions = m_menu->actions();
    for (int i = 0; i < actions.size(); ++i)
        if (actions[i]->data().isValid() && actions[i]->data().toInt() == tag)
            return i;
    return -1;
}

// The index must be that of an existing action; the -1 of a failed search must not reach this
// call.
void QtStatusMenu::setItemTitle(int index, const std::string& title)
{
    m_menu->actions().at(index)->setText(QString::fromStdString(title));
}

void QtStatusMenu::insertSeparator(int index)
{
    const auto actions = m_menu->actions();
    auto* separator = new QAction(m_menu);
    separator->setSeparator(true);
    // Inserting before a null action appends, so an index at or past the end adds the separator
    // last. The same holds for insertItem.
    m_menu->insertAction(index < actions.size() ? actions[index] : nullptr, separator);
}

void QtStatusMenu::insertItem(int index, const std::string& title, int tag)
{
    const auto actions = m_menu->actions();
    auto* item = new QAction(QString::fromStdString(title), m_menu);
    item->setData(tag);
    // No action: the state line only informs.
    item->setEnabled(false);
    m_menu->insertAction(index < actions.size() ? actions[index] : nullptr, item);
}

// Separators are sent as entries of their own, which keeps positions equal to those in the QMenu;
// menuEntryChosen relies on that. An action without data goes out with tag 0.
std::vector<statusbar::MenuEntry> menuEntries(const QMenu* menu)
{
    std::vector<statusbar::MenuEntry> out;
    for (const QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            out.push_back(statusbar::MenuEntry::separatorEntry());
            continue;
        }
        out.push_back(statusbar::MenuEntry { action->text().toStdString(), false, action->isEnabled(),
            action->data().isValid() ? action->data().toInt() : 0 });
    }
    return out;
}

CountdownWindow::CountdownWindow() : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setObjectName("maintenanceWarning");
    setWindowTitle("Quiescor");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    m_message = new QLabel(this);
    m_message->setObjectName("message");
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    QFont font = m_message->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    m_message->setFont(font);
    layout->addWidget(m_message);
    // The fixed width makes long messages wrap: the side margins take 48 of the 420 pixels and
    // leave 372 for text. Only the height then follows the message.
    setFixedWidth(420);
}

void CountdownWindow::setMessage(const QString& text)
{
    m_message->setText(text);
    adjustSize();
}

AgentAboutWindow::AgentAboutWindow(const QString& appName, const QString& version)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint)
{
    setObjectName("about");
    setWindowTitle(appName);
    // Closing the window destroys it; the screen's QPointer then turns null and showAbout builds a
    // new one.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 24, 40, 24);
    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(templateImage(StatusImage::Frozen, 64)));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* name = new QLabel(appName, this);
    name->setObjectName("appname");
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    name->setFont(bold);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    auto* versionLabel = new QLabel(version, this);
    versionLabel->setObjectName("version");
    versionLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(versionLabel);
}

// Each entry keeps its own copy of its callback, and an empty callback makes the entry do nothing.
// The status item is not made here but on the first showStatusItem.
QtAgentScreen::QtAgentScreen(MenuActions actions, std::string statusBarService, std::string noticeService)
    : m_menu(new QMenu), m_statusBarService(std::move(statusBarService)), m_noticeService(std::move(noticeService))
{
    m_menu->setObjectName("statusMenu");
    QObject::connect(m_menu->addAction("Open QSXControl…"), &QAction::triggered, [f = actions.openControl] {
        if (f)
            f();
    });
    QObject::connect(m_menu->addAction("About QuiescorAgent"), &QAction::triggered, [f = actions.about] {
        if (f)
            f();
    });
    m_menu->addSeparator();
    QObject::connect(m_menu->addAction("Restart…"), &QAction::triggered, [f = actions.restart] {
        if (f)
            f();
    });
}

QtAgentScreen::~QtAgentScreen()
{
    // The item goes before the bar that made it, and both before the menu, which the item's click
    // callback reads.
    m_item.reset();
    m_bar.reset();
    delete m_countdown;
    delete m_about;
    delete m_menu;
}

// Without a state line the menu keeps the one it had. The line is applied before the entries are
// copied, so the menu bar receives the new text.
void QtAgentScreen::showStatusItem(StatusImage image, const std::optional<std::string>& stateLine)
{
    if (stateLine) {
        QtStatusMenu menu(m_menu);
        applyStateLine(menu, *stateLine);
    }
    // After a failure m_item stays null, so the next call tries again with the same StatusBar.
    if (!m_item) {
        if (!m_bar)
            m_bar = std::make_unique<statusbar::StatusBar>(m_statusBarService);
        auto item = m_bar->statusItem([this](const statusbar::MenuClick& click) { menuEntryChosen(click); });
        if (!item)
            uiLog().error("no menu bar for the status item: %{public}@", item.error());
        else
            m_item = std::move(*item);
    }
    if (m_item) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        templateImage(image).save(&buffer, "PNG");
        statusbar::ItemContents contents;
        contents.image = statusbar::StatusImage { statusImageName(image), qsx::Data(png.begin(), png.end()), true };
        contents.menu = menuEntries(m_menu);
        if (auto set = m_item->setContents(contents); !set)
            uiLog().error("the menu bar did not take the status item: %{public}@", set.error());
    }
    uiLog().emit(
        qsx::LogLevel::Default, std::string("status item ") + statusImageName(image) + " menu: " + menuText(m_menu));
}

void QtAgentScreen::menuEntryChosen(const statusbar::MenuClick& click)
{
    // The menu bar shows the menu as last sent; the state line is only ever inserted before a send.
    const auto actions = m_menu->actions();
    // The index comes from the menu bar, so it is compared at full width before being narrowed to
    // int. Disabled entries, such as the state line, are ignored.
    if (click.index < static_cast<std::size_t>(actions.size()) && actions[static_cast<int>(click.index)]->isEnabled())
        actions[static_cast<int>(click.index)]->trigger();
}

void QtAgentScreen::removeStatusItem()
{
    // The bar connection object and the menu, with its state line, are kept for the next
    // showStatusItem.
    m_item.reset();
    uiLog().emit(qsx::LogLevel::Default, "status item removed");
}

void QtAgentScreen::noteVolumesChanged()
{
    auto volumes = qsx::disk::mountedVolumePaths(true);
    if (!volumes)
        return;
    for (const auto& path : *volumes)
        qsx::workspace::noteFileSystemChanged(path);
}

void QtAgentScreen::showCountdown(const std::string& text)
{
    const bool first = !m_countdown;
    if (first)
        m_countdown = new CountdownWindow;
    // The text comes first because it sets the height that centring needs.
    m_countdown->setMessage(QString::fromStdString(text));
    // An update to a visible window changes only its text and height: it is not centred again and
    // does not take the focus each time.
    if (first || !m_countdown->isVisible()) {
        centre(m_countdown);
        m_countdown->show();
        m_countdown->raise();
        m_countdown->activateWindow();
    }
    uiLog().emit(qsx::LogLevel::Default, "countdown: " + text);
}

void QtAgentScreen::dismissCountdown()
{
    // The window is hidden, not destroyed, so the next countdown reuses it. Dismissing twice logs
    // once.
    if (m_countdown && m_countdown->isVisible()) {
        m_countdown->hide();
        uiLog().emit(qsx::LogLevel::Default, "countdown dismissed");
    }
}

void QtAgentScreen::showNotice(const std::string& title, const std::string& text, double timeout)
{
    // The session's notice center draws it, started by launchd on the first notice: the call waits for
    // it off the main queue, which goes on meanwhile.
    dispatch::Queue::global().async([title, text, timeout, service = m_noticeService] {
        if (usernotice::displayNotice(timeout, usernotice::kNoteAlertLevel, title, text, {}, service) != 0)
            uiLog().error("the notice was not shown: %{public}@", usernotice::lastNoticeError());
    });
    // Logged when the notice is requested; a failure is logged separately, later, from the
    // background queue.
    uiLog().emit(qsx::LogLevel::Default, "notice: " + title + ": " + text);
}

void QtAgentScreen::showAbout()
{
    if (!m_about) {
        const qsx::Bundle& bundle = qsx::Bundle::main();
        const auto name = bundle.stringForInfoDictionaryKey("CFBundleName");
        const auto version = bundle.stringForInfoDictionaryKey("CFBundleVersion");
        m_about = new AgentAboutWindow(
            QString::fromStdString(name), QString::fromStdString(bundle.localizedString("Version ") + version));
        m_about->adjustSize();
        centre(m_about);
    }
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
    uiLog().emit(qsx::LogLevel::Default, "about shown");
}

qsx::Date DispatchAgentTimers::now() { return qsx::currentClock().now(); }

// An interval of zero or less makes a timer that fires once. Ids count up from 1 and are not
// handed out again after a cancel.
AgentTimers::Id DispatchAgentTimers::add(dispatch::TimerStart start, double interval, std::function<void()> fire)
{
    const Id id = m_next++;
    auto timer = std::make_unique<dispatch::TimerSource>(dispatch::Queue::main());
    const bool oneShot = interval <= 0;
    timer->setEventHandler([this, id, oneShot, fire = std::move(fire)] {
        if (oneShot) {
            // Dropped before the call: the handler may arm a new timer.
            auto it = m_timers.find(id);
            // Already cancelled: a handler that was still waiting must not fire.
            if (it == m_timers.end())
                return;
            std::unique_ptr<dispatch::TimerSource> self = std::move(it->second);
            m_timers.erase(it);
            self->cancel();
            fire();
            // Destroying the source here would destroy the handler still running. The empty block
            // holds it until a later turn of the main queue; the shared_ptr makes the block
            // copyable.
            dispatch::Queue::main().async([keep = std::shared_ptr<dispatch::TimerSource>(std::move(self))] {});
            return;
        }
        fire();
    });
    timer->setTimer(start,
        oneShot ? dispatch::kTimerOneShot
                : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)));
    timer->resume();
    // Stored after the start, which works on the main queue because the handler cannot run there
    // until this call returns.
    m_timers[id] = std::move(timer);
    return id;
}

AgentTimers::Id DispatchAgentTimers::schedule(qsx::Date first, double interval, std::function<void()> fire)
{
    return add(dispatch::TimerStart::at(first), interval, std::move(fire));
}

// The delay may be fractional: 0.5 seconds becomes 500,000,000 nanoseconds. The interval of 0
// makes it fire once.
AgentTimers::Id DispatchAgentTimers::after(double seconds, std::function<void()> fire)
{
    return add(dispatch::TimerStart::afterDelay(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))),
        0, std::move(fire));
}

// Unknown ids are ignored, among them those of one-shot timers that have fired, since these left
// the map before their callback ran.
void DispatchAgentTimers::cancel(Id id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->cancel();
    // A handler of this timer may be the caller: release it once that has returned.
    dispatch::Queue::main().async([keep = std::shared_ptr<dispatch::TimerSource>(std::move(it->second))] {});
    m_timers.erase(it);
}

} // namespace qsx::agent
