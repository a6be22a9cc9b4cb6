/*
 * Refuses each close event until closeForGood() has set a flag, which must happen before close()
 * is called, since that delivers the event at once.
 */
#include "SimpleWindow.h"

#include <QCloseEvent>

com_tessaril_SimpleWindow::com_tessaril_SimpleWindow(const QSize& contentSize, unsigned, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    resize(contentSize);
    setFocusPolicy(Qt::StrongFocus);
}

void com_tessaril_SimpleWindow::closeForGood()
{
    m_closing = true;
    close();
}

void com_tessaril_SimpleWindow::closeEvent(QCloseEvent* event)
{
    if (m_closing)
        event->accept();
    else
        event->ignore();
}
