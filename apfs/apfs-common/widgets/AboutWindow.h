#pragma once
// The About window of an application ("aboutWindow"): its icon (when it has one), name, version and
// copyright, as AboutValues read them from the main bundle.
#include "AboutValues.h"

#include <QWidget>

namespace qsx {

class AboutWindow : public QWidget {
public:
    explicit AboutWindow(const AboutValues& values, QWidget* parent = nullptr);

    // Centres the window on its screen and brings it to the front.
    void showCentred();
};

} // namespace qsx
