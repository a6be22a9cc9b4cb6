/*
 * Builds a small fixed-size window and turns its input into two signals, loginRequested with the
 * typed text and cancelRequested. present() shows it, dismiss() closes it silently and shake()
 * moves it to and fro; the window itself neither checks the password nor closes after a signal.
 */
#include "apfs/admin-app/views/LoginWindow.h"

#include "apfs/admin-app/core/Strings.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

QString text(const char* key)
{
    return QString::fromStdString(localized(key));
}

} // namespace

LoginWindow::LoginWindow(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
    , m_password(new QLineEdit(this))
    , m_login(new QPushButton(text("Log In"), this))
    , m_cancel(new QPushButton(text("Cancel"), this))
    , m_shake(new QPropertyAnimation(this, "pos", this))
{
    setObjectName("loginWindow");
    setWindowTitle(text("Quiescor Mac"));

    auto* title = new QLabel(text("Log in to Quiescor Mac"), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
    title->setFont(titleFont);
    auto* hint = new QLabel(text("Enter a Quiescor password."), this);
    hint->setWordWrap(true);

    m_password->setObjectName("passwordField");
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(text("Password"));
    m_password->setMinimumWidth(260);

    m_login->setObjectName("loginButton");
    m_login->setDefault(true);
    m_login->setAutoDefault(true);
    m_cancel->setObjectName("cancelButton");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_login);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(10);
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addWidget(m_password);
    layout->addSpacing(6);
    layout->addLayout(buttons);
    // Taken after the layout is filled, so the fixed size fits the translated texts.
    setFixedSize(sizeHint());

    connect(m_login, &QPushButton::clicked, this, [this] { emit loginRequested(m_password->text()); });
    // The window is a plain QWidget, and a default button answers Return from another field only
    // inside a QDialog; the field's own signal makes Return log in.
    connect(m_password, &QLineEdit::returnPressed, this, [this] { emit loginRequested(m_password->text()); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { emit cancelRequested(); });
}

void LoginWindow::present()
{
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        // The frame geometry includes the title bar, so the whole window is centred and not just
        // its contents.
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
    m_password->setFocus(Qt::OtherFocusReason);
}

void LoginWindow::dismiss()
{
    // close() runs closeEvent() before it returns, so the flag need only be set around it.
    // Resetting it lets a later close by the title bar count as a cancel again.
    m_dismissing = true;
    close();
    m_dismissing = false;
}

void LoginWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (!m_dismissing)
        emit cancelRequested();
}

void LoginWindow::shake()
{
    // Started again from where a shake left the window, never from a point inside the last one.
    const QPoint origin = m_shake->state() == QAbstractAnimation::Running ? m_shake->startValue().toPoint() : pos();
    m_shake->stop();
    const int offset = static_cast<int>(width() * kShakeShare);
    m_shake->setDuration(kShakeDurationMs);
    m_shake->setStartValue(origin);
    // Four shakes make eight stops, evenly spaced at 1/9 to 8/9 of the 500 ms. For a window 300
    // wide the offset is 9, and the stops lie at -9, +9, -9 and so on, each measured from the
    // origin. The count is constant, so a new shake overwrites the stops of the last one.
    const int steps = kShakeCount * 2;
    for (int i = 0; i < steps; ++i) {
        const int dx = i % 2 == 0 ? -offset : offset;
        m_shake->setKeyValueAt(double(i + 1) / (steps + 1), origin + QPoint(dx, 0));
    }
    m_shake->setEndValue(origin);
    m_shake->start();
}

bool LoginWindow::isShaking() const
{
    return m_shake->state() == QAbstractAnimation::Running;
}

} // namespace qsx::app
