#pragma once
// The user-info keys of an error the presentation reads (ErrorObject::kLocalizedDescriptionKey is the
// description).
namespace qsx::app {

inline constexpr const char* kLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* kLocalizedFailureErrorKey = "NSLocalizedFailure";
inline constexpr const char* kLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr const char* kLocalizedRecoveryOptionsErrorKey = "NSLocalizedRecoveryOptions";

} // namespace qsx::app
