#pragma once
// The status page: whether the whole computer is frozen or thawed, and the two buttons that freeze
// and thaw it. The daemon is the only source of truth: the page asks it each time it is shown and
// after every failed change; after a change that succeeded it draws the expected result directly.
//
// Everything here runs on the main thread; daemon replies are handed to the main queue before they
// touch the page.
#include "apfs/admin-app/core/AppContext.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qsx::app {

inline constexpr const char* kThawRight = "com.tessaril.apfs.quiescor.thaw";

// The daemon's whole-computer status as both pages draw it: only 3 is thawed; 7 (thawed at the next
// restart) and 0 (cannot be determined) are still drawn frozen.
enum class StatusAppearance { Frozen, Thawed };
StatusAppearance statusAppearance(std::int64_t status);

// The image, the localized key of the state word and the named colour of the word.
struct AppearanceResources {
    const char* image;
    const char* word;
    const char* color;
};
AppearanceResources appearanceResources(StatusAppearance appearance);

struct StatusDisplay {
    bool freezeOn = false;
    bool thawOn = false;
    bool restartShown = false;
    StatusAppearance appearance = StatusAppearance::Frozen;
    friend bool operator==(const StatusDisplay&, const StatusDisplay&) = default;
};

// What a status reply draws; `inconsistent`: the reply carried the freeze/thaw domain's error 1000.
StatusDisplay statusDisplay(std::int64_t status, bool inconsistent);

class StatusPresenter : public std::enable_shared_from_this<StatusPresenter> {
public:
    // Who started a change: a thaw chosen in the recovery sheet has no sender and resets no button.
    enum class Sender { None, FreezeButton, ThawButton };

    // `context` outlives the presenter (the main window owns both).
    static std::shared_ptr<StatusPresenter> create(AppContext& context);

    const StatusDisplay& display() const { return m_display; }
    // Whether a status has been drawn yet (before the first answer the page shows no state at all).
    bool hasStatus() const { return m_hasStatus; }
    // Runs on the main thread after every change of display().
    void setChangedHandler(std::function<void()> handler) { m_changed = std::move(handler); }

    void loadQuiescorStatus();
    void freeze(Sender sender);
    void thaw(Sender sender);
    // A click on a two-state button turns it over before its action runs.
    void freezeButtonClicked(bool nowOn);
    void thawButtonClicked(bool nowOn);
    // The recovery attempter of the inconsistent-state error: option 0 ("Thaw") thaws without a sender.
    void attemptRecovery(const ErrorObject& error, int optionIndex);
    void showLocalHelp();

private:
    explicit StatusPresenter(AppContext& context) : m_context(context) { }
    void change(bool freezing, Sender sender);
    void statusArrived(std::int64_t status, const std::optional<ErrorObject>& error);
    void resetButton(bool freezing, Sender sender);
    void present(const ErrorObject& error, std::function<void(int)> done = {});
    void changed();

    AppContext& m_context;
    StatusDisplay m_display;
    bool m_hasStatus = false;
    std::function<void()> m_changed;
};

} // namespace qsx::app
