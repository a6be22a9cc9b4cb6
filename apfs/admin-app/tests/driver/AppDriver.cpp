// qsx-app-driver [--bundle PATH] [--timeout SECONDS] STEP...
//
// The administration application as its program runs it (the same runApplication, the same windows,
// the same daemon requests), with a person's actions played from the command line: the end-to-end
// tests and `./run screenshots` drive it inside a simulated Mac. The steps run in order on the GUI
// thread, polled by a timer; each waits for its condition up to the time-out (default 60 s) and the
// program ends with status 1 and a message naming the step when one is not met.
//
// A NAME is a path of widgets, outermost first, separated by "/": each part is an objectName, or
// "@Text" for a button showing that text (mnemonic '&' ignored); only visible widgets count, so
// "passwordAddEditSheet/passwordField" is the sheet's field, not the login window's.
//
//   wait NAME          until NAME is visible
//   enabled NAME       until NAME is visible and enabled
//   gone NAME          until no visible widget matches NAME
//   text NAME TEXT     until NAME (label, line edit, button, combo box) shows TEXT
//   click NAME         clicks NAME (a button or a FREEZE/THAW switch) once it is visible and enabled
//   check NAME         clicks the checkable button or switch NAME unless it is on already, and waits
//                      until it is on (a control the page replaced before it got there is clicked
//                      again: the new one)
//   uncheck NAME       the same for off
//   checked NAME 0|1   until the checkable button or switch NAME (or the one inside it) is off / on
//   type NAME TEXT     replaces the text of the line edit NAME by TEXT, typed key by key
//   set NAME VALUE     sets the time field NAME to VALUE ("HH:MM") or the number field NAME to VALUE,
//                      and ends its editing
//   choose NAME TITLE  opens the pop-up (combo box) NAME and picks its enabled item TITLE; for a tab
//                      view NAME, brings its tab TITLE to the front
//   file NAME PATH     shows PATH's folder in the file dialog NAME, types PATH into its file-name field
//                      and accepts it once the dialog has taken it (its folder loaded)
//   select NAME TEXT   clicks the row of the table or outline NAME that has a cell showing TEXT
//   extend NAME TEXT   the same with the Command key held: the row joins the selection
//   row NAME TEXT      until the table NAME has a row with a cell showing TEXT
//   norow NAME TEXT    until it has none
//   rows NAME          writes "NAME: <cells>" for each row of the table NAME on the standard output,
//                      cells joined by " | "; a cell holding a checkbox or switch adds "[x]" or "[ ]"
//   alert BUTTON       clicks the button BUTTON of the alert or sheet on screen ("alert/@BUTTON")
//   menu COMMAND       chooses the enabled menu command COMMAND (its text without '&' and "...")
//   print NAME         writes "NAME: <its text>" on the standard output
//   grab NAME FILE     saves NAME as it is drawn to the PNG file FILE
//   quit               asks the application to quit as the window system does (every window is asked
//                      to close); later steps still run while it is ending (an alert of a close check)
//   tick NAME TEXT     turns over the checkbox cell of the row of the table NAME that has a cell
//                      showing TEXT, as a click on the box does
//   grabmenu NAME FILE opens the pop-up NAME and saves its window with the open list drawn over it (the
//                      picture grows when the list hangs below the window) to the PNG file FILE, then
//                      closes the list
//   resize NAME WxH    resizes the window NAME to W by H pixels, as dragging its corner does
//
// Status: 0 when every step was done and the application ended; 1 when a step failed, the
// application ended before the last step or did not end within the time-out after it; 64 for a
// script that cannot be read.
#include "apfs/admin-app/tests/driver/DriverScript.h"
#include "apfs/admin-app/views/Application.h"
#include "apfs/admin-app/views/TriComponentSwitch.h"
#include "platform/core/Bundle.h"
#include "platform/core/Process.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using qsx::app::TriComponentSwitch;
namespace script = qsx::app::driver;
using script::Step;

QString withoutMnemonic(QString text)
{
    // "&&" is a literal ampersand; a single '&' marks the mnemonic.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

bool matchesPart(QWidget* w, const QString& part)
{
    if (!w->isVisible())
        return false;
    if (part.startsWith(QLatin1Char('@'))) {
        auto* button = qobject_cast<QAbstractButton*>(w);
        return button && withoutMnemonic(button->text()) == part.mid(1);
    }
    return w->objectName() == part;
}

// Depth first, the root included: the first widget matching parts[index..] below `root`.
QWidget* findBelow(QWidget* root, const QStringList& parts, int index)
{
    if (matchesPart(root, parts[index])) {
        if (index + 1 == parts.size())
            return root;
        for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (QWidget* found = findBelow(child, parts, index + 1))
                return found;
    }
    if (!root->isVisible())
        return nullptr;
    for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (QWidget* found = findBelow(child, parts, index))
            return found;
    return nullptr;
}

QWidget* find(const std::string& name)
{
    const QStringList parts = QString::fromStdString(name).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (QWidget* found = findBelow(top, parts, 0))
            return found;
    return nullptr;
}

// A menu command of any window (the menu bar's and the windows' own actions).
QAction* findCommand(const std::string& command)
{
    const QString wanted = QString::fromStdString(command);
    for (QWidget* top : QApplication::topLevelWidgets())
        for (QAction* action : top->findChildren<QAction*>()) {
            QString text = withoutMnemonic(action->text());
            if (text.endsWith(QStringLiteral("...")))
                text.chop(3);
            else if (text.endsWith(QChar(0x2026)))
                text.chop(1);
            if (text == wanted && action->isEnabled())
                return action;
        }
    return nullptr;
}

std::optional<QString> shownText(QWidget* w)
{
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return withoutMnemonic(button->text());
    if (auto* combo = qobject_cast<QComboBox*>(w))
        return combo->currentText();
    if (auto* document = qobject_cast<QTextEdit*>(w))
        return document->toPlainText();
    return std::nullopt;
}

void sendKey(QWidget* w, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
}

// The checkable control a widget is or holds (a table cell may wrap its checkbox or switch in a
// container): a checkable button or a FREEZE/THAW switch.
bool isToggle(QWidget* w)
{
    auto* button = qobject_cast<QAbstractButton*>(w);
    return (button && button->isCheckable()) || qobject_cast<TriComponentSwitch*>(w);
}

QWidget* toggleIn(QWidget* w)
{
    if (isToggle(w))
        return w;
    for (QWidget* child : w->findChildren<QWidget*>())
        if (isToggle(child))
            return child;
    return nullptr;
}

bool isOn(QWidget* toggle)
{
    if (auto* button = qobject_cast<QAbstractButton*>(toggle))
        return button->isChecked();
    return static_cast<TriComponentSwitch*>(toggle)->state() == 1;
}

// A click as a person makes it: a button's click, a switch's keyboard press (it animates, then acts).
bool clickWidget(QWidget* w)
{
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        button->click();
        return true;
    }
    if (auto* toggle = qobject_cast<TriComponentSwitch*>(w)) {
        toggle->performClick();
        return true;
    }
    return false;
}

// Every row of a table or outline, outermost first and each followed by its children.
void collectRows(QAbstractItemModel* model, const QModelIndex& parent, std::vector<QModelIndex>& rows)
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        QModelIndex first = model->index(r, 0, parent);
        rows.push_back(first);
        if (model->hasChildren(first))
            collectRows(model, first, rows);
    }
}

std::vector<QModelIndex> rowsOf(QAbstractItemView* view)
{
    std::vector<QModelIndex> rows;
    if (view->model())
        collectRows(view->model(), view->rootIndex(), rows);
    return rows;
}

// What a cell shows: its text, and the state of a checkbox or switch placed in it.
QString cellText(QAbstractItemView* view, const QModelIndex& cell)
{
    QString text = cell.data(Qt::DisplayRole).toString();
    if (QWidget* placed = view->indexWidget(cell))
        if (QWidget* toggle = toggleIn(placed)) {
            const QString mark = isOn(toggle) ? QStringLiteral("[x]") : QStringLiteral("[ ]");
            text = text.isEmpty() ? mark : text + QLatin1Char(' ') + mark;
        }
    return text;
}

QStringList rowCells(QAbstractItemView* view, const QModelIndex& row)
{
    QStringList cells;
    const int columns = view->model()->columnCount(row.parent());
    for (int c = 0; c < columns; ++c)
        cells << cellText(view, row.siblingAtColumn(c));
    return cells;
}

// The first row with a cell whose text is `text` (invalid when none).
QModelIndex rowShowing(QAbstractItemView* view, const QString& text)
{
    for (const QModelIndex& row : rowsOf(view)) {
        const int columns = view->model()->columnCount(row.parent());
        for (int c = 0; c < columns; ++c)
            if (row.siblingAtColumn(c).data(Qt::DisplayRole).toString() == text)
                return row.siblingAtColumn(c);
    }
    return {};
}

// A left click on a cell, sent to the view's viewport as the window system would, with `modifiers`
// held: the view applies its own selection rules (rows it refuses stay unselected).
void clickCell(QAbstractItemView* view, const QModelIndex& cell, Qt::KeyboardModifiers modifiers)
{
    view->scrollTo(cell);
    const QPointF at = QRectF(view->visualRect(cell)).center();
    const QPointF global = view->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, modifiers);
    QCoreApplication::sendEvent(view->viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, modifiers);
    QCoreApplication::sendEvent(view->viewport(), &release);
}

// The key typing of `text` into a line edit, replacing what it held; whether it holds `text` after.
bool typeInto(QLineEdit* edit, const QString& text)
{
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    if (!edit->text().isEmpty())
        sendKey(edit, Qt::Key_Backspace);
    for (QChar c : text)
        sendKey(edit, 0, QString(c));
    return edit->text() == text;
}

// What is on screen, for the message of a failed step.
void printScreen()
{
    std::fprintf(stderr, "visible windows:\n");
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible())
            continue;
        std::fprintf(stderr, "  %s \"%s\" (%s)\n", top->metaObject()->className(), qPrintable(top->objectName()),
            qPrintable(top->windowTitle()));
        for (QWidget* w : top->findChildren<QWidget*>()) {
            if (!w->isVisible() || (w->objectName().isEmpty() && !qobject_cast<QAbstractButton*>(w)))
                continue;
            auto text = shownText(w);
            std::fprintf(stderr, "    %s \"%s\"%s%s%s\n", w->metaObject()->className(), qPrintable(w->objectName()),
                text ? " text \"" : "", text ? qPrintable(text->left(60)) : "", text ? "\"" : "");
        }
    }
}

class Driver {
public:
    Driver(std::vector<Step> steps, std::chrono::seconds timeout)
        : m_steps(std::move(steps))
        , m_timeout(timeout)
    {
    }

    bool finished() const { return m_next == m_steps.size(); }
    std::string pending() const { return finished() ? std::string() : m_steps[m_next].describe(); }

    void start(QCoreApplication* app)
    {
        auto* timer = new QTimer(app);
        timer->setInterval(50);
        QObject::connect(timer, &QTimer::timeout, app, [this] { poll(); });
        timer->start();
        m_stepStarted = Clock::now();
    }

private:
    void poll()
    {
        // Several steps may be done in one tick; a step that acted (a click) lets the event loop run
        // before the next one looks at the screen.
        // An application that stays open after the last step (an alert of its close check nobody
        // answers) would keep the script's caller waiting for ever: it fails as a step does.
        if (finished() && Clock::now() - m_stepStarted > m_timeout)
            fail("the application did not end within " + std::to_string(m_timeout.count()) + " s of the last step");
        while (!finished()) {
            auto done = attempt(m_steps[m_next]);
            if (!done) {
                if (Clock::now() - m_stepStarted > m_timeout)
                    fail("not done within " + std::to_string(m_timeout.count()) + " s");
                return;
            }
            ++m_next;
            m_stepStarted = Clock::now();
            m_clicked.clear();
            m_fileDialog.clear();
            if (*done)
                return;
        }
    }

    // nullopt: not yet; true: done and it acted; false: done without acting.
    std::optional<bool> attempt(const Step& step)
    {
        const auto& o = step.operands;
        if (step.verb == "quit") {
            QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
            return true;
        }
        if (step.verb == "menu") {
            QAction* action = findCommand(o[0]);
            if (!action)
                return std::nullopt;
            action->trigger();
            return true;
        }
        if (step.verb == "gone")
            return find(o[0]) ? std::nullopt : std::optional<bool>(false);
        QWidget* w = find(step.verb == "alert" ? "alert/@" + o[0] : o[0]);
        if (!w)
            return std::nullopt;
        if (step.verb == "wait")
            return false;
        if (step.verb == "text") {
            auto text = shownText(w);
            if (!text)
                fail("the widget shows no text");
            return *text == QString::fromStdString(o[1]) ? std::optional<bool>(false) : std::nullopt;
        }
        if (step.verb == "print") {
            auto text = shownText(w);
            if (!text)
                fail("the widget shows no text");
            std::printf("%s: %s\n", o[0].c_str(), qPrintable(*text));
            std::fflush(stdout);
            return false;
        }
        if (step.verb == "grab") {
            if (!w->grab().save(QString::fromStdString(o[1]), "PNG"))
                fail("cannot write " + o[1]);
            return false;
        }
        if (step.verb == "checked") {
            QWidget* toggle = toggleIn(w);
            if (!toggle)
                fail("neither a checkbox nor a switch");
            return isOn(toggle) == (o[1] == "1") ? std::optional<bool>(false) : std::nullopt;
        }
        if (step.verb == "row" || step.verb == "norow" || step.verb == "rows")
            return readTable(step, w);
        if (!w->isEnabled())
            return std::nullopt;
        if (step.verb == "enabled")
            return false;
        if (step.verb == "click" || step.verb == "alert") {
            if (!clickWidget(w))
                fail("not a button");
            return true;
        }
        if (step.verb == "check" || step.verb == "uncheck") {
            QWidget* toggle = toggleIn(w);
            if (!toggle)
                fail("neither a checkbox nor a switch");
            if (isOn(toggle) == (step.verb == "check"))
                return false;
            // A page may rebuild a row while a switch it holds is still moving; the click went with
            // the old control, so the new one is clicked again. The same control is clicked once.
            if (m_clicked && m_clicked == toggle)
                return std::nullopt;
            if (!toggle->isEnabled())
                return std::nullopt;
            clickWidget(toggle);
            m_clicked = toggle;
            return std::nullopt;
        }
        if (step.verb == "type") {
            auto* edit = qobject_cast<QLineEdit*>(w);
            if (!edit)
                fail("not a text field");
            if (!typeInto(edit, QString::fromStdString(o[1])))
                fail("the field holds \"" + edit->text().toStdString() + "\" after typing");
            return true;
        }
        if (step.verb == "select" || step.verb == "extend") {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            if (!view)
                fail("not a table");
            const QModelIndex cell = rowShowing(view, QString::fromStdString(o[1]));
            if (!cell.isValid())
                return std::nullopt;
            const bool extend = step.verb == "extend";
            if (extend && view->selectionModel() && view->selectionModel()->isRowSelected(cell.row(), cell.parent()))
                return false;
            clickCell(view, cell, extend ? Qt::ControlModifier : Qt::NoModifier);
            return true;
        }
        if (step.verb == "set")
            return setValue(w, o[1]);
        if (step.verb == "choose")
            return choose(w, QString::fromStdString(o[1]));
        if (step.verb == "file")
            return acceptFile(w, QString::fromStdString(o[1]));
        if (step.verb == "tick")
            return tickRow(w, QString::fromStdString(o[1]));
        if (step.verb == "grabmenu")
            return grabWithMenu(w, o[1]);
        if (step.verb == "resize")
            return resizeWindow(w, o[1]);
        fail("unknown step");
        return std::nullopt;
    }

    std::optional<bool> readTable(const Step& step, QWidget* w)
    {
        auto* view = qobject_cast<QAbstractItemView*>(w);
        if (!view)
            fail("not a table");
        if (step.verb == "rows") {
            for (const QModelIndex& row : rowsOf(view))
                std::printf("%s: %s\n", step.operands[0].c_str(), qPrintable(rowCells(view, row).join(QStringLiteral(" | "))));
            std::fflush(stdout);
            return false;
        }
        const bool shown = rowShowing(view, QString::fromStdString(step.operands[1])).isValid();
        return shown == (step.verb == "row") ? std::optional<bool>(false) : std::nullopt;
    }

    // A time field takes "HH:MM", a number field an integer; either ends its editing as leaving the
    // field does, so that a page reading the value when editing ends sees it.
    std::optional<bool> setValue(QWidget* w, const std::string& value)
    {
        if (auto* time = qobject_cast<QTimeEdit*>(w)) {
            const auto minutes = script::minutesOfClockTime(value);
            if (!minutes)
                fail("a time field takes HH:MM");
            time->setTime(QTime(*minutes / 60, *minutes % 60));
            emit time->editingFinished();
            return true;
        }
        if (auto* spin = qobject_cast<QSpinBox*>(w)) {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end)
                fail("a number field takes a number");
            spin->setValue(static_cast<int>(number));
            if (spin->value() != number)
                fail("the field holds " + std::to_string(spin->value()));
            emit spin->editingFinished();
            return true;
        }
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            if (!typeInto(edit, QString::fromStdString(value)))
                fail("the field holds \"" + edit->text().toStdString() + "\" after typing");
            emit edit->editingFinished();
            return true;
        }
        fail("neither a time nor a number field");
    }

    // The pop-up is opened first (a page may rebuild its items as it opens); the item is picked in
    // the open list as a person does (the list's Return), so the pop-up reports it as activated.
    std::optional<bool> choose(QWidget* w, const QString& title)
    {
        // A tab view: the tab TITLE comes to the front, as a click on it does.
        if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->isTabEnabled(i) && tabs->tabText(i).remove(QLatin1Char('&')) == title) {
                    tabs->setCurrentIndex(i);
                    return true;
                }
            return std::nullopt;
        }
        auto* combo = qobject_cast<QComboBox*>(w);
        if (!combo)
            fail("not a pop-up");
        QAbstractItemView* list = combo->view();
        if (!list || !list->isVisible()) {
            combo->showPopup();
            return std::nullopt;
        }
        const int index = combo->findText(title, Qt::MatchExactly);
        if (index < 0)
            return std::nullopt;
        const QModelIndex item = combo->model()->index(index, combo->modelColumn(), combo->rootModelIndex());
        if (!(combo->model()->flags(item) & Qt::ItemIsEnabled))
            return std::nullopt;
        list->setCurrentIndex(item);
        sendKey(list, Qt::Key_Return);
        return true;
    }

    // The file dialog is brought to the path's folder and its own name field gets the path typed; its
    // accept button is pressed once the dialog takes the path. The dialog decides whether it does from
    // its folder model, which a thread of its own fills: until the folder has loaded, the button may
    // stay disabled (an open panel does not yet know the file exists) or a selection the model makes
    // may replace the typed path. The path is given again on every poll until the button is enabled and
    // the dialog's choice is the path, so the step ends as soon as the model has caught up, or fails at
    // its time-out.
    std::optional<bool> acceptFile(QWidget* w, const QString& path)
    {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            fail("not a file dialog");
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        if (!edit || !buttons)
            fail("not a file dialog of Qt's own widgets");
        QAbstractButton* accept = nullptr;
        for (QAbstractButton* button : buttons->buttons())
            if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
                accept = button;
        if (!accept)
            fail("the file dialog has no accept button");
        const QString wanted = QDir::cleanPath(path);
        if (m_fileDialog != dialog) {
            m_fileDialog = dialog;
            dialog->setDirectory(QFileInfo(wanted).absolutePath());
            // The field's completer may complete a path as it is typed; what is accepted is the path given.
            if (!typeInto(edit, path))
                edit->setText(path);
            return std::nullopt;
        }
        const QStringList chosen = dialog->selectedFiles();
        if (accept->isEnabled() && chosen.size() == 1 && QDir::cleanPath(chosen.front()) == wanted) {
            accept->click();
            return true;
        }
        // Given again, so that the dialog weighs it against what its model holds now.
        edit->clear();
        edit->setText(path);
        return std::nullopt;
    }

    std::optional<bool> tickRow(QWidget* w, const QString& text)
    {
        auto* view = qobject_cast<QAbstractItemView*>(w);
        if (!view)
            fail("not a table");
        const QModelIndex cell = rowShowing(view, text);
        if (!cell.isValid())
            return std::nullopt;
        const int columns = view->model()->columnCount(cell.parent());
        for (int c = 0; c < columns; ++c) {
            const QModelIndex box = cell.siblingAtColumn(c);
            if (!(box.flags() & Qt::ItemIsUserCheckable))
                continue;
            if (!(box.flags() & Qt::ItemIsEnabled))
                return std::nullopt;
            const bool on = box.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            view->model()->setData(box, on ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
            return true;
        }
        fail("the row has no checkbox cell");
    }

    // The list is a window of its own: both are grabbed and drawn together where the screen has them.
    std::optional<bool> grabWithMenu(QWidget* w, const std::string& file)
    {
        auto* combo = qobject_cast<QComboBox*>(w);
        if (!combo)
            fail("not a pop-up");
        QAbstractItemView* list = combo->view();
        if (!list || !list->window()->isVisible()) {
            if (!w->isEnabled())
                return std::nullopt;
            combo->showPopup();
            return std::nullopt;
        }
        QWidget* window = combo->window();
        QWidget* popup = list->window();
        const QPixmap under = window->grab();
        const QPixmap over = popup->grab();
        const QPoint at = popup->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0));
        QPixmap picture(
            std::max(under.width(), at.x() + over.width()), std::max(under.height(), at.y() + over.height()));
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, under);
        painter.drawPixmap(at, over);
        painter.end();
        combo->hidePopup();
        if (!picture.save(QString::fromStdString(file), "PNG"))
            fail("cannot write " + file);
        return true;
    }

    std::optional<bool> resizeWindow(QWidget* w, const std::string& size)
    {
        int width = 0, height = 0;
        char end = 0;
        if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &end) != 2 || width <= 0 || height <= 0)
            fail("a size is WIDTHxHEIGHT");
        w->window()->resize(width, height);
        return true;
    }

    [[noreturn]] void fail(const std::string& why)
    {
        if (finished())
            std::fprintf(stderr, "qsx-app-driver: %s\n", why.c_str());
        else
            std::fprintf(stderr, "qsx-app-driver: step %zu (%s): %s\n", m_next + 1, m_steps[m_next].describe().c_str(), why.c_str());
        printScreen();
        std::fflush(stdout);
        std::fflush(stderr);
        // The application's own objects are not unwound: nothing of it may run after a failed step.
        std::_Exit(1);
    }

    std::vector<Step> m_steps;
    std::chrono::seconds m_timeout;
    std::size_t m_next = 0;
    QPointer<QWidget> m_clicked; // what the current step clicked, while it lives
    QPointer<QFileDialog> m_fileDialog; // the dialog the current step gave its path to, while it lives
    Clock::time_point m_stepStarted;
};

Driver* g_driver = nullptr;

// Runs when runApplication makes the application object: the script starts with its event loop.
void startDriver()
{
    if (g_driver)
        g_driver->start(QCoreApplication::instance());
}
Q_COREAPP_STARTUP_FUNCTION(startDriver)

int usage(const char* why)
{
    std::fprintf(stderr, "qsx-app-driver: %s\nusage: qsx-app-driver [--bundle PATH] [--timeout SECONDS] STEP...\n", why);
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    qsx::makeProcessNonDumpable();
    auto parsed = script::parseScript(std::vector<std::string>(argv + 1, argv + argc));
    if (auto* why = std::get_if<std::string>(&parsed))
        return usage(why->c_str());
    auto& steps = std::get<script::Script>(parsed);

    qsx::Bundle::setMainForTesting(steps.bundle);
    Driver driver(std::move(steps.steps), steps.timeout);
    g_driver = &driver;
    char* appArgv[] = { argv[0], nullptr };
    int status = qsx::app::runApplication(1, appArgv);
    g_driver = nullptr;
    if (!driver.finished()) {
        std::fprintf(stderr, "qsx-app-driver: the application ended (status %d) before step \"%s\"\n", status, driver.pending().c_str());
        printScreen();
        return 1;
    }
    return 0;
}
