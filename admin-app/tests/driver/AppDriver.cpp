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
//   click NAME         clicks NAME once it is visible and enabled
//   type NAME TEXT     replaces the text of the line edit NAME by TEXT, typed key by key
//   alert BUTTON       clicks the button BUTTON of the alert or sheet on screen ("alert/@BUTTON")
//   menu COMMAND       chooses the enabled menu command COMMAND (its text without '&' and "...")
//   print NAME         writes "NAME: <its text>" on the standard output
//   grab NAME FILE     saves NAME as it is drawn to the PNG file FILE
//   quit               asks the application to quit as the window system does (every window is asked
//                      to close); later steps still run while it is ending (an alert of a close check)
//
// Status: 0 when every step was done and the application ended; 1 when a step failed or the
// application ended before the last step; 64 for a script that cannot be read.
#include "admin-app/views/Application.h"
#include "platform/core/Bundle.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Step {
    std::string verb;
    std::vector<std::string> operands;
    std::string describe() const
    {
        std::string s = verb;
        for (const auto& o : operands)
            s += " \"" + o + "\"";
        return s;
    }
};

// How many operands each verb takes.
std::optional<int> operandCount(const std::string& verb)
{
    if (verb == "quit")
        return 0;
    if (verb == "wait" || verb == "enabled" || verb == "gone" || verb == "click" || verb == "alert" || verb == "menu" || verb == "print")
        return 1;
    if (verb == "text" || verb == "type" || verb == "grab")
        return 2;
    return std::nullopt;
}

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
    return std::nullopt;
}

void sendKey(QWidget* w, int key, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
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
        while (!finished()) {
            auto done = attempt(m_steps[m_next]);
            if (!done) {
                if (Clock::now() - m_stepStarted > m_timeout)
                    fail("not done within " + std::to_string(m_timeout.count()) + " s");
                return;
            }
            ++m_next;
            m_stepStarted = Clock::now();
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
        if (!w->isEnabled())
            return std::nullopt;
        if (step.verb == "enabled")
            return false;
        if (step.verb == "click" || step.verb == "alert") {
            auto* button = qobject_cast<QAbstractButton*>(w);
            if (!button)
                fail("not a button");
            button->click();
            return true;
        }
        if (step.verb == "type") {
            auto* edit = qobject_cast<QLineEdit*>(w);
            if (!edit)
                fail("not a text field");
            edit->setFocus(Qt::OtherFocusReason);
            edit->selectAll();
            if (!edit->text().isEmpty())
                sendKey(edit, Qt::Key_Backspace);
            for (QChar c : QString::fromStdString(o[1]))
                sendKey(edit, 0, QString(c));
            if (edit->text() != QString::fromStdString(o[1]))
                fail("the field holds \"" + edit->text().toStdString() + "\" after typing");
            return true;
        }
        fail("unknown step");
        return std::nullopt;
    }

    [[noreturn]] void fail(const std::string& why)
    {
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
    std::string bundle = "/Applications/Quiescor Mac.app";
    std::chrono::seconds timeout { 60 };
    std::vector<Step> steps;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--bundle" || arg == "--timeout") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--bundle") {
                bundle = value;
            } else {
                char* end = nullptr;
                long seconds = std::strtol(value.c_str(), &end, 10);
                if (*end || seconds <= 0)
                    return usage("--timeout takes a number of seconds");
                timeout = std::chrono::seconds(seconds);
            }
            continue;
        }
        auto count = operandCount(arg);
        if (!count)
            return usage(("unknown step \"" + arg + "\"").c_str());
        if (i + *count >= argc)
            return usage(("\"" + arg + "\" takes " + std::to_string(*count) + " operands").c_str());
        Step step { arg, {} };
        for (int k = 0; k < *count; ++k)
            step.operands.push_back(argv[++i]);
        steps.push_back(std::move(step));
    }
    if (steps.empty())
        return usage("no steps");

    qsx::Bundle::setMainForTesting(bundle);
    Driver driver(std::move(steps), timeout);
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
