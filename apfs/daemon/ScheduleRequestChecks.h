#pragma once
// The judgement quiescord passes on a schedule that a client asks it to add, apart from the request
// itself: the administration application's editor runs the same rules before it sends, and its tests
// hold the two to agreeing.
#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace qsx::quiescord {

// The error line of the first check the request fails (types, ranges, day mask, duration), or nullopt.
std::optional<std::string> addScheduleRequestRefusal(const Dictionary& entry);
// The error line of the first stored schedule the new one clashes with (name, UUID, overlap when the
// new one is active), or nullopt.
std::optional<std::string> addScheduleStoredRefusal(const Dictionary& entry, const Array& stored);

} // namespace qsx::quiescord
