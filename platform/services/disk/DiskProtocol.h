#pragma once
// The wire contract of platformd's disk service. Every reply is [payload dictionary, error or nil].
#include "platform/xpc/XpcInterface.h"

namespace qsx::disk {

inline constexpr const char* kDiskServiceName = "com.qsx.platform.disk";

} // namespace qsx::disk
