#pragma once
// The start of a program that draws an application's windows into PNG files (header only: the program
// links Qt and qsxdispatchqt): the offscreen platform unless one is given, one QApplication that stays
// when its last window closes, the main queue on Qt's loop, and the application's bundle, a folder of
// the program's own whose Contents are the source tree's resources, made the main bundle and removed
// at the end.
#include "platform/core/Bundle.h"
#include "platform/dispatch-qt/QtDriver.h"

#include <QApplication>

#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace qsx::testing {

class ShotsProgram {
public:
    ShotsProgram(int& argc, char** argv, const std::string& name, const std::string& resources)
        : m_platform(useOffscreenUnlessGiven())
        , m_application(argc, argv)
        , m_bundle(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid())))
    {
        m_application.setQuitOnLastWindowClosed(false);
        m_ok = m_mainQueue.install();
        std::error_code ec;
        std::filesystem::create_directories(m_bundle, ec);
        std::filesystem::create_directory_symlink(resources, m_bundle / "Contents", ec);
        Bundle::setMainForTesting(m_bundle.string());
    }
    ~ShotsProgram()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_bundle, ec);
    }
    ShotsProgram(const ShotsProgram&) = delete;
    ShotsProgram& operator=(const ShotsProgram&) = delete;

    // False when another main-queue driver was installed.
    bool ok() const { return m_ok; }
    const std::filesystem::path& bundle() const { return m_bundle; }

private:
    static bool useOffscreenUnlessGiven()
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return true;
    }

    bool m_platform;
    QApplication m_application;
    dispatch::QtMainQueueDriver m_mainQueue;
    std::filesystem::path m_bundle;
    bool m_ok = false;
};

} // namespace qsx::testing
