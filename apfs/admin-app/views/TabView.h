#pragma once
// A page of the main window. The window tells the page each time it comes to the front, as the
// window system tells a view controller that its view will appear.
#include <QWidget>

namespace qsx::app {

class TabView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void viewWillAppear() { }
};

} // namespace qsx::app
