/*
 * An asynchronous operation that finishes within its own start call, together with a script name
 * that a lock lets several threads read and replace.
 */
#include "daemon/MaintenanceScript.h"

namespace qsx::quiescord {

MaintenanceRunScriptOperation::MaintenanceRunScriptOperation(std::optional<std::string> scriptName)
    : m_scriptName(std::move(scriptName))
{
}

MaintenanceRunScriptOperation::~MaintenanceRunScriptOperation() = default;

void MaintenanceRunScriptOperation::start()
{
    // When the operation may not begin executing, main() is skipped, so finish() is not called
    // from here.
    if (!beginExecuting())
        return;
    main();
}

void MaintenanceRunScriptOperation::main() { finish(); }

std::optional<std::string> MaintenanceRunScriptOperation::scriptName() const
{
    // The name is copied out under the lock, so a concurrent setter cannot change it midway.
    std::lock_guard lock(m_lock);
    return m_scriptName;
}

void MaintenanceRunScriptOperation::setScriptName(std::optional<std::string> name)
{
    std::lock_guard lock(m_lock);
    m_scriptName = std::move(name);
}

} // namespace qsx::quiescord
