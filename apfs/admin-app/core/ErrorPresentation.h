#pragma once
// How the application puts its errors into words.
#include "platform/core/Value.h"

#include <optional>
#include <string>

namespace qsx::app {

// The texts of the product's two error domains (the user-info value providers registered at launch):
// "com.tessaril.apfs.freezethaw" 1000, 1001, 1003, 1004 (by the "QuiescorAction" value) and
// "com.tessaril.apfs.preference" 3101...3111, localized; nullopt for every other domain or code.
std::optional<std::string> productErrorDescription(const ErrorObject& error);

// The application's rewrite before any error is shown: a Cocoa error in the connection range
// (4096...4224) keeps its user info and gains the failure reason "Unable to communicate with Quiescor
// daemon."; every other error passes unchanged.
ErrorObject applicationWillPresentError(ErrorObject error);

// What a person reads: the user info's description, else the provider's text, else the generic text.
struct ErrorDisplay {
    std::string description;
    std::string failureReason;      // may be empty
    std::string recoverySuggestion; // may be empty
    std::vector<std::string> recoveryOptions; // empty: one "OK"
};
ErrorDisplay describeError(const ErrorObject& error);

} // namespace qsx::app
