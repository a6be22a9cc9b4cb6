#pragma once
// The advanced page: the computer's frozen or thawed state, four daemon settings (hide the status
// icon while frozen, while thawed; show the state in a Remote Desktop computer-information field, and
// which; restart instead of logging out) and the uninstall.
//
// A click changes its control at once; the change is sent right away and the control goes back when
// authorization or the daemon refuses it. Everything here runs on the main thread; daemon replies are
// handed to the main queue before they touch the page.
#include "apfs/admin-app/core/AppContext.h"
#include "apfs/admin-app/core/StatusPresenter.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qsx::app {

inline constexpr const char* kAdvancedRight = "com.tessaril.apfs.quiescor.advanced";
inline constexpr const char* kUninstallRight = "com.tessaril.apfs.quiescor.uninstall";

// A Remote Desktop field value from the daemon: 1 to 4 names the field that shows the state; anything
// else means the state is not shown.
inline bool isArdInfoField(std::uint64_t value) { return value >= 1 && value <= 4; }

struct AdvancedState {
    StatusAppearance appearance = StatusAppearance::Frozen;
    bool hasStatus = false;        // a status has been drawn (before it, the page shows no state)
    bool allowUninstall = false;   // only while the last status reply was 3
    bool hideFrozenIcon = false;   // the check boxes, as shown
    bool hideThawedIcon = false;
    bool restartInstead = false;
    bool ardShowStatus = false;
    std::uint64_t ardPopupTag = 1; // the pop-up's selected item (tags 1 to 4)
    std::uint64_t infoField = 1;   // the field last confirmed or chosen
    bool allowArdInfoField = false; // the pop-up is usable while showing is on
    bool keepKeepvaults = true;
    friend bool operator==(const AdvancedState&, const AdvancedState&) = default;
};

// The page's own rewrite before an error is shown: a volume still frozen (1000) or waiting for a
// restart to thaw (1001) is why an uninstall fails.
ErrorObject advancedWillPresentError(const ErrorObject& error);

class AdvancedPresenter : public std::enable_shared_from_this<AdvancedPresenter> {
public:
    // `context` outlives the presenter (the main window owns both).
    static std::shared_ptr<AdvancedPresenter> create(AppContext& context);

    const AdvancedState& state() const { return m_state; }
    // Runs on the main thread after every change of state().
    void setChangedHandler(std::function<void()> handler) { m_changed = std::move(handler); }

    // The four values over one connection, closed when all four have answered.
    void load();

    // The actions, each called by its own control after the click changed it to `on` (or `tag`).
    void hideFrozenIcon(bool on);
    void hideThawedIcon(bool on);
    void restartInstead(bool on);
    void showStatusInARD(bool on);
    void selectInfoField(std::uint64_t tag);

    // Whether the uninstall keeps the Keepvault volumes (on when the page is made).
    void setKeepKeepvaults(bool keep);
    void uninstall();
    void showLocalHelp();

private:
    explicit AdvancedPresenter(AppContext& context) : m_context(context) { }

    struct Change;
    void send(Change change);
    void uninstallConfirmed();
    void present(const ErrorObject& error);
    void changed();

    AppContext& m_context;
    AdvancedState m_state;
    std::function<void()> m_changed;
};

} // namespace qsx::app
