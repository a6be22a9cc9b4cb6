#pragma once
// The About window ("aboutWindow"): the application's icon, name, version and copyright, read from the
// main bundle. AboutWindowController makes it the first time it is asked and shows the same window,
// centred, on every later call.
#include "admin-app/core/About.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace qsx::app {

class AboutWindow final : public QWidget {
public:
    explicit AboutWindow(const AboutValues& values, QWidget* parent = nullptr);

    // Centres the window on its screen and brings it to the front.
    void showCentred();
};

class AboutWindowController {
public:
    AboutWindowController();
    ~AboutWindowController();
    AboutWindowController(const AboutWindowController&) = delete;
    AboutWindowController& operator=(const AboutWindowController&) = delete;

    // showAbout: the window (made once), centred and shown.
    void showAbout();
    // nullptr until the first showAbout().
    AboutWindow* window() const { return m_window.get(); }

private:
    std::unique_ptr<AboutWindow> m_window;
};

} // namespace qsx::app
