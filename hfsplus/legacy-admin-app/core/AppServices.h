#pragma once
// What QSXControl's logic needs of the window system and of the computer, as interfaces: the widgets
// implement them (views/WidgetPrompter), the logic tests record them.
//
// Every call is made on the main thread; every completion runs there too, later, from the event loop
// (never inside the call).
#include <functional>
#include <string>
#include <vector>

namespace qsx::control {

// A sheet belongs to the window that asked for it and blocks only that window; an application-modal
// alert blocks the whole application (the alerts that end it, and those shown before a window exists).
enum class Modality { Sheet, Application };
enum class AlertStyle { Warning, Informational, Critical };

struct Alert {
    AlertStyle style = AlertStyle::Warning;
    std::string message;
    std::string informativeText; // empty: none
    std::vector<std::string> buttons; // in order; empty: one "OK"
};

class Prompter {
public:
    virtual ~Prompter() = default;
    // `done` gets the index of the chosen button (0 for the first). A window shows one sheet at a
    // time: a sheet asked for while another is up waits for it.
    virtual void showAlert(const Alert& alert, Modality modality, std::function<void(int button)> done) = 0;
};

class SystemActions {
public:
    virtual ~SystemActions() = default;
    virtual void beep() = 0;
    virtual void openURL(const std::string& url) = 0;
    // Asks the system to restart; nothing waits for it.
    virtual void restartComputer() = 0;
    // Ends the application (after the current event).
    virtual void terminate() = 0;
    virtual void log(const std::string& line) = 0;
};

} // namespace qsx::control
