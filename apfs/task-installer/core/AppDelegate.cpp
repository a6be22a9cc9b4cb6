/*
 * Builds the About window on first request and keeps it; a null factory result is retried next
 * time.
 */
#include "apfs/task-installer/core/AppDelegate.h"

#include <utility>

namespace qsx::tasks {

AppDelegate::AppDelegate(AboutFactory makeAbout)
    : m_makeAbout(std::move(makeAbout))
{
}

void AppDelegate::showAbout()
{
    if (!m_about && m_makeAbout)
        m_about = m_makeAbout();
    if (m_about)
        m_about->showWindow();
}

} // namespace qsx::tasks
