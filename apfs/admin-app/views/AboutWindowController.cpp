/*
 * Puts off building the About window and fetching aboutValues() until the first request, then
 * reuses that one window.
 */
#include "apfs/admin-app/views/AboutWindow.h"

namespace qsx::app {

AboutWindowController::AboutWindowController() = default;
AboutWindowController::~AboutWindowController() = default;

void AboutWindowController::showAbout()
{
    if (!m_window)
        m_window = std::make_unique<AboutWindow>(aboutValues());
    m_window->showCentred();
}

} // namespace qsx::app
