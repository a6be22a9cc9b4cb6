#pragma once
// The program around the delegate: the Qt application, the main-queue driver, the windows and the
// services the presenters talk to. runApplication() is all that main() does.
#include "apfs/admin-app/core/AppDelegate.h"
#include "apfs/admin-app/views/MainWindow.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace qsx::app {

class AboutWindowController;
class LoginWindow;

// The windows as AppDelegate drives them: the login window, the one main window (made on first use)
// and the About window.
// (No Q_OBJECT: it has no signals, and moc cannot read the platform headers.)
class WidgetWindows final : public QObject, public AppWindows {
public:
    WidgetWindows(MainWindow::PrompterFactory makePrompter, SystemActions& system,
        MainWindow::PageFactory pages = &MainWindow::standardPages);
    ~WidgetWindows() override;

    // The delegate the windows' buttons and menus go to (set once, before any window is shown).
    void setDelegate(AppDelegate* delegate) { m_delegate = delegate; }

    void showLoginWindow() override;
    void closeLoginWindow() override;
    bool loginWindowVisible() const override;
    void clearPasswordField() override;
    void focusPasswordField() override;
    void shakeLoginWindow() override;
    bool hasMainWindow() const override { return m_main != nullptr; }
    bool mainWindowVisible() const override;
    void showMainWindow(std::shared_ptr<SFAuthorization> authorization) override;
    void closeMainWindow(std::function<void()> closed) override;
    void showAbout() override;

    LoginWindow* loginWindow();
    MainWindow* mainWindow() const { return m_main.get(); }

private:
    MainWindow::PrompterFactory m_makePrompter;
    SystemActions& m_system;
    MainWindow::PageFactory m_pages;
    AppDelegate* m_delegate = nullptr;
    std::unique_ptr<LoginWindow> m_login;
    std::unique_ptr<MainWindow> m_main;
    std::unique_ptr<AboutWindowController> m_about;
};

int runApplication(int argc, char** argv);

} // namespace qsx::app
