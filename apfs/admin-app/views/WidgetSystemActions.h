#pragma once
// SystemActions on this computer: the workspace opens addresses and sounds the alert, platformd's
// launchd takes the restart request, and the Qt application ends.
#include "apfs/admin-app/core/AppServices.h"

namespace qsx::app {

class WidgetSystemActions final : public SystemActions {
public:
    void openURL(const Url& url) override;
    void beep() override;
    // Sent from a worker queue: nothing here waits for the restart. A refused request is logged.
    void restartComputer() override;
    // Quits the event loop once the current event has been handled.
    void terminate() override;
};

} // namespace qsx::app
