#pragma once
// The lock-out window "InMaintenanceWindow": a borderless window over the login window with two lines,
// the count-down (timeTextField) and what the maintenance is doing (statusTextField). Main thread only.
#include "platform/core/Bundle.h"

#include <memory>
#include <string>

namespace qsx::securityplugin {

// The resource (Contents/Resources/InMaintenanceWindow.plist) and the object names of its two lines.
inline constexpr const char* kInMaintenanceWindowResource = "InMaintenanceWindow";
inline constexpr const char* kTimeTextFieldName = "timeTextField";
inline constexpr const char* kStatusTextFieldName = "statusTextField";

class LockOutWindow {
public:
    virtual ~LockOutWindow() = default;
    virtual void setTimeText(const std::string& text) = 0;
    virtual void setStatusText(const std::string& text) = 0;
    // Shows the window without a logged-in user: centred on the primary screen, key, in front, the
    // application activated ignoring other applications.
    virtual void show() = 0;
    // Hides the window (orderOut:); it can be shown again.
    virtual void orderOut() = 0;
    // Hides the window for good: show() does nothing afterwards. Nothing else closes it.
    virtual void close() = 0;
};

// Loads the window that the resource "InMaintenanceWindow" of `bundle` describes; nullptr when the
// resource is missing or cannot be read, when it does not describe a com_tessaril_SimpleWindow with
// both lines, or when called outside the main thread of a widget application.
//
// The resource is a property-list dictionary:
//   Class            "com_tessaril_SimpleWindow" (required)
//   Width, Height    integers 1..16384 (required): the window's size
//   FullWidth        boolean: the window spans the primary screen's width
//   StyleMask        integer: the style asked for; the window is borderless whatever it says
//   BackgroundColor  "#rrggbb"
//   Fields           array, top to bottom, of dictionaries: Name (required, unique; "timeTextField"
//                    and "statusTextField" must be there), Text (the initial text), FontSize (points,
//                    up to 400), Bold (boolean), TextColor ("#rrggbb")
// A key of the wrong kind or out of range makes the resource unusable.
std::unique_ptr<LockOutWindow> loadInMaintenanceWindow(const Bundle& bundle);

} // namespace qsx::securityplugin
