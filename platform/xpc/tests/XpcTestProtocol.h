#pragma once
// The protocol the tests' service speaks (shared by the test and its peer program).
#include "platform/xpc/XpcInterface.h"

namespace qsx::xpctest {

inline XpcInterface testProtocol()
{
    using K = Value::Kind;
    return XpcInterface("XpcTestProtocol", {
        { "echo:reply:", { K::Array }, { K::Array } },
        { "hold:reply:", { K::Integer }, { K::Integer } },
        { "releaseWithReply:", {}, { K::Integer } },
        { "dieWithReply:", {}, {} },
        { "neverWithReply:", {}, {} },
    });
}

inline constexpr const char* kTeam = "ABCDE12345";
inline constexpr const char* kRequirement =
    "identifier \"com.tessaril.xpc-test-peer\" and anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";

} // namespace qsx::xpctest
