#pragma once
// HoldbayConnectionProtocol: what holdbayd serves on "com.tessaril.holdbayd".
//   holdbayURLWithReply:  reply (URL) the private mount point, whether or not the Holdbay is mounted;
//   uninstallWithReply:   reply (error or nil) removes the Holdbay and holdbayd; root peers only.
#include "platform/xpc/XpcInterface.h"

namespace qsx::holdbay {

inline constexpr const char* kHoldbayURLSelector = "holdbayURLWithReply:";
inline constexpr const char* kHoldbayUninstallSelector = "uninstallWithReply:";

inline XpcInterface holdbayConnectionInterface()
{
    return XpcInterface("HoldbayConnectionProtocol",
        { XpcMethod { kHoldbayURLSelector, {}, { Value::Kind::Url } },
            XpcMethod { kHoldbayUninstallSelector, {}, { Value::Kind::Error } } });
}

} // namespace qsx::holdbay
