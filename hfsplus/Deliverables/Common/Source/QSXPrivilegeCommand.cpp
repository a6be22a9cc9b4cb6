/*
 * Reads the fields of privileged request and reply dictionaries and maps a command number to the
 * name of its authorization right. Command and return code go through one lenient number
 * conversion, each with its own fallback when the value is absent or not a number. The
 * authorization is rebuilt from its external form separately, so a caller combines command, right
 * and reference itself.
 */
#include "QSXPrivilegeCommand.h"

#include <cmath>
#include <optional>

namespace {

// What Foundation's unsignedIntValue gives for a number: booleans as 0 or 1, signed values wrapped,
// reals truncated; nothing for a value that is no number.
std::optional<std::uint32_t> unsignedIntValue(const qsx::Value* value)
{
    if (!value || !value->isNumber())
        return std::nullopt;
    switch (value->kind()) {
    case qsx::Value::Kind::Unsigned:
        return static_cast<std::uint32_t>(value->uint64Value());
    case qsx::Value::Kind::Real: {
        const double d = value->doubleValue();
        // NaN and infinities have no integer value, and casting them would be undefined.
        if (!std::isfinite(d))
            return 0u;
        // The signed step lets a negative real wrap: -1.5 truncates to -1 and becomes 4294967295.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
    }
    default:
        return static_cast<std::uint32_t>(value->int64Value());
    }
}

} // namespace

// A null result means the number matches no command, so check it before using it as a string.
const char* QSXPrivilegeRightForCommand(std::uint32_t command)
{
    switch (command) {
    case kQSXPrivilegeCommandUninstall:
        return "com.tessaril.quiescor.uninstall";
    case kQSXPrivilegeCommandGetMappings:
        return "com.tessaril.quiescor.mappings.get";
    case kQSXPrivilegeCommandDoMappings:
        return "com.tessaril.quiescor.mappings.perform";
    case kQSXPrivilegeCommandCreateKeepvault:
        return "com.tessaril.quiescor.keepvault.create";
    case kQSXPrivilegeCommandDeleteKeepvault:
        return "com.tessaril.quiescor.keepvault.delete";
    case kQSXPrivilegeCommandResizeKeepvault:
        return "com.tessaril.quiescor.keepvault.resize";
    case kQSXPrivilegeCommandAddScript:
        return "com.tessaril.quiescor.script.add";
    case kQSXPrivilegeCommandDeleteScript:
        return "com.tessaril.quiescor.script.delete";
    default:
        return nullptr;
    }
}

std::uint32_t QSXPrivilegeCommandOf(const qsx::Dictionary& request)
{
    return unsignedIntValue(qsx::find(request, kQSXPrivilegeCommandKey)).value_or(0);
}

// A reply without a numeric code yields the no-reply code, not 0.
std::uint32_t QSXPrivilegeReturnCodeOf(const qsx::Dictionary& reply)
{
    return unsignedIntValue(qsx::find(reply, kQSXPrivilegeReturnCodeKey)).value_or(kQSXPrivilegeReturnNoReply);
}

qsx::AuthorizationRef QSXPrivilegeCopyAuthorization(const qsx::Dictionary& request)
{
    const qsx::Value* value = qsx::find(request, kQSXPrivilegeAuthorizationKey);
    const qsx::Data* form = value ? value->data() : nullptr;
    // The length must match exactly before the bytes are converted.
    if (!form || form->size() != qsx::kAuthorizationExternalFormLength)
        return nullptr;
    qsx::AuthorizationRef authorization = nullptr;
    if (qsx::AuthorizationCreateFromExternalForm(std::span<const std::uint8_t>(*form), &authorization)
        != qsx::errAuthorizationSuccess)
        return nullptr;
    // Nothing here releases the reference; that falls to the caller.
    return authorization;
}
