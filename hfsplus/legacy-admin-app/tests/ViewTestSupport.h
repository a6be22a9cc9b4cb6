#pragma once
// What the view tests share: a wait that runs the event loop until a condition holds, and the alert
// a window shows.
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <functional>

namespace qsx::control::test {

inline bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }

// The visible message box, a window of its own before a sheet; nullptr when none is shown.
inline QMessageBox* openAlert()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

} // namespace qsx::control::test
