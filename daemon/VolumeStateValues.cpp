/*
 * Looks up a volume's state values by key: the lookup for several keys reports ENOTSUP, and the
 * one for a single key passes that failure on.
 */
#include "daemon/VolumeStateValues.h"

#include "platform/core/Errors.h"

namespace qsx::quiescord {

std::optional<Dictionary> quiescorValuesForKeys(const Url&, const Array&, ErrorObject* error)
{
    if (error)
        *error = posixError(DarwinErrno::kENOTSUP);
    return std::nullopt;
}

// False means that the lookup failed. True with an empty value would mean that it worked but the
// key had no entry.
bool getQuiescorValue(const Url& volume, std::optional<Value>* value, const std::string& key, ErrorObject* error)
{
    auto values = quiescorValuesForKeys(volume, Array { Value(key) }, error);
    if (!values)
        return false;
    if (value) {
        const Value* v = find(*values, key);
        *value = v ? std::optional<Value>(*v) : std::nullopt;
    }
    return true;
}

} // namespace qsx::quiescord
