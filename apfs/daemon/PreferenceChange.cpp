/*
 * Turns one edit of the settings into a read, a change on a private copy and a whole write,
 * stopping at the first error. A refused change therefore reaches neither the file nor the cache.
 */
#include "apfs/daemon/PreferenceChange.h"

namespace qsx::quiescord {

void changePreferences(QuiescorDaemon& daemon, const std::function<void(std::optional<ErrorObject>)>& reply,
    const std::function<std::optional<ErrorObject>(Dictionary&)>& change, const std::function<void(const Dictionary& before)>& written)
{
    auto answer = [&](std::optional<ErrorObject> e) {
        if (reply)
            reply(std::move(e));
    };
    ErrorObject error;
    auto preferences = daemon.readPreferencesWithError(&error);
    if (!preferences)
        return answer(error);
    const Dictionary before = *preferences;
    if (auto refused = change(*preferences))
        return answer(refused);
    if (!daemon.writePreferences(*preferences, &error))
        return answer(error);
    // Runs ahead of the reply, so its work is done or started when the caller hears of the
    // success.
    if (written)
        written(before);
    answer(std::nullopt);
}

} // namespace qsx::quiescord
