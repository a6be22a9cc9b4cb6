#include "LockOutText.h"

#include "QSXConstants.h"
#include "platform/core/Files.h"
#include "platform/core/LogFormat.h"
#include "platform/core/PropertyList.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace qsx::securityplugin {

CountdownTime countdownTime(Date now, std::optional<Date> endDate)
{
    if (!endDate || !(*endDate > now))
        return {};
    // Dates are doubles around 8e8 s: count in milliseconds first, so that an end set a whole number
    // of seconds ahead does not lose a second to the representation before the truncation.
    // Far-off ends are capped well inside the integer range (the hours are capped below anyway).
    const double milliseconds = std::min(std::round((endDate->seconds - now.seconds) * 1000.0), 1e18);
    const auto total = static_cast<std::uint64_t>(milliseconds) / 1000;
    CountdownTime time;
    time.expired = false;
    time.hours = static_cast<unsigned>(std::min<std::uint64_t>(total / 3600, UINT32_MAX));
    time.minutes = static_cast<unsigned>((total % 3600) / 60);
    time.seconds = static_cast<unsigned>(total % 60);
    return time;
}

std::string countdownText(std::string_view format, const CountdownTime& time)
{
    return formatLog(format, time.hours, time.minutes, time.seconds);
}

std::string statusLine(const Bundle& bundle, const std::optional<Value>& statusInfo)
{
    if (!statusInfo || !statusInfo->isDictionary())
        return {};
    const Value* status = statusInfo->find("status");
    // The daemon writes a number; text or anything else is no status rather than a guess.
    if (!status || !status->isNumber())
        return {};
    const Value* nameValue = statusInfo->find("name");
    // A line that names the update or script shows nothing in its place when the name is missing.
    const std::string name = nameValue && nameValue->string() ? *nameValue->string() : std::string();
    switch (status->int64Value()) {
    case 1:
        return bundle.localizedString("Checking for updates to install.");
    case 2:
        return formatLog(bundle.localizedString("Downloading %@..."), name);
    case 3:
        return formatLog(bundle.localizedString("Installing %@."), name);
    case 4:
        return bundle.localizedString("There are no updates to install.");
    case 5:
        return bundle.localizedString("Finished.");
    case 6:
        return formatLog(bundle.localizedString("Running script %@."), name);
    default:
        return {};
    }
}

std::string currentStatusLine(const Bundle& bundle)
{
    auto bytes = files::readFile(kQSXUpdateStatusInfoPath);
    if (!bytes)
        return {};
    auto plist = readPropertyList(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
    if (!plist)
        return {};
    return statusLine(bundle, *plist);
}

} // namespace qsx::securityplugin
