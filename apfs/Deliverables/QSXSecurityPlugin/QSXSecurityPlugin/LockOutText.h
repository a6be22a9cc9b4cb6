#pragma once
// The two lines of the lock-out screen: the count-down to the end of the maintenance window and what
// the maintenance is doing, as the status-info file the daemon keeps tells it.
#include "platform/core/Bundle.h"
#include "platform/core/Date.h"
#include "platform/core/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace qsx::securityplugin {

// The localization key (and English text) of the count-down line.
inline constexpr const char* kCountdownFormatKey = "Please come back in %02u:%02u:%02u.";

struct CountdownTime {
    unsigned hours = 0; // not bounded by a day: 30 hours read as 30
    unsigned minutes = 0;
    unsigned seconds = 0;
    // The end is reached or unknown: the count-down shows zero and stops.
    bool expired = true;
};

// The time left from `now` to `endDate`, truncated to whole seconds.
CountdownTime countdownTime(Date now, std::optional<Date> endDate);
// `format` (the localized count-down line) filled with the hours, minutes and seconds.
std::string countdownText(std::string_view format, const CountdownTime& time);

// The status line for the status-info property list `statusInfo` (nullopt: no file or not readable):
// the localized line of its "status" 1 to 6, with "name" filled in where the line names something;
// empty for any other status or when there is none.
std::string statusLine(const Bundle& bundle, const std::optional<Value>& statusInfo);
// Reads the status-info file (kQSXUpdateStatusInfoPath) and returns its status line.
std::string currentStatusLine(const Bundle& bundle);

} // namespace qsx::securityplugin
