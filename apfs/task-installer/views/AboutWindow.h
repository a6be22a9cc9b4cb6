#pragma once
// The About window ("aboutWindow") the application delegate makes once and shows.
#include "AboutValues.h"
#include "apfs/task-installer/core/AppDelegate.h"
#include "widgets/AboutWindow.h"

namespace qsx::tasks {

class AboutWindow final : public qsx::AboutWindow, public AboutWindowHandle {
public:
    using qsx::AboutWindow::AboutWindow;

    void showWindow() override { showCentred(); }
};

} // namespace qsx::tasks
