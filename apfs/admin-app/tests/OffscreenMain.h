#pragma once
// The main of a widget test program: the offscreen platform, one QApplication for all its tests, and
// the Qt main-queue driver when the tests let the event loop run main-queue blocks (tests that drain
// the main queue by hand install a manual executor instead).
#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace qsx::app::test {

// Waits, turning the event loop, until `condition` holds; the limit only detects a failure.
template <typename C>
bool waitFor(C condition)
{
    return QTest::qWaitFor(condition, 10000);
}

enum class MainQueue { Qt, Manual };

inline int runOffscreenTests(int argc, char** argv, MainQueue mainQueue)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qsx::dispatch::QtMainQueueDriver driver;
    if (mainQueue == MainQueue::Qt && !driver.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace qsx::app::test
