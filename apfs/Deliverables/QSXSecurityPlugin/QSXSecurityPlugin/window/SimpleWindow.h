#pragma once
// The window class of the lock-out screen. Whatever style the window's description asks for, it is
// borderless and stays above the login window: a person at the login window must neither close, move
// nor bury it, since the login stays blocked while it is meant to be up. It takes activation and
// keyboard focus (it can become the key and the main window), so keys typed meanwhile reach it and not
// the login form behind it.
#include <QWidget>

class com_tessaril_SimpleWindow : public QWidget {
    Q_OBJECT
public:
    // `contentSize` is the size the description gives; `requestedStyleMask` is the description's style
    // (titled, closable, ...), accepted and ignored.
    com_tessaril_SimpleWindow(const QSize& contentSize, unsigned requestedStyleMask, QWidget* parent = nullptr);

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return true; }

    // Closes the window. Any other close (the window system's, a key combination, QWidget::close()) is
    // refused: the screen goes only when the lock is over.
    void closeForGood();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_closing = false;
};
