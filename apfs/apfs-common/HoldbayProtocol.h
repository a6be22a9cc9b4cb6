#pragma once
// HoldbayConnectionProtocol: what holdbayd serves on "com.tessaril.holdbayd", and quiescord calls.
//   holdbayURLWithReply:  reply (URL) the private mount point, whether or not the Holdbay is mounted;
//   uninstallWithReply:   reply (error or nil) removes the Holdbay and holdbayd; root peers only.
// The reply blocks are the product's own: the URL alone, the error alone.
#include "platform/xpc/XpcProtocol.h"

#include <optional>

namespace qsx::holdbay {

inline constexpr const char* kHoldbayMachServiceName = "com.tessaril.holdbayd";

struct HoldbayURLMethod : xpc::Method<"holdbayURLWithReply:", xpc::Args<>, xpc::Block<std::optional<Url>>> { };
struct UninstallMethod : xpc::Method<"uninstallWithReply:", xpc::Args<>, xpc::Block<std::optional<ErrorObject>>> { };

using HoldbayConnectionProtocol = xpc::Protocol<"HoldbayConnectionProtocol", HoldbayURLMethod, UninstallMethod>;

} // namespace qsx::holdbay
