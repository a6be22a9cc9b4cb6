#pragma once
// One change of quiescord's preferences: read, change the copy, write it whole. Runs on the calling
// queue, which must be the preferences queue or a barrier of the concurrent queue.
#include "apfs/daemon/QuiescorDaemon.h"

#include <functional>
#include <optional>

namespace qsx::quiescord {

// Applies `change` (which answers the error to reply, or nothing) to the preferences read and writes
// them back; `written` runs after a successful write with the preferences as they were before. Replies
// exactly once when `reply` is set: the read, change or write error, else nothing.
void changePreferences(QuiescorDaemon& daemon, const std::function<void(std::optional<ErrorObject>)>& reply,
    const std::function<std::optional<ErrorObject>(Dictionary&)>& change,
    const std::function<void(const Dictionary& before)>& written = {});

} // namespace qsx::quiescord
