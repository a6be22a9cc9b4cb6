#pragma once
// The test daemon's one method: answers with its pid, so a test can tell one run from the next.
#include "platform/xpc/XpcInterface.h"

namespace qsx::test {

inline constexpr const char* kPingSelector = "pingWithReply:";

inline XpcInterface testDaemonInterface()
{
    return XpcInterface("QSXTestDaemonProtocol", { { kPingSelector, {}, { Value::Kind::Integer } } });
}

} // namespace qsx::test
