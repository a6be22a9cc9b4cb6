/*
 * Converts an application to and from the dictionary it travels as; both directions must use the
 * same keys, or decoding gives nothing.
 */
#include "platform/services/workspace/WorkspaceProtocol.h"

namespace qsx::workspace {

Dictionary applicationDictionary(const Application& app)
{
    return Dictionary { { "path", app.path }, { "bundleIdentifier", app.bundleIdentifier }, { "name", app.name } };
}

std::optional<Application> applicationFromValue(const Value& value)
{
    const Value* path = value.find("path");
    const Value* bundleIdentifier = value.find("bundleIdentifier");
    const Value* name = value.find("name");
    // Empty strings are accepted; only a missing key or a value that is not a string is refused.
    if (!path || !path->string() || !bundleIdentifier || !bundleIdentifier->string() || !name || !name->string())
        return std::nullopt;
    return Application { *path->string(), *bundleIdentifier->string(), *name->string() };
}

} // namespace qsx::workspace
