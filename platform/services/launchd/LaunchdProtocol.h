#pragma once
// The wire contract of platformd's launchd service.
#include "platform/xpc/XpcInterface.h"

namespace qsx::launchd {

inline constexpr const char* kLaunchdServiceName = "com.qsx.platform.launchd";

inline constexpr const char* kRestartSelector = "restartWaitingUntilBooted:reply:"; // (Boolean) -> (Integer)
inline constexpr const char* kShutdownSelector = "shutdownWithReply:";              // () -> ()
inline constexpr const char* kStatusSelector = "statusWithReply:";                  // () -> (Dictionary)

inline XpcInterface launchdInterface()
{
    using K = Value::Kind;
    return XpcInterface("QSXLaunchdProtocol",
        {
            { kRestartSelector, { K::Boolean }, { K::Integer } },
            { kShutdownSelector, {}, {} },
            { kStatusSelector, {}, { K::Dictionary } },
        });
}

} // namespace qsx::launchd
