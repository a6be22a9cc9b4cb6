#pragma once
// The menu bar's side of the status bar (StatusBar.h): the items the session's programs show, kept for
// the program that draws them and served to their owners over StatusBarProtocol.
//
// The host keeps the items of every connected owner; shownItems() are those with contents, newest first
// (the bar draws them from the right end leftwards, so the newest stands leftmost). choose() hands a
// click on a menu entry back to the item's owner. The change handler runs after every change of what
// is shown, outside the host's lock, on the thread that made it (a connection's queue): the drawing
// program moves it to its own thread.
//
// Log (subsystem "com.qsx.platform.menubar", category "statusbar"), one line per change:
//   "status item <id> of <owner> shows <image name> menu: <title> | - | <title>"   (disabled: "(title)")
//   "status item <id> of <owner> removed"
//   "status items of <owner> removed: its connection ended"   (only when it had any)
//   "status item <id> entry <index> chosen: <title>"
// <owner> is "<code identifier> (pid <pid>)", or "pid <pid>" for a program of unknown identity.
// All functions are thread-safe.
#include "platform/core/Result.h"
#include "platform/services/statusbar/StatusBarProtocol.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qsx::statusbar {

class StatusBarHost {
public:
    struct Item {
        std::int64_t id = 0;
        std::string owner;
        ItemContents contents;
    };

    StatusBarHost();
    ~StatusBarHost();

    std::vector<Item> shownItems() const;
    // Entry `index` of item `id` was chosen; false when the item, the entry or its owner is gone, or the
    // entry is a separator or disabled.
    bool choose(std::int64_t id, std::size_t index);
    void setChangeHandler(std::function<void()> changed);

    struct State;
    std::shared_ptr<State> state() const { return m_state; }

private:
    std::shared_ptr<State> m_state;
};

class StatusBarServer {
public:
    // Serves `serviceName` (kStatusBarServiceName when empty) in the calling user's domain...
    explicit StatusBarServer(std::shared_ptr<StatusBarHost> host, std::string serviceName = {});
    // ...or on the socket launchd handed over at check-in.
    StatusBarServer(std::shared_ptr<StatusBarHost> host, std::string serviceName, FileDescriptor listeningSocket);
    ~StatusBarServer();
    Result<void> resume();

    struct Listener;

private:
    std::unique_ptr<Listener> m_listener;
};

} // namespace qsx::statusbar
