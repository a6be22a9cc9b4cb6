/*
 * Joins a row of tab buttons to a stack of pages and lets the controller decide about changing
 * tabs and closing. A tab has one number throughout: its place in the page list, its button id,
 * its stack index and the index given to the controller. Clicks and selectTab() both end in
 * pageSelected(), which reports the page and sets the buttons from the controller's states. A page
 * is told that it appears when the visible window switches to it or when the window is shown. Menu
 * items only emit signals.
 */
#include "apfs/admin-app/views/MainWindow.h"

#include "apfs/admin-app/core/MainWindowController.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/AdvancedView.h"
#include "apfs/admin-app/views/PasswordsView.h"
#include "apfs/admin-app/views/StatusView.h"
#include "apfs/admin-app/views/VolumesView.h"
#include "apfs/admin-app/views/MaintenanceView.h"
#include "apfs/admin-app/views/KeepvaultsView.h"
#include "platform/core/Bundle.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#ifdef QT_SVG_LIB
#include <QSvgRenderer>
#endif

namespace qsx::app {

namespace {

QString text(const char* key)
{
    return QString::fromStdString(localized(key));
}

constexpr int kTabIconSize = 24;

// Returns an empty icon when the image is missing or cannot be read; the button then shows just
// its title.
QIcon tabIcon(const QString& name)
{
    auto path = Bundle::main().pathForResource(name.toStdString(), "svg");
    if (!path)
        return {};
#ifdef QT_SVG_LIB
    QSvgRenderer renderer(QString::fromStdString(*path));
    if (!renderer.isValid())
        return {};
    QIcon icon;
    // Drawn once at 24 and once at 48 pixels, so that the icon is sharp on normal and on
    // double-density screens.
    for (int scale : { 1, 2 }) {
        QPixmap pixmap(kTabIconSize * scale, kTabIconSize * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        // Set only after painting, so that the drawing fills the plain pixels; afterwards the
        // 48-pixel image counts as 24 points wide.
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
#else
    return QIcon(QString::fromStdString(*path));
#endif
}

} // namespace

// The order of this list is the order of the tabs and fixes their numbers.
std::vector<MainWindow::Page> MainWindow::standardPages(AppContext& context, QWidget* parent)
{
    return {
        { text("Status"), QStringLiteral("TabStatus"), new StatusView(context, parent) },
        { text("Volumes"), QStringLiteral("TabVolumes"), new VolumesView(context, parent) },
        { text("Maintenance"), QStringLiteral("TabMaintenance"), new MaintenanceView(context, parent) },
        { text("Keepvaults"), QStringLiteral("TabKeepvaults"), new KeepvaultsView(context, parent) },
        { text("Passwords"), QStringLiteral("TabPasswords"), new PasswordsView(context, parent) },
        { text("Advanced"), QStringLiteral("TabAdvanced"), new AdvancedView(context, parent) },
    };
}

MainWindow::MainWindow(PrompterFactory makePrompter, SystemActions& system, PageFactory pageFactory, QWidget* parent)
    : QMainWindow(parent)
    , m_stack(new QStackedWidget)
    , m_group(new QButtonGroup(this))
{
    setObjectName("mainWindow");
    setWindowTitle(text("Quiescor Mac"));
    // The order matters: the controller is built on the prompter, and the pages below take their
    // context from the controller. The factory gets a window that is still being built, without
    // pages or menus.
    m_prompter = makePrompter(this);
    m_controller = std::make_unique<MainWindowController>(*m_prompter, system);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The tab row: the buttons centred, 4 points above and below, a hairline under it.
    auto* tabRow = new QWidget(central);
    tabRow->setObjectName("tabBar");
    auto* row = new QHBoxLayout(tabRow);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(2);
    row->addStretch(1);
    m_group->setExclusive(true);

    std::vector<Page> pages = pageFactory(m_controller->context(), m_stack);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page& page = pages[i];
        auto* button = new QToolButton(tabRow);
        button->setObjectName(QStringLiteral("tabButton.") + page.title);
        button->setText(page.title);
        button->setIcon(tabIcon(page.iconName));
        button->setIconSize(QSize(kTabIconSize, kTabIconSize));
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setFont(small);
        button->setMinimumWidth(64);
        m_group->addButton(button, static_cast<int>(i));
        row->addWidget(button);
        m_buttons.push_back(button);
        // The first page added becomes the current one at once. The signals are connected further
        // down, so the constructor calls pageSelected() itself at the end.
        m_stack->addWidget(page.view);
    }
    row->addStretch(1);
    m_controller->setTabCount(pages.size());

    auto* line = new QFrame(central);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);

    layout->addWidget(tabRow);
    layout->addWidget(line);
    layout->addWidget(m_stack, 1);
    setCentralWidget(central);
    resize(760, 560);

    connect(m_group, &QButtonGroup::idClicked, this, [this](int id) {
        // The exclusive group has already checked the clicked button. If the controller refuses,
        // the stack stays where it is and the call below, made with the old index, sets the
        // buttons from the controller's states again.
        if (m_controller->changeTab(static_cast<std::size_t>(id)))
            m_stack->setCurrentIndex(id);
        pageSelected(m_stack->currentIndex());
    });
    connect(m_stack, &QStackedWidget::currentChanged, this, [this](int index) {
        pageSelected(index);
        // In a hidden window the page is not told yet; showEvent() does that for whichever page is
        // current by then.
        if (auto* page = qobject_cast<TabView*>(m_stack->widget(index)); page && isVisible())
            page->viewWillAppear();
    });
    pageSelected(m_stack->currentIndex());
    buildMenus();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildMenus()
{
    QMenu* app = menuBar()->addMenu(text("Quiescor Mac"));
    QAction* about = app->addAction(text("About Quiescor Mac"));
    about->setObjectName("aboutAction");
    connect(about, &QAction::triggered, this, &MainWindow::aboutRequested);
    app->addSeparator();
    QAction* quit = app->addAction(text("Quit Quiescor Mac"));
    quit->setObjectName("quitAction");
    quit->setShortcut(QKeySequence::Quit);
    // The role lets Qt place the item where macOS expects it, in the application menu.
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &MainWindow::quitRequested);

    QMenu* help = menuBar()->addMenu(text("Help"));
    QAction* helpAction = help->addAction(text("Quiescor Mac Help"));
    helpAction->setObjectName("helpAction");
    connect(helpAction, &QAction::triggered, this, &MainWindow::helpRequested);
}

void MainWindow::selectTab(int index)
{
    // Checked before the cast, which would turn a negative index into a huge one.
    if (index < 0 || index >= m_stack->count())
        return;
    m_controller->changeTab(static_cast<std::size_t>(index));
    m_stack->setCurrentIndex(index);
    // Needed when the index is already current, since the stack then sends no currentChanged.
    // Otherwise this is the second call for the same page, so didSelectTab() has to bear being
    // repeated.
    pageSelected(index);
}

void MainWindow::pageSelected(int index)
{
    // The stack gives -1 when it has no pages; there is then no tab to report.
    if (index >= 0)
        m_controller->didSelectTab(static_cast<std::size_t>(index));
    const std::vector<bool> states = m_controller->buttonStates();
    // In an exclusive group a checked button ignores setChecked(false) and goes off only when
    // another is checked, so it is the true entry that moves the mark. The loop stops at the
    // shorter of the two lists.
    for (std::size_t i = 0; i < m_buttons.size() && i < states.size(); ++i)
        m_buttons[i]->setChecked(states[i]);
}

void MainWindow::centre()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    // An approval holds for one closing only: a window shown again has to ask again.
    m_closeApproved = false;
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored; the page has not newly appeared then.
    if (event->spontaneous())
        return;
    if (auto* page = qobject_cast<TabView*>(m_stack->currentWidget()))
        page->viewWillAppear();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // On a plain yes the flag becomes true and the window closes in this same pass. On a no the
    // event is ignored; if the callback comes later, it sets the flag and calls close(), which
    // enters here again and skips the check, so the question is not asked twice.
    if (!m_closeApproved) {
        // The check either answers at once or puts up the restart question and closes afterwards.
        m_closeApproved = m_controller->windowShouldClose([this] {
            m_closeApproved = true;
            close();
        });
    }
    if (!m_closeApproved) {
        event->ignore();
        return;
    }
    event->accept();
    // Sent only for a close that goes through, not for one that was ignored.
    emit closed();
}

} // namespace qsx::app
