#pragma once
// The main window ("mainWindow"): under the title area a centred row of toggle buttons, one per page
// ("tabButton.<title>", icon above the title), and below it the pages in a stack. The pages get the
// window's AppContext (its authorization and allowLocalChanges); the page brought to the front is told
// so. Closing the window runs the restart check first and closes once it is answered.
#include "apfs/admin-app/views/TabView.h"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QStackedWidget;
class QToolButton;

namespace qsx::app {

// Kept out of this header: moc reads it and does not parse the platform's C++20 headers.
struct AppContext;
class MainWindowController;
class Prompter;
class SystemActions;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    struct Page {
        QString title;     // shown under the icon and naming the button
        QString iconName;  // Resources/<iconName>.svg
        TabView* view = nullptr;
    };
    using PageFactory = std::function<std::vector<Page>(AppContext& context, QWidget* parent)>;
    // The window's sheets are shown by a prompter made for the window.
    using PrompterFactory = std::function<std::unique_ptr<Prompter>(QWidget* window)>;

    // The application's pages: Status, Volumes, Maintenance, Keepvaults, Passwords, Advanced.
    static std::vector<Page> standardPages(AppContext& context, QWidget* parent);

    MainWindow(PrompterFactory makePrompter, SystemActions& system, PageFactory pages = &MainWindow::standardPages,
        QWidget* parent = nullptr);
    ~MainWindow() override;

    MainWindowController& controller() { return *m_controller; }
    const std::vector<QToolButton*>& tabButtons() const { return m_buttons; }
    QStackedWidget* pages() const { return m_stack; }
    // Selects a page as its button does.
    void selectTab(int index);
    // Centred on the screen.
    void centre();

signals:
    // The window went away after its close check.
    void closed();
    void aboutRequested();
    void helpRequested();
    void quitRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildMenus();
    void pageSelected(int index);

    std::unique_ptr<Prompter> m_prompter;
    std::unique_ptr<MainWindowController> m_controller;
    QStackedWidget* m_stack;
    QButtonGroup* m_group;
    std::vector<QToolButton*> m_buttons;
    bool m_closeApproved = false;
};

} // namespace qsx::app
