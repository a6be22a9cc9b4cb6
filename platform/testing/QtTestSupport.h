#pragma once
// Support for the tests of Qt windows (header only: the test program links Qt and qsxdispatchqt): waiting
// while Qt's events and the main queue run, and the main of a test program drawn off screen.
#include "platform/dispatch-qt/QtDriver.h"
#include "platform/testing/TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <functional>

namespace qsx::testing {

// Lets the main queue and Qt's events run until `done` or the deadline.
inline bool spinUntil(const std::function<bool()>& done)
{
    return waitUntil([&] {
        QApplication::processEvents();
        return done();
    });
}

// The main of a test program of windows: the offscreen platform, one QApplication for all its tests, and
// the main queue driven by Qt's event loop.
inline int runOffscreenTests(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    dispatch::QtMainQueueDriver mainQueue;
    if (!mainQueue.install())
        return 2;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace qsx::testing
