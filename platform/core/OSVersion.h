#pragma once
// The operating system version the simulated Mac reports.
//
// Where it comes from, first match wins:
//   1. a process-wide override (setOperatingSystemVersionOverride; for unit tests);
//   2. the environment variable QSX_OS_VERSION ("10.15", "11.7.1");
//   3. "ProductVersion" in the machine's "/System/Library/CoreServices/SystemVersion.plist" (reached
//      through the path mapper), which `setMachineOperatingSystemVersion` writes when a machine is made;
//   4. the default, 14.0.
// A source that is present but unreadable or malformed is skipped (and logged once per process), so a
// damaged file never makes a program believe it runs on an older system than the default.
//
// Error contract: parseOperatingSystemVersion and setMachineOperatingSystemVersion fail with
// NSPOSIXErrorDomain EINVAL for text that is not 1 to 3 dot-separated decimal numbers (each at most
// 9 digits); the writer also fails with the path mapper's and the atomic writer's errors.
#include "platform/core/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qsx {

struct OperatingSystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;

    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

inline constexpr OperatingSystemVersion kDefaultOperatingSystemVersion { 14, 0, 0 };
inline constexpr const char* kOperatingSystemVersionEnvironment = "QSX_OS_VERSION";
inline constexpr const char* kSystemVersionPlistPath = "/System/Library/CoreServices/SystemVersion.plist";

OperatingSystemVersion operatingSystemVersion();
// "14.0", "10.15.7": major.minor, and .patch when it is not zero.
std::string operatingSystemProductVersion();
bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version);

Result<OperatingSystemVersion> parseOperatingSystemVersion(std::string_view text);
std::string formatOperatingSystemVersion(const OperatingSystemVersion& version);

// Writes the machine's SystemVersion.plist ("ProductName", "ProductVersion") atomically.
Result<void> setMachineOperatingSystemVersion(const OperatingSystemVersion& version);

// nullopt removes the override.
void setOperatingSystemVersionOverride(std::optional<OperatingSystemVersion> version);

} // namespace qsx
