#pragma once
// What the agent shows: its status item in the session's menu bar (drawn by the menu bar program,
// platform/services/statusbar) with the agent's menu, its own countdown and About windows, and the
// system notice; and the screen and timers the controller drives them through. Everything shown is also
// logged (subsystem "com.tessaril.QuiescorAgent", category "ui"), one line per change, so that a booted
// machine's tests can follow what the user sees.
#include "hfsplus/legacy-agent/core/AgentController.h"

#include "platform/dispatch/TimerSource.h"
#include "platform/services/statusbar/StatusBar.h"

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMenu;

namespace qsx::agent {

// The image in black on transparent, as a template is drawn: the menu bar tints it.
QImage templateImage(StatusImage image, int size = 18);

// The menu's state line over a QMenu; an action's tag is its data.
class QtStatusMenu final : public StatusMenu {
public:
    explicit QtStatusMenu(QMenu* menu) : m_menu(menu) { }
    int indexOfItemWithTag(int tag) const override;
    void setItemTitle(int index, const std::string& title) override;
    void insertSeparator(int index) override;
    void insertItem(int index, const std::string& title, int tag) override;

private:
    QMenu* m_menu;
};

// The menu as the menu bar shows it: the QMenu's entries in order, an action's data as its tag.
std::vector<statusbar::MenuEntry> menuEntries(const QMenu* menu);

// One label with the minutes left, centred and above other windows.
class CountdownWindow final : public QWidget {
public:
    CountdownWindow();
    void setMessage(const QString& text);

private:
    QLabel* m_message;
};

// The About window: the bundle's name and "Version " with its version.
class AgentAboutWindow final : public QWidget {
public:
    AgentAboutWindow(const QString& appName, const QString& version);
};

struct MenuActions {
    std::function<void()> openControl; // callLogin:
    std::function<void()> about; // showAbout:
    std::function<void()> restart; // restart:
};

class QtAgentScreen final : public AgentScreen {
public:
    // `statusBarService`, `noticeService`: the menu bar's and the notice center's services (the
    // session's when empty).
    explicit QtAgentScreen(MenuActions actions, std::string statusBarService = {}, std::string noticeService = {});
    ~QtAgentScreen() override;

    void showStatusItem(StatusImage image, const std::optional<std::string>& stateLine) override;
    void removeStatusItem() override;
    void noteVolumesChanged() override;
    void showCountdown(const std::string& text) override;
    void dismissCountdown() override;
    void showNotice(const std::string& title, const std::string& text, double timeout) override;
    void showAbout();

    QMenu* menu() const { return m_menu; }
    // The status item in the menu bar; null when there is none (removed, or no menu bar to show it).
    statusbar::StatusItem* statusItem() const { return m_item.get(); }
    CountdownWindow* countdown() const { return m_countdown; }
    QWidget* about() const { return m_about; }

private:
    void menuEntryChosen(const statusbar::MenuClick& click);

    QMenu* m_menu;
    std::string m_statusBarService;
    std::string m_noticeService;
    std::unique_ptr<statusbar::StatusBar> m_bar;
    std::unique_ptr<statusbar::StatusItem> m_item;
    QPointer<CountdownWindow> m_countdown;
    QPointer<QWidget> m_about;
};

// Wall-clock timers on the main queue.
class DispatchAgentTimers final : public AgentTimers {
public:
    qsx::Date now() override;
    Id schedule(qsx::Date first, double interval, std::function<void()> fire) override;
    Id after(double seconds, std::function<void()> fire) override;
    void cancel(Id id) override;

private:
    Id add(dispatch::TimerStart start, double interval, std::function<void()> fire);
    std::map<Id, std::unique_ptr<dispatch::TimerSource>> m_timers;
    Id m_next = 1;
};

} // namespace qsx::agent
