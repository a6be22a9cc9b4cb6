/*
 * Shows notices as dialogs, one at a time. NoticeCenter::show deletes the window still up, builds
 * a new one from the notice and centers it on the primary screen. From then on the window looks
 * after itself: its button or its timer closes it, Qt deletes it, and the center's QPointer turns
 * null without further bookkeeping.
 */
#include "platform/tools/usernotice/NoticeWindow.h"

#include "platform/core/Log.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace qsx::usernotice {

namespace {

const Logger& windowLog()
{
    static const Logger logger("com.qsx.platform.usernotice", "window");
    return logger;
}

QStyle::StandardPixmap iconOf(std::uint64_t level)
{
    // Only the low two bits choose the icon, so a level of 5 is looked up as 1; a value without a
    // case gets the information icon.
    switch (level & 3) {
    case kStopAlertLevel:
        return QStyle::SP_MessageBoxCritical;
    case kCautionAlertLevel:
        return QStyle::SP_MessageBoxWarning;
    default:
        return QStyle::SP_MessageBoxInformation;
    }
}

} // namespace

NoticeWindow::NoticeWindow(const Notice& notice) : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint)
{
    setObjectName("notice");
    setWindowTitle(QString::fromStdString(notice.header));
    // accept() and reject() thereby delete the window too, so it has to be created with new.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    if (notice.level != kPlainAlertLevel) {
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(iconOf(notice.level)).pixmap(48, 48));
        icon->setAlignment(Qt::AlignTop);
        top->addWidget(icon);
    }
    auto* texts = new QVBoxLayout;
    auto* heading = new QLabel(QString::fromStdString(notice.header), this);
    heading->setObjectName("header");
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    texts->addWidget(heading);
    auto* body = new QLabel(QString::fromStdString(notice.message), this);
    body->setObjectName("message");
    body->setWordWrap(true);
    texts->addWidget(body);
    top->addLayout(texts, 1);
    layout->addLayout(top);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* button
        = buttons->addButton(QString::fromStdString(notice.defaultButton), QDialogButtonBox::AcceptRole);
    button->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, [this, title = notice.header] {
        windowLog().log("notice dismissed: %{public}s (button)", title);
        accept();
    });
    layout->addWidget(buttons);
    setMinimumWidth(380);
    // A time-out of 30 becomes 30000 ms; zero or less starts no timer. With the window as context,
    // the timer dies with it, so a replaced window logs no time-out.
    if (notice.timeout > 0)
        QTimer::singleShot(static_cast<int>(notice.timeout * 1000), this, [this, title = notice.header] {
            windowLog().log("notice dismissed: %{public}s (timed out)", title);
            reject();
        });
}

NoticeCenter::~NoticeCenter() { delete m_current; }

void NoticeCenter::show(const Notice& notice)
{
    if (m_current) {
        windowLog().log("notice dismissed: %{public}s (replaced)", m_current->windowTitle().toStdString());
        delete m_current;
    }
    auto* window = new NoticeWindow(notice);
    m_current = window;
    window->adjustSize();
    // For a free area of 1920 by 1080 at the origin and a window of 380 by 120, the centers (959,
    // 539) and (189, 59) give the position (770, 480).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    windowLog().log("notice shown: %{public}s", notice.header);
}

} // namespace qsx::usernotice
