#pragma once
// The application around the wizard: the About window, made the first time it is asked for and shown
// again on every later call, and the end of the application when its last window closes.
#include <functional>
#include <memory>

namespace qsx::tasks {

class AboutWindowHandle {
public:
    virtual ~AboutWindowHandle() = default;
    // Centred, in front.
    virtual void showWindow() = 0;
};

class AppDelegate {
public:
    using AboutFactory = std::function<std::unique_ptr<AboutWindowHandle>()>;

    explicit AppDelegate(AboutFactory makeAbout);

    void applicationDidFinishLaunching() { }
    void applicationWillTerminate() { }

    // The About menu item.
    void showAbout();
    // nullptr until the first showAbout().
    AboutWindowHandle* aboutController() const { return m_about.get(); }

    // Closing the wizard's window quits the application.
    static constexpr bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

private:
    AboutFactory m_makeAbout;
    std::unique_ptr<AboutWindowHandle> m_about;
};

} // namespace qsx::tasks
