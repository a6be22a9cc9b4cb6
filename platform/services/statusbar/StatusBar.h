#pragma once
// The status bar of the console session: the row at the top of the screen that the menu bar program
// (platform/tools/menubar) draws, where the session's programs show status items.
//
//     qsx::statusbar::StatusBar bar;                               // the session's menu bar
//     auto item = bar.statusItem([](const MenuClick& c) { ... });  // chosen entries, on the bar's queue
//     item->setContents({ image, menu });                          // shown, or shown anew
//     item.reset();                                                // removed
//
// An item has an image, drawn as a template when it says so (its shape in the bar's own colour), and a
// menu: titles, separators, enabled state and tags. A click on an enabled entry comes back to the item's
// owner as a MenuClick. An item goes when it is removed and when its owner's connection to the menu bar
// ends (the owner exited). An item with no contents yet is not shown.
//
// The menu bar is a LaunchAgent of the session, serving kStatusBarServiceName in the user's domain;
// a call that cannot reach it fails with the connection's error (4099 when nothing serves the name).
// Threads: every function may be called from any thread; click handlers run on the bar's queue.
#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/dispatch/Queue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qsx::statusbar {

inline constexpr const char* kStatusBarServiceName = "com.qsx.platform.statusbar";

struct StatusImage {
    std::string name; // what the menu bar's log says it shows
    Data png; // the picture (PNG)
    bool isTemplate = true;
    friend bool operator==(const StatusImage&, const StatusImage&) = default;
};

struct MenuEntry {
    std::string title;
    bool separator = false;
    bool enabled = true;
    std::int64_t tag = 0;
    static MenuEntry separatorEntry() { return MenuEntry { {}, true, false, 0 }; }
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

struct ItemContents {
    StatusImage image;
    std::vector<MenuEntry> menu;
    friend bool operator==(const ItemContents&, const ItemContents&) = default;
};

// A chosen menu entry: its index in the menu as last set, and its tag.
struct MenuClick {
    std::size_t index = 0;
    std::int64_t tag = 0;
};

using ClickHandler = std::function<void(const MenuClick&)>;

class StatusItem;

class StatusBar {
public:
    // `serviceName` empty: the session's menu bar.
    explicit StatusBar(std::string serviceName = {}, dispatch::Queue queue = dispatch::Queue::main());
    ~StatusBar();
    StatusBar(const StatusBar&) = delete;
    StatusBar& operator=(const StatusBar&) = delete;

    // A new item at the left of the bar's earlier ones, shown once it has contents.
    Result<std::unique_ptr<StatusItem>> statusItem(ClickHandler clicked);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class StatusItem {
public:
    ~StatusItem(); // removes the item
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    Result<void> setContents(const ItemContents& contents);
    std::int64_t identifier() const { return m_id; }

private:
    friend class StatusBar;
    StatusItem(std::shared_ptr<StatusBar::State> state, std::int64_t id) : m_state(std::move(state)), m_id(id) { }
    std::shared_ptr<StatusBar::State> m_state;
    std::int64_t m_id;
};

} // namespace qsx::statusbar
