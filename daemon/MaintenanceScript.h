#pragma once
// The administrator's script of a maintenance window, run once as root from the Scripts folder on the
// Holdbay, after refusing any script whose folder or file anybody but root could have changed.
#include "platform/dispatch/Operation.h"

#include <mutex>
#include <optional>
#include <string>

namespace qsx::quiescord {

class MaintenanceRunScriptOperation : public dispatch::Operation {
public:
    explicit MaintenanceRunScriptOperation(std::optional<std::string> scriptName = std::nullopt);
    ~MaintenanceRunScriptOperation() override;

    bool isAsynchronous() const override { return true; }
    void start() override;
    void main() override;

    // The file name inside the Scripts folder.
    std::optional<std::string> scriptName() const;
    void setScriptName(std::optional<std::string> name);

private:
    mutable std::mutex m_lock;
    std::optional<std::string> m_scriptName;
};

} // namespace qsx::quiescord
