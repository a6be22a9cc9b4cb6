#pragma once
// The frozen state of the volume mounted at a URL, told from its snapshots alone: "SupportsSnapshots",
// "IsFrozen", "IsThawed", "RemountRequired" and "DateFrozen" (only the keys asked for; unknown keys,
// "WillBeThawed" included, are ignored). Keeps no state; callable from any queue.
#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace qsx::quiescord {

// The values, or nothing with `error` set (a POSIX error with the Darwin errno).
std::optional<Dictionary> quiescorValuesForKeys(const Url& volume, const Array& keys, ErrorObject* error);
// One key: true with `value` set to the entry (nothing when absent), false with `error` when the
// values could not be made.
bool getQuiescorValue(const Url& volume, std::optional<Value>* value, const std::string& key, ErrorObject* error);

} // namespace qsx::quiescord
