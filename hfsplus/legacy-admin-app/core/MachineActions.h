#pragma once
// SystemActions of the running application: the workspace's beep and URL opening, the restart request
// of the console user, the log; ending the application is the caller's (`terminate`).
#include "hfsplus/legacy-admin-app/core/AppServices.h"

#include <functional>

namespace qsx::control {

class MachineActions final : public SystemActions {
public:
    explicit MachineActions(std::function<void()> terminate) : m_terminate(std::move(terminate)) { }
    void beep() override;
    void openURL(const std::string& url) override;
    void restartComputer() override;
    void terminate() override { m_terminate(); }
    void log(const std::string& line) override;

private:
    std::function<void()> m_terminate;
};

} // namespace qsx::control
