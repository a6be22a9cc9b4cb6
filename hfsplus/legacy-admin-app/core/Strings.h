#pragma once
// QSXControl's texts: the main bundle's "Localizable" table, keyed by the English text or by an
// upper-case key ("DRIVERNOTFOUND"); a key the table lacks reads as itself.
#include <cstdint>
#include <string>
#include <string_view>

namespace qsx::control {

std::string localized(std::string_view key);

// "<localized message> 0x%08X" of a code, the form every write failure is reported in.
std::string messageWithCode(std::string_view messageKey, std::uint32_t code, bool bracketed = false);

} // namespace qsx::control

namespace qsx::control {

// One line to the application's log.
void logLine(const std::string& line);

} // namespace qsx::control
