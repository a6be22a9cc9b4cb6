#pragma once
// The lock-out window "InMaintenanceWindow": a borderless window over the login window with two lines,
// the count-down (timeTextField) and what the maintenance is doing (statusTextField). Main thread only.
#include "platform/core/Bundle.h"

#include <memory>
#include <string>

namespace qsx::securityplugin {

class LockOutWindow {
public:
    virtual ~LockOutWindow() = default;
    virtual void setTimeText(const std::string& text) = 0;
    virtual void setStatusText(const std::string& text) = 0;
    // Shows the window without a logged-in user: centred, key, in front, the application activated
    // ignoring other applications.
    virtual void show() = 0;
    // Hides the window (orderOut:); it can be shown again.
    virtual void orderOut() = 0;
    // Hides the window for good.
    virtual void close() = 0;
};

// Loads the window that the resource "InMaintenanceWindow" of `bundle` describes; nullptr when the
// resource is missing or cannot be read.
std::unique_ptr<LockOutWindow> loadInMaintenanceWindow(const Bundle& bundle);

} // namespace qsx::securityplugin
