#pragma once
// User notices: a short message shown to the person at the console, with a title, a text, the default
// button only, and a time-out after which it goes by itself (CFUserNotificationDisplayNotice).
//
//     qsx::usernotice::displayNotice(30, kNoteAlertLevel, "Title", "Text");
//
// The notice is drawn by the session's notice center (platform/tools/usernotice), a LaunchAgent started
// when the first notice comes; the call returns once the notice is up, without waiting for the person.
// A new notice replaces the one on the screen.
//
// Error contract: displayNotice answers 0 when the notice was shown and -1 when it was not (no notice
// center in the session, or it refused the request); lastNoticeError() tells why, for a log line.
#include "platform/core/Value.h"

#include <cstdint>
#include <string>

namespace qsx::usernotice {

inline constexpr const char* kUserNoticeServiceName = "com.qsx.platform.usernotice";

// The alert levels of the flags' low two bits.
inline constexpr std::uint64_t kStopAlertLevel = 0;
inline constexpr std::uint64_t kNoteAlertLevel = 1;
inline constexpr std::uint64_t kCautionAlertLevel = 2;
inline constexpr std::uint64_t kPlainAlertLevel = 3;

// `timeout` in seconds (0: stays until dismissed); `defaultButton` empty: "OK". `serviceName` empty:
// the session's notice center.
std::int32_t displayNotice(double timeout, std::uint64_t flags, const std::string& header, const std::string& message,
    const std::string& defaultButton = {}, const std::string& serviceName = {});

// The error of the calling thread's last displayNotice that answered -1.
ErrorObject lastNoticeError();

struct Notice {
    double timeout = 0;
    std::uint64_t level = kNoteAlertLevel;
    std::string header;
    std::string message;
    std::string defaultButton; // "OK" when none was given
};

// "stop", "note", "caution" or "plain".
const char* alertLevelName(std::uint64_t level);

} // namespace qsx::usernotice
