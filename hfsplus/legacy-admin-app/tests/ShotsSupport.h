#pragma once
// What every shots file of the application renders with: system actions that do nothing, a wait that
// runs the event loop until a window has what it shows, and the visible widget of a type and name.
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QWidget>

#include <functional>
#include <string>

namespace qsx::control::shots {

class QuietSystem final : public SystemActions {
public:
    void beep() override { }
    void openURL(const std::string&) override { }
    void restartComputer() override { }
    void terminate() override { }
    void log(const std::string&) override { }
};

// Runs the event loop until `condition` holds; false after 10 s without it.
inline bool settle(const std::function<bool()>& condition)
{
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The visible widget of type T (named `name` when one is given), or nullptr.
template<typename T>
T* visible(const char* name = nullptr)
{
    for (QWidget* w : QApplication::allWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible() && (!name || w->objectName() == QLatin1String(name)))
            return t;
    return nullptr;
}

} // namespace qsx::control::shots
