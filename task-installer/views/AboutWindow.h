#pragma once
// The About window ("aboutWindow"): the application's name, version and copyright from the main
// bundle, centred when shown.
#include "task-installer/core/AboutController.h"
#include "task-installer/core/AppDelegate.h"

#include <QWidget>

namespace qsx::tasks {

class AboutWindow final : public QWidget, public AboutWindowHandle {
public:
    explicit AboutWindow(const AboutValues& values, QWidget* parent = nullptr);

    void showWindow() override;
};

} // namespace qsx::tasks
