#pragma once
// MainWindowController: what the main window owns apart from its widgets. The window's
// authorization and allowLocalChanges, handed to every tab through the AppContext; which tab is
// selected, so that exactly one tab button is on; and the close check, which asks quiescord whether a
// restart is pending and offers it.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/AppServices.h"
#include "apfs/admin-app/core/SFAuthorization.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace qsx::app {

class MainWindowController {
public:
    // How long the close check waits for the daemon's status before the window closes without the
    // restart question: a busy or hung daemon must not keep the window (and the application) open.
    static constexpr std::chrono::seconds kCloseCheckTimeLimit { 5 };

    // The window's authorization starts as a new, empty one (`authorization`; made here when null).
    MainWindowController(Prompter& prompter, SystemActions& system, std::shared_ptr<SFAuthorization> authorization = nullptr);
    ~MainWindowController();
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    AppContext& context() { return m_context; }
    std::shared_ptr<SFAuthorization> authorization() const { return m_context.authorization; }
    // The standard login replaces the empty authorization with the one holding the login right.
    void setAuthorization(std::shared_ptr<SFAuthorization> authorization) { m_context.authorization = std::move(authorization); }

    // Tab selection. The buttons are the tabs' in order; the first tab starts selected.
    void setTabCount(std::size_t count);
    std::size_t tabCount() const { return m_tabCount; }
    std::size_t selectedTab() const { return m_selected; }
    // The tab view selected tab `index` by whatever route.
    void didSelectTab(std::size_t index);
    // A tab button was pressed; false (and nothing changes) for a sender that is not one of the buttons.
    bool changeTab(std::size_t buttonIndex);
    // Whether each button is on: exactly the selected tab's.
    std::vector<bool> buttonStates() const;

    // The close check (on the main thread, which it blocks for at most the time limit: the status is
    // asked synchronously and its reply never passes through the main queue). True: close now.
    // False: the restart question is up as a sheet; `closeLater` runs once it is answered (after
    // "Restart Now" has asked for the restart). A check asked for while one is pending returns false and
    // leaves the pending one alone.
    bool windowShouldClose(std::function<void()> closeLater);
    bool closeCheckPending() const { return m_closeCheckPending; }

    void setCloseCheckTimeLimitForTesting(std::chrono::nanoseconds limit) { m_closeCheckTimeLimit = limit; }

private:
    AppContext m_context;
    std::size_t m_tabCount = 0;
    std::size_t m_selected = 0;
    bool m_closeCheckPending = false;
    std::chrono::nanoseconds m_closeCheckTimeLimit = kCloseCheckTimeLimit;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace qsx::app
