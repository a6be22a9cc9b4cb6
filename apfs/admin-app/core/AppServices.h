#pragma once
// What the administration application's presenters need of the window system and of the computer,
// as interfaces: the widgets implement them (views/WidgetPrompter.h, views/WidgetSystemActions.h),
// the presenter tests record them.
//
// Every call is made on the main thread; every completion runs there too, later, from the event loop
// (never inside the call).
#include "platform/core/Value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qsx::app {

// A sheet belongs to one window and blocks only it; an application-modal alert blocks the whole
// application (used before a main window exists, and for the few alerts that say so).
enum class Modality { Sheet, Application };
enum class AlertStyle { Warning, Informational, Critical };

// Responses, numbered as the window system numbers them.
inline constexpr int kAlertFirstButtonReturn = 1000;
inline constexpr int kAlertSecondButtonReturn = 1001;
inline constexpr int kModalResponseAbort = -1001;

struct Alert {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informativeText;         // empty: none
    std::vector<std::string> buttons;    // in order; empty: one "OK"
    std::size_t defaultButton = 0;       // the one Return chooses (a destructive first button may leave it to "Cancel")
    bool progressIndicator = false;      // a small spinning indicator as the accessory view
};

// An alert on screen, for the flows that change it while it is up (the uninstall's progress alert).
class AlertHandle {
public:
    virtual ~AlertHandle() = default;
    virtual void setButtonsEnabled(bool enabled) = 0;
    virtual void setProgressRunning(bool running) = 0;
    // Ends the alert with `response` (the completion runs with it), as if a button had been chosen.
    virtual void end(int response) = 0;
    // Takes the alert off the screen without running its completion.
    virtual void orderOut() = 0;
};

// The error as the person sees it: the description, the failure reason and the recovery suggestion
// (from the error's user info), and the recovery options as buttons ("OK" when it has none).
// `done` gets the chosen option's index (0 for "OK").
class Prompter {
public:
    virtual ~Prompter() = default;
    // A second sheet asked for while one is up on the same window waits until the first has ended:
    // a window never shows two sheets.
    virtual std::shared_ptr<AlertHandle> showAlert(const Alert& alert, Modality modality, std::function<void(int response)> done) = 0;
    virtual void presentError(const ErrorObject& error, Modality modality, std::function<void(int optionIndex)> done) = 0;
};

// The computer and the application around the presenters.
class SystemActions {
public:
    virtual ~SystemActions() = default;
    virtual void openURL(const Url& url) = 0;
    virtual void beep() = 0;
    // Asks the system to restart; nothing waits for it.
    virtual void restartComputer() = 0;
    // Ends the application (after the current event).
    virtual void terminate() = 0;
};

} // namespace qsx::app
