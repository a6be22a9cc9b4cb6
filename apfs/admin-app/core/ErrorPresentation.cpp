/*
 * Finds the words for an error by trying several sources in turn. applicationWillPresentError is
 * meant to run first, because the failure reason it adds is one of the things describeError reads.
 * describeError collects the reason, suggestion and options from the user info, then picks the
 * description, asking productErrorDescription when the user info has none. The two text tables
 * return null for a code they do not know, which lets the search move on to the next source.
 */
#include "apfs/admin-app/core/ErrorPresentation.h"

#include "apfs/admin-app/core/ErrorKeys.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/apfs-common/QSXConstants.h"
#include "platform/core/Errors.h"

namespace qsx::app {

namespace {

// A missing key and a value of another type both give nullopt, so callers need only one fallback.
std::optional<std::string> stringIn(const Dictionary& userInfo, const char* key)
{
    const Value* value = find(userInfo, key);
    if (value && value->string())
        return *value->string();
    return std::nullopt;
}

// 1003 and 1004 name the refused action; anything but "Thaw" reads as a freeze.
bool isThaw(const ErrorObject& error)
{
    // An empty optional never equals a string, so an error without the action value takes the
    // freeze wording.
    return stringIn(error.userInfo, kQSXActionKey) == std::string(kQSXActionThaw);
}

const char* freezeThawText(const ErrorObject& error)
{
    // Codes outside the table, such as 1002, give null rather than a made-up text.
    switch (error.code) {
    case 1000:
        return "Volume is not thawed.";
    case 1001:
        return "A restart is required to thaw the volume.";
    case 1003:
        return isThaw(error) ? "Unable to Thaw the computer because Quiescor is installing software updates during maintenance."
                             : "Unable to Freeze the computer because Quiescor is installing software updates during maintenance.";
    case 1004:
        return isThaw(error) ? "Unable to Thaw the computer because Quiescor is running script during maintenance."
                             : "Unable to Freeze the computer because Quiescor is running script during maintenance.";
    default:
        return nullptr;
    }
}

const char* preferenceText(std::int64_t code)
{
    switch (code) {
    case 3101:
    case 3102:
    case 3103:
        return "Could not save Quiescor password.";
    case 3104:
        return "Maximum reached.";
    case 3105:
        return "Invalid data.";
    case 3106:
        return "Item not found.";
    case 3107:
        return "Authentication with Quiescor password is required.";
    case 3108:
        return "Incorrect Quiescor password.";
    case 3109:
        return "Could not read preferences";
    case 3110:
        return "Could not write preferences.";
    case 3111:
        return "Holdbay not mounted.";
    default:
        return nullptr;
    }
}

constexpr std::int64_t kFirstXpcError = 4096;
constexpr std::int64_t kLastXpcError = 4224;

} // namespace

std::optional<std::string> productErrorDescription(const ErrorObject& error)
{
    const char* text = nullptr;
    // The domain picks the table before the code is read, as a code has meaning only within its
    // domain: 3105 in the freeze/thaw domain finds no text.
    if (error.domain == kQSXFreezeThawErrorDomain)
        text = freezeThawText(error);
    else if (error.domain == kQSXPreferenceErrorDomain)
        text = preferenceText(error.code);
    if (!text)
        return std::nullopt;
    return localized(text);
}

ErrorObject applicationWillPresentError(ErrorObject error)
{
    // Both ends are included, so 4096 and 4224 are rewritten and 4225 is not. The assignment
    // replaces a failure reason the error already had.
    if (error.domain == kCocoaErrorDomain && error.code >= kFirstXpcError && error.code <= kLastXpcError)
        error.userInfo[kLocalizedFailureReasonErrorKey] = Value(localized("Unable to communicate with Quiescor daemon."));
    return error;
}

ErrorDisplay describeError(const ErrorObject& error)
{
    ErrorDisplay display;
    // Read before the description is chosen, because the third choice below builds on it. A
    // connection error 4097 with no description of its own, once rewritten, reads as the generic
    // sentence followed by the daemon text.
    display.failureReason = stringIn(error.userInfo, kLocalizedFailureReasonErrorKey).value_or("");
    display.recoverySuggestion = stringIn(error.userInfo, kLocalizedRecoverySuggestionErrorKey).value_or("");
    // A missing value, or one that is not an array, leaves the list empty, which stands for the
    // single "OK".
    if (const Value* options = find(error.userInfo, kLocalizedRecoveryOptionsErrorKey); options && options->array())
        for (const Value& option : *options->array())
            if (option.string())
                display.recoveryOptions.push_back(*option.string());

    // As Foundation words it: the user info's text, the domain's provider, the failure reason after
    // the generic sentence, the generic text.
    if (auto text = stringIn(error.userInfo, ErrorObject::kLocalizedDescriptionKey))
        display.description = *text;
    else if (auto provided = productErrorDescription(error))
        display.description = *provided;
    else if (!display.failureReason.empty())
        display.description = "The operation couldn\u2019t be completed. " + display.failureReason;
    else
        display.description = errorDescription(error);
    return display;
}

} // namespace qsx::app
