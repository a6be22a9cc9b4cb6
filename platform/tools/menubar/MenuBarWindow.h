#pragma once
// The menu bar's row across the top of the session's screen: the status items of the session's
// programs from the right end leftwards (the newest leftmost), left of the clock. A status item's image
// is drawn as a template when it says so: its shape in the bar's text colour. A click on an item opens
// its menu; a chosen entry goes back to the item's owner (StatusBarHost::choose).
//
// Log (subsystem "com.qsx.platform.menubar", category "bar"): "menu of status item <id> opened".
#include "platform/services/statusbar/StatusBarServer.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QMenu;

namespace qsx::menubar {

inline constexpr int kBarHeight = 24;
inline constexpr int kItemWidth = 28;

// The image as the bar draws it: a template image takes `colour`, others are drawn as they are.
QImage barImage(const statusbar::StatusImage& image, const QColor& colour);

class MenuBarWindow final : public QWidget {
public:
    explicit MenuBarWindow(std::shared_ptr<statusbar::StatusBarHost> host);

    // Reads the host's items again and redraws (on the GUI thread).
    void refresh();
    // Opens the menu of the item at `position` (0 is the leftmost); false when there is none.
    bool openMenu(std::size_t position);
    QMenu* openedMenu() const { return m_menu; }
    const std::vector<statusbar::StatusBarHost::Item>& items() const { return m_items; }
    const std::shared_ptr<statusbar::StatusBarHost>& host() const { return m_host; }

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    QRect itemRect(std::size_t position) const;
    QString clockText() const;

    std::shared_ptr<statusbar::StatusBarHost> m_host;
    std::vector<statusbar::StatusBarHost::Item> m_items;
    QPointer<QMenu> m_menu;
    std::int64_t m_openItem = 0;
};

} // namespace qsx::menubar
