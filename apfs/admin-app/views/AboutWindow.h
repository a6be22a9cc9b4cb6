#pragma once
// The About window ("aboutWindow"), shared with the other applications. AboutWindowController makes it
// the first time it is asked and shows the same window, centred, on every later call.
#include "widgets/AboutWindow.h"
#include "AboutValues.h"

#include <memory>

namespace qsx::app {

using qsx::AboutWindow;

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
