#pragma once
// The notice center's window: the notice's title, text and default button, above other windows; it goes
// by itself after the notice's time-out. A new notice replaces the one on the screen.
//
// Log (subsystem "com.qsx.platform.usernotice", category "window"): "notice shown: <title>" and
// "notice dismissed: <title> (button|timed out|replaced)".
#include "platform/services/usernotice/UserNotice.h"

#include <QDialog>
#include <QPointer>

namespace qsx::usernotice {

class NoticeWindow final : public QDialog {
public:
    explicit NoticeWindow(const Notice& notice);
};

class NoticeCenter {
public:
    ~NoticeCenter();
    void show(const Notice& notice);
    QDialog* current() const { return m_current; }

private:
    QPointer<NoticeWindow> m_current;
};

} // namespace qsx::usernotice
