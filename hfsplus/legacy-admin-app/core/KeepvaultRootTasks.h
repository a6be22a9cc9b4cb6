#pragma once
// The root tasks the Keepvault list and the user-folder mapping ask of the task daemon
// (quiescorhelperd), each one request with the settings window's authorization, answered before the
// call returns (the wait keeps the event loop turning). The real one goes through the privileged task
// client; the logic tests record the requests.
#include "QSXPrivilegeCommand.h"

#include "platform/core/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct AuthorizationOpaqueRef;

namespace qsx::control {

class RootTasks {
public:
    virtual ~RootTasks() = default;
    // Commands 5, 6 and 7 with the Keepvault entry: 3 or 4 when the right was refused or the dialog
    // cancelled (nothing was sent), otherwise the daemon's code (7 when it gave no reply).
    virtual std::uint32_t keepvaultTask(QSXPrivilegeCommand command, const Dictionary& entry) = 0;
    // Command 2: its code; on 0, *records holds the reply's per-user records.
    virtual std::uint32_t getMappings(Array* records) = 0;
    // Command 3: the reply's mapping result (3 or 4 also when refused before sending); nullopt when
    // the reply held none.
    virtual std::optional<std::int64_t> doMappings(const Dictionary& request) = 0;
};

// Through the privileged task client, with the authorization reference `authorization` gives at each
// request (the settings window's).
std::unique_ptr<RootTasks> makePrivilegedRootTasks(std::function<AuthorizationOpaqueRef*()> authorization);

} // namespace qsx::control
